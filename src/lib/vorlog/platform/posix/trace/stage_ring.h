// The session's blocks: a ring of equal block slots in a staging file of the
// session's own, mapped shared, so that writers take no page faults and make
// no system calls while they fill a block. Because the pages live in the
// page cache, the blocks of a killed host survive it, and the next start in
// its directory adopts them (recovery.cpp).
//
// Layout of the staging file (version 3):
//   [0, 4096)             StageHeader
//   [4096, slotsOffset)   one BlockState per block index: the block's life,
//                         stored where recovery reads it (block_pool.h)
//   [slotsOffset, ...)    block 0, 1, ... each slotBytes long
// The mapping covers every block index up to the maximum from the start;
// the file and the resident pages cover only the indices made ready
// (MakeReady: disk space reserved and pages made resident, off the writers'
// path), and shrink back (Release) once the blocks above the resting size
// have been free a while.
//
// The file has a second name beside the first (StageSecondPathFor), made
// once it is locked and removed with it, so that a kill right after another
// process removed the first name or renamed a file over it still leaves the
// blocks to the next start.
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
inline constexpr std::uint32_t kStageVersion = 3;
inline constexpr std::uint32_t kStageHeaderBytes = 4096;
inline constexpr char kStageSuffix[] = ".vlstage";
// The most a staging file's blocks may take (the ceiling of the buffers, and
// a margin); their states come on top, 40 bytes a block, so that the
// smallest blocks' many states still fit. Recovery refuses a header that
// claims more.
inline constexpr std::uint64_t kStageMaxBlockBytes = (std::uint64_t{1} << 30) + (std::uint64_t{1} << 20);

// At offset 0 of a staging file; what recovery needs to finish the session.
struct StageHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;  // kStageHeaderBytes: the block states start here
    std::uint32_t slotBytes;
    std::uint32_t processId;
    std::uint32_t maxSlots;     // block indices, and states
    std::uint32_t slotsOffset;  // where block 0 starts
    format::FileHeader fileHeader;  // the session's, fileNumber 0
    char pattern[2048];             // the session's file pattern, with "%d"
    std::uint32_t headerCrc;        // CRC-32C of the bytes before this field
};
static_assert(sizeof(StageHeader) <= kStageHeaderBytes);

// The life of one block index, stored in the staging file (block_pool.h
// draws the transitions). The owner stores the fields first and the state
// last, with release.
enum BlockStateKind : std::uint32_t {
    kBlockFree = 0,
    kBlockOpen = 1,     // a thread fills it; its records count up to the first zero head
    kBlockSealed = 2,   // usedBytes are final; not in any file yet
    kBlockWriting = 3,  // being written to trace file fileNumber at offset (or written, not yet freed)
};

struct BlockState {
    std::uint32_t state;
    std::uint32_t threadId;
    std::uint64_t firstSeq;
    std::uint32_t fileNumber;
    std::uint32_t usedBytes;
    std::uint32_t offset;  // within a trace file: 32 bits (files are at most 1 GB)
    // What recovery counts lost when a cut took the block's bytes: its events
    // (stored at the seal; unknown while open), and the refused events just
    // before firstSeq whose lost-events record the block carries (stored at
    // the open).
    std::uint32_t events;
    std::uint32_t carried;
    std::uint32_t reserved;
};
static_assert(sizeof(BlockState) == 40);

constexpr std::uint64_t StageSlotsOffset(std::uint32_t maxSlots) {
    return kStageHeaderBytes + ((static_cast<std::uint64_t>(maxSlots) * sizeof(BlockState) + 4095) & ~std::uint64_t{4095});
}

class StageRing {
public:
    // The file is made beside the trace files (stagePath); "" or a failure
    // to make it: anonymous memory. readySlots are made ready now (the
    // resting size); fileLimit: the process's file-size limit at the start
    // (each resize also keeps within the limit as it is then).
    ULONG Open(const std::string& stagePath, const StageHeader& header, std::uint32_t slotBytes,
               std::uint32_t readySlots, std::uint32_t maxSlots, std::uint64_t fileLimit);
    // Unmaps everything; removes the staging file when asked.
    void Close(bool removeFile);

    // Makes block indices [ready(), upTo) ready; returns the new ready().
    // Never on a writer's path: the disk space is reserved first, so a full
    // disk shows here and never as a fault in a writer. clean (the resting
    // size, where short-lived threads store a few pages of each block): the
    // pages stay clean until a writer stores there, so that only those are
    // dirtied; otherwise (growth, which busy writers fill whole) they are
    // dirtied now and writers take no fault on them.
    std::uint32_t MakeReady(std::uint32_t upTo, bool clean = false) REQUIRES(sizeMutex_);
    // Gives back indices [downTo, ready()): every one of them is free.
    void Release(std::uint32_t downTo) REQUIRES(sizeMutex_);
    Mutex& sizeMutex() RETURN_CAPABILITY(sizeMutex_) { return sizeMutex_; }

    std::uint8_t* Block(std::uint32_t index) const { return base_ + slotsOffset_ + static_cast<std::size_t>(index) * slotBytes_; }
    BlockState* State(std::uint32_t index) const {
        return reinterpret_cast<BlockState*>(base_ + kStageHeaderBytes) + index;
    }
    // Replacements of the mapping since it was made (see sigbus_guard.h).
    std::uint32_t Losses() const;
    void Replace();

    std::uint32_t ready() const { return ready_.load(std::memory_order_acquire); }
    std::uint32_t maxSlots() const { return maxSlots_; }
    std::uint32_t slotBytes() const { return slotBytes_; }
    bool fileBacked() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    std::uint64_t fileBytes() const { return fileBytes_.load(std::memory_order_relaxed); }

    // In a forked child: lets go of the parent's mapping and file without
    // touching the file.
    void ForgetInChild();

    // Whether another process harmed the file: cut it (its pages were
    // replaced), removed or replaced either of its names, or let others
    // write it. A harmed file no longer keeps the blocks through a kill (or,
    // with one name left, keeps them only until the next harm).
    bool Harmed() const;
    // Whether the file's name still leads to this ring's file.
    bool NameIsOurs() const;
    // The file's second name ("" when it has none).
    const std::string& secondPath() const { return secondPath_; }

private:
    // Open, Close and ForgetInChild run while nothing else uses the ring;
    // between them only MakeReady and Release change it, under sizeMutex_.
    Mutex sizeMutex_;
    int fd_ = -1;
    std::string path_;
    std::string secondPath_;
    std::uint8_t* base_ = nullptr;
    std::size_t mapBytes_ = 0;
    std::uint64_t slotsOffset_ = 0;
    std::uint32_t slotBytes_ = 0;
    std::uint32_t maxSlots_ = 0;
    std::uint64_t fileLimit_ = 0;
    int guard_ = -1;
    std::atomic<bool> anonymous_{false};  // no file, or the file's pages were replaced
    std::atomic<std::uint32_t> ready_{0};
    std::atomic<std::uint64_t> fileBytes_{0};
};

// The staging file's name for a file pattern: the pattern up to its "%d",
// with kStageSuffix.
std::string StagePathFor(const std::string& pattern);

// The second name of process pid's staging file stagePath, in the same
// directory: ".<name>.<pid>.vlstage". It keeps the file, and so the blocks,
// reachable through a kill after another process removed the first name or
// renamed a file over it; recovery finds it as it finds the first.
std::string StageSecondPathFor(const std::string& stagePath, std::uint32_t pid);

}  // namespace vorlog::trace
