/* vorlog provider API (Linux): how host code emits events into the trace
 * session that HvnVorlogStart runs in the same process.
 *
 * The functions have the shapes of the Windows event-provider functions,
 * with vorlog's own type names: register a provider by GUID, ask whether an
 * event would be recorded, write it as a list of data blocks, unregister.
 * A provider records only while the session runs and HvnVorlogEnableProvider
 * (or EnableTraceEx2) has enabled its GUID; an enable before the provider
 * registers applies when it registers.
 *
 * Results are Windows error codes: 0 success, VORLOG_ERROR_* otherwise.
 * Every function is safe to call from any thread at any time; none of them
 * takes a lock while the provider is disabled, and writes from many threads
 * go to per-thread buffers without a shared lock.
 */
#ifndef VORLOG_PROVIDER_H
#define VORLOG_PROVIDER_H

/* Before C99 there is no inline, // or declarations after statements: say so
 * here rather than with a parse error inside the header. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#error "vorlog/provider.h needs C99 or later: compile with -std=c99 or a later standard"
#else /* the rest of the header */

#include <stdint.h>

#include "vorlog/vorlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration handle; 0 is never a valid handle. */
typedef uint64_t VorlogRegHandle;

/* Metadata of one event; the layout of the Windows event descriptor. */
typedef struct VorlogEventDescriptor {
    uint16_t Id;
    uint8_t Version;
    uint8_t Channel;
    uint8_t Level;   /* 1 critical .. 5 verbose; 0 is recorded at every enabled level */
    uint8_t Opcode;
    uint16_t Task;
    uint64_t Keyword; /* 0 is recorded whatever keywords were enabled */
} VorlogEventDescriptor;

/* One block of event data; the blocks of an event are concatenated without
 * padding to form its payload. */
typedef struct VorlogEventDataDescriptor {
    uint64_t Ptr; /* address of the data, as an integer */
    uint32_t Size;
    uint32_t Reserved; /* 0 */
} VorlogEventDataDescriptor;

/* Called when a session enables (IsEnabled 1), disables (0) or asks for the
 * provider's state (2). Runs on the thread that changed the session, also
 * inside VorlogEventRegister when the GUID is already enabled; it must not
 * call VorlogEventUnregister, EnableTraceEx2 or the HvnVorlog exports.
 * FilterData is always null. */
typedef void (*VorlogEnableCallback)(const VorlogGuid* SourceId, uint32_t IsEnabled, uint8_t Level,
                                     uint64_t MatchAnyKeyword, uint64_t MatchAllKeyword, const void* FilterData,
                                     void* CallbackContext);

#define VORLOG_LEVEL_CRITICAL 1
#define VORLOG_LEVEL_ERROR 2
#define VORLOG_LEVEL_WARNING 3
#define VORLOG_LEVEL_INFORMATION 4
#define VORLOG_LEVEL_VERBOSE 5

#define VORLOG_ERROR_INVALID_HANDLE 6u        /* not a handle from VorlogEventRegister, or unregistered */
#define VORLOG_ERROR_NOT_ENOUGH_MEMORY 8u     /* no free buffer: the event was lost and counted */
#define VORLOG_ERROR_OUTOFMEMORY 14u          /* no registration slot left (4096 per process) */
#define VORLOG_ERROR_BUSY 170u                /* written from a signal handler that interrupted a write
                                                 of the same thread: the event was lost and counted */
#define VORLOG_ERROR_INVALID_PARAMETER 87u
#define VORLOG_ERROR_MORE_DATA 234u           /* the event does not fit one buffer of the session */
#define VORLOG_ERROR_ARITHMETIC_OVERFLOW 534u /* the payload exceeds the 64 KB an event may hold */

/* Registers a provider. EnableCallback and CallbackContext may be null.
 * *RegHandle receives the handle (0 on failure) before any callback runs. */
