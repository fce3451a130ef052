// The in-process trace engine behind StartTraceA, ControlTraceA and
// EnableTraceEx2 on POSIX, and the provider table behind include/vorlog/provider.h.
//
// One session per process. Each writer thread fills a block of its own in
// the session's staging ring and writes it, sealed, into its lane of rolling
// numbered files when it is full (see session.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"

namespace vorlog::trace {

// ---- Session --------------------------------------------------------------

struct SessionSettings {
    std::string loggerName;
    std::string filePattern;     // contains exactly one "%d"
    std::uint32_t bufferSizeKb;  // 0: chosen by the engine
    std::uint32_t minimumBuffers;
    std::uint32_t maximumBuffers;
    std::uint32_t maximumFileSizeMb;
};

// What the session reports back into a properties block.
struct SessionReport {
    std::uint32_t bufferSizeKb = 0;
    std::uint32_t minimumBuffers = 0;
    std::uint32_t maximumBuffers = 0;
    std::uint32_t maximumFileSizeMb = 0;
    std::uint32_t numberOfBuffers = 0;  // allocated now
    std::uint32_t freeBuffers = 0;
    std::uint32_t eventsLost = 0;
    std::uint32_t buffersWritten = 0;
    std::uint32_t logBuffersLost = 0;  // blocks that could not be written to a file
    std::uint64_t loggerThreadId = 0;
    TRACEHANDLE handle = 0;
    std::string loggerName;
};

// Values chosen for 0 settings and the bounds applied to the others.
inline constexpr std::uint32_t kDefaultBufferSizeKb = 64;
inline constexpr std::uint32_t kMinBufferSizeKb = 1;
inline constexpr std::uint32_t kMaxBufferSizeKb = 1024;
inline constexpr std::uint32_t kMinMinimumBuffers = 2;
inline constexpr std::uint32_t kDefaultMinimumBuffersCap = 8;
inline constexpr std::uint32_t kDefaultMaximumBuffers = 64;

// The ring of blocks (buffers) is granted at most 1/kPoolCeilingShare of
// physical memory, within [kPoolCeilingMinBytes, kPoolCeilingMaxBytes]; by
// default it rests small and the helper thread makes more ready as writers
// ask, up to that. StartTraceA writes the granted MinimumBuffers and
// MaximumBuffers back.
inline constexpr std::uint64_t kPoolCeilingShare = 16;
inline constexpr std::uint64_t kPoolCeilingMinBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kPoolCeilingMaxBytes = std::uint64_t{1} << 30;
std::uint64_t PoolCeilingBytes();

// Windows error codes; the session is identified by handle, or by name when
// the handle is 0.
ULONG SessionStart(const SessionSettings& settings, TRACEHANDLE* handle, SessionReport* report);
ULONG SessionControl(TRACEHANDLE handle, const char* instanceName, ULONG controlCode, SessionReport* report);
ULONG SessionEnableProvider(TRACEHANDLE handle, const GUID& provider, ULONG controlCode, UCHAR level,
                            ULONGLONG matchAny, ULONGLONG matchAll);

// The file the running session's first lane writes now (the one file of a
// host with one or two writing threads); false when none runs.
bool SessionActiveFile(std::string* path);

// Test seam: how long a block may go unwritten before the helper writes it
// and hands its block index on (0: never).
void SetIdleSealForTest(std::uint32_t ms);

// Test seam: called by a writer once it has opened a block (its header and
// state stored, no record yet); null: none.
void SetBlockOpenedForTest(void (*fn)());

// ---- Providers -------------------------------------------------------------

// One registration. The first word packs what the hot path reads with one
// load: the registration's tag (low 32 bits), enabled (bit 32) and the
// highest enabled level (bits 40..47).
struct ProviderSlot {
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint64_t> matchAny{0};
    std::atomic<std::uint64_t> matchAll{0};
    std::uint8_t guid[16] = {};  // written before the tag is published
};

inline constexpr std::uint64_t kSlotEnabledBit = std::uint64_t{1} << 32;
inline constexpr int kSlotLevelShift = 40;

// The recording rule of the Windows providers: level 0 events pass every
// enabled level; keyword 0 events pass every keyword mask; otherwise at
// least one bit of MatchAny (an enable with MatchAny 0 means all) and every
// bit of MatchAll.
inline bool SlotWants(const ProviderSlot& slot, std::uint64_t word, std::uint8_t level, std::uint64_t keyword) {
    if ((word & kSlotEnabledBit) == 0) return false;
    if (level > static_cast<std::uint8_t>(word >> kSlotLevelShift)) return false;
    if (keyword == 0) return true;
    const std::uint64_t any = slot.matchAny.load(std::memory_order_relaxed);
    const std::uint64_t all = slot.matchAll.load(std::memory_order_relaxed);
    return (keyword & any) != 0 && (keyword & all) == all;
}

// Called by the session with its control lock held.
void ProvidersEnable(const GUID& provider, UCHAR level, ULONGLONG matchAny, ULONGLONG matchAll);
void ProvidersDisable(const GUID& provider);
void ProvidersCaptureState(const GUID& provider);
void ProvidersDisableAll();
// Around a fork, from the session's fork handler after its own locks: a
// change of the tables under way ends first; in a forked child no session
// runs, so nothing stays enabled.
void ProvidersBeforeFork();
void ProvidersAfterForkInParent();
void ProvidersForgetInChild();

// The engine's half of VorlogEventWrite, once the handle is known to be valid
// and the slot enabled.
std::uint32_t WriteEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                         std::uint32_t count, const VorlogEventDataDescriptor* data);

struct SchemaBlob;
// The same for a typed event (include/vorlog/event.h) of a registered schema.
std::uint32_t WriteTypedEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                              const SchemaBlob& schema, std::uint32_t count, const VorlogEventDataDescriptor* data);

}  // namespace vorlog::trace
