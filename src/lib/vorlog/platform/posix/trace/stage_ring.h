// The session's buffers: a ring of equal block slots in a staging file of the
// session's own, mapped shared and faulted in once, then reused, so that
// writers take no page faults and make no system calls. Because the pages
// live in the page cache, the blocks of a killed host survive it, and the
// next start in its directory adopts them (recovery.cpp).
//
// Layout of the staging file: a StageHeader page, then slot 0, 1, ... each
// slotBytes long; the ring grows by whole segments appended to the file.
// A slot whose block header is zero is free; one with a valid header holds
// a block that has not reached a trace file yet.
//
// Where the file cannot be made (or would not fit the process's file-size
// limit) the ring is anonymous memory: tracing works, a kill loses the
// blocks not yet written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vorlog/platform/posix/thread_annotations.h"
#include "vorlog/platform/types.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {

inline constexpr char kStageMagic[8] = {'V', 'O', 'R', 'L', 'O', 'G', 'S', 'T'};
inline constexpr std::uint32_t kStageVersion = 1;
inline constexpr std::uint32_t kStageHeaderBytes = 4096;
inline constexpr char kStageSuffix[] = ".vlstage";

// At offset 0 of a staging file; what recovery needs to finish the session.
struct StageHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;  // kStageHeaderBytes: slot 0 starts here
    std::uint32_t slotBytes;
    std::uint32_t processId;
    // The trace file the session writes now (updated at each roll), so that
    // recovery skips blocks that reached it before the kill.
    std::uint32_t currentNumber;
    std::uint32_t reserved;
    format::FileHeader fileHeader;  // the session's, fileNumber 0
    char pattern[2048];             // the session's file pattern, with "%d"
    std::uint32_t headerCrc;        // CRC-32C of the bytes before this field
};
static_assert(sizeof(StageHeader) <= kStageHeaderBytes);

inline constexpr int kMaxSegments = 32;

class StageRing {
public:
    // The file is made beside the trace files (stagePath); "" or a failure
    // to make it: anonymous memory. fileLimit: the process's file-size limit
    // at the start (each resize also keeps within the limit as it is then).
    ULONG Open(const std::string& stagePath, const StageHeader& header, std::uint32_t slotBytes,
               std::uint32_t firstSlots, std::uint32_t maxSlots, std::uint64_t fileLimit);
    // Unmaps everything; removes the staging file once every block is out.
    void Close(bool removeFile);
    // Adds a segment; false at the maximum or when the memory cannot be had.
    // The new slots are returned.
    bool Grow(std::uint32_t* first, std::uint32_t* count) REQUIRES(growMutex_);
    Mutex& growMutex() RETURN_CAPABILITY(growMutex_) { return growMutex_; }

    std::uint8_t* Slot(std::uint32_t index) const;
    int SegmentOf(std::uint32_t index) const;
    // Replacements of the segment since it was mapped (see sigbus_guard.h).
    std::uint32_t Losses(int segment) const;
    void Replace(int segment);
    void SetCurrentNumber(std::uint32_t n);

    std::uint32_t slots() const { return slots_.load(std::memory_order_acquire); }
    std::uint32_t maxSlots() const { return maxSlots_; }
    std::uint32_t slotBytes() const { return slotBytes_; }
    bool fileBacked() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // In a forked child: lets go of the parent's mappings and file without
    // touching the file.
    void ForgetInChild();

private:
    bool MapSegment(std::uint32_t slots);

    struct Segment {
        std::uint8_t* base = nullptr;
        std::uint32_t firstSlot = 0;
        std::uint32_t slotCount = 0;
        int guard = -1;
    };
    // Open, Close and ForgetInChild run while nothing else uses the ring;
    // between them only Grow changes it, under growMutex_.
    Mutex growMutex_;
    int fd_ = -1;  // constant while open; Grow extends the file under growMutex_
    std::string path_;
    std::uint32_t slotBytes_ = 0;
    std::uint32_t maxSlots_ = 0;
    std::uint64_t fileLimit_ = 0;
    // An entry is written once, under growMutex_, before segmentCount_
    // publishes it (release); readers take no lock.
    Segment segments_[kMaxSegments];
    std::atomic<int> segmentCount_{0};
    std::atomic<std::uint32_t> slots_{0};
};

// The staging file's name for a file pattern: the pattern up to its "%d",
// with kStageSuffix.
std::string StagePathFor(const std::string& pattern);

}  // namespace vorlog::trace