VORLOG_API uint32_t VorlogEventRegister(const VorlogGuid* ProviderId, VorlogEnableCallback EnableCallback,
                                        void* CallbackContext, VorlogRegHandle* RegHandle);

/* Ends a registration; waits for a callback of it that is running. */
VORLOG_API uint32_t VorlogEventUnregister(VorlogRegHandle RegHandle);

/* Non-zero when an event with this descriptor would be recorded now. */
VORLOG_API uint8_t VorlogEventEnabled(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor);

/* Non-zero when an event of this level and keyword would be recorded now. */
VORLOG_API uint8_t VorlogEventProviderEnabled(VorlogRegHandle RegHandle, uint8_t Level, uint64_t Keyword);

/* Records one event (at most 128 data descriptors). Returns 0 also when the
 * event is filtered out or no session runs: nothing is recorded then.
 * A write from a signal handler that interrupted another write of the same
 * thread never waits: it is refused with VORLOG_ERROR_BUSY and counted lost. */
VORLOG_API uint32_t VorlogEventWrite(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor,
                                     uint32_t UserDataCount, const VorlogEventDataDescriptor* UserData);

/* The cheapest test, without a call: the host keeps its provider's enable
 * state in its own memory. Register with VorlogProviderStateCallback as the
 * callback and a VorlogProviderState as its context; then
 * VorlogProviderStateEnabled costs a load and a compare while the provider is
 * disabled. VorlogEventWrite still applies the session's filter itself. */
typedef struct VorlogProviderState {
    uint32_t IsEnabled;
    uint8_t Level;
    uint64_t MatchAnyKeyword;
    uint64_t MatchAllKeyword;
} VorlogProviderState;

static inline void VorlogProviderStateCallback(const VorlogGuid* SourceId, uint32_t IsEnabled, uint8_t Level,
                                               uint64_t MatchAnyKeyword, uint64_t MatchAllKeyword,
                                               const void* FilterData, void* CallbackContext) {
    VorlogProviderState* s = (VorlogProviderState*)CallbackContext;
    (void)SourceId;
    (void)FilterData;
    if (IsEnabled == 2) return; /* a state request changes nothing */
    __atomic_store_n(&s->IsEnabled, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&s->Level, Level == 0 ? (uint8_t)0xFF : Level, __ATOMIC_RELAXED);
    __atomic_store_n(&s->MatchAnyKeyword, MatchAnyKeyword == 0 ? ~(uint64_t)0 : MatchAnyKeyword, __ATOMIC_RELAXED);
    __atomic_store_n(&s->MatchAllKeyword, MatchAllKeyword, __ATOMIC_RELAXED);
    __atomic_store_n(&s->IsEnabled, IsEnabled, __ATOMIC_RELEASE);
}

/* Non-zero when an event of this level and keyword would pass the filter the
 * session last enabled the provider with. */
static inline int VorlogProviderStateEnabled(const VorlogProviderState* State, uint8_t Level, uint64_t Keyword) {
    uint64_t any, all;
    if (__atomic_load_n(&State->IsEnabled, __ATOMIC_ACQUIRE) == 0) return 0;
    if (Level > __atomic_load_n(&State->Level, __ATOMIC_RELAXED)) return 0;
    if (Keyword == 0) return 1;
    any = __atomic_load_n(&State->MatchAnyKeyword, __ATOMIC_RELAXED);
    all = __atomic_load_n(&State->MatchAllKeyword, __ATOMIC_RELAXED);
    return (Keyword & any) != 0 && (Keyword & all) == all;
}

static inline void VorlogEventDataDescCreate(VorlogEventDataDescriptor* Desc, const void* Ptr, uint32_t Size) {
    Desc->Ptr = (uint64_t)(uintptr_t)Ptr;
    Desc->Size = Size;
    Desc->Reserved = 0;
}

#ifdef __cplusplus
}
#endif

#endif /* C99 or later */

#endif /* VORLOG_PROVIDER_H */
