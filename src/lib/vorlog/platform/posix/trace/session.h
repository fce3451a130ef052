// The session behind engine.h, split by concern over the files of this
// folder (each role's code is in a file of its own):
//   engine.cpp      start, control, flush, stop, the report
//   writer_path.cpp the hot path: a thread's records into its open block
//   block_pool.cpp  the life of a block index (drawn there), the free
//                   indices, revocation, and the writing of a sealed block
//   file_lanes.cpp  the lanes of trace files and the lost-events records
//   helper.cpp      the session's own thread: adoption, idle blocks, the
//                   ring's size
//   fork.cpp        the fork handlers
//
// Lock order: ctlMutex_ -> helperGate_ -> revokeMutex_ -> a lane's mutex ->
// its queue's mutex -> the ring's size mutex -> poolMutex_ -> lostMutex_. What each
// lock guards is marked at the members and checked by clang's thread-safety
// analysis.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/thread_annotations.h"
#include "vorlog/platform/posix/trace/event_clock.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {

struct SchemaBlob;

namespace session {

inline constexpr std::uint32_t kHeaderBytes = sizeof(format::FileHeader);
inline constexpr std::uint32_t kBlockHeaderBytes = sizeof(format::BlockHeader2);
inline constexpr std::uint32_t kDefinitionBytes = sizeof(format::RecordHead) + sizeof(format::DefinitionBody);
inline constexpr std::uint32_t kLostBytes = sizeof(format::RecordHead) + sizeof(format::LostBody);
inline constexpr std::uint32_t kTimeBytes = sizeof(format::RecordHead) + sizeof(format::TimeBody);
inline constexpr std::uint32_t kMaxBlockDefinitions = 64;  // then the block is sealed early
inline constexpr std::uint32_t kMaxBlockSchemas = 16;      // likewise
inline constexpr std::uint32_t kMaxLanes = 8;
inline constexpr std::uint32_t kFirstLaneThreads = 2;
inline constexpr std::uint32_t kInFlightPerProcessor = 4;
// Blocks a writer writes for others before it goes back to its own events.
inline constexpr std::size_t kDrainBound = 8;
// Blocks a lane may hold queued before a writer waits for it, at the least.
inline constexpr std::size_t kMinQueuedPerLane = 2;
inline constexpr std::size_t kRevokeChunk = 16;  // threads a revoker marks at once  // the first threads to attach write the first lane
inline constexpr std::size_t kMaxPendingLost = 65536;  // lost-events records waiting for room
inline constexpr std::uint64_t kBlockMaxAgeNs = 1'000'000'000;  // an open block reaches the files within about a second
// How long a stop lets an adoption under way go on before it ends it.
inline constexpr auto kStopWaitsForAdoption = std::chrono::milliseconds(500);

std::uint64_t RealtimeNs();

struct Definition {
    const ProviderSlot* slot;
    std::uint32_t tag;
    VorlogEventDescriptor descriptor;
};

inline constexpr std::uint32_t kNoBlock = ~std::uint32_t{0};

struct ThreadState {
    std::atomic<std::uint32_t> busy{0};
    std::atomic<std::uint32_t> revoke{0};
    // Writes refused because a signal handler made them inside a write of
    // the thread; the thread adds them to its losses at its next block.
    std::atomic<std::uint32_t> nested{0};
    // Set while the thread, inside the write path, waits for a block index
    // and holds none: a revoker has nothing to wait for.
    std::atomic<bool> waiting{false};
    std::uint32_t tid = 0;
    // The open block; see the ownership note in block_pool.cpp. block and
    // blockIndex change under the pool mutex as well, so a revoker can read
    // them there.
    std::uint8_t* block = nullptr;
    std::uint32_t blockIndex = kNoBlock;  // kept across blocks while the thread writes
    std::uint32_t lane = 0;
    std::uint32_t lossMark = 0;  // the ring's losses when the block started
    std::uint32_t capacity = 0;
    std::uint32_t at = 0;  // next record; written through atomic_ref, read by the idle scan
    std::uint64_t lastTimeNs = 0;
    std::uint64_t baseTimeNs = 0;
    ClockAnchor clock;  // the event clock's anchor, taken at each block start
    std::uint64_t blockFirstSeq = 0;
    LostRange carried;  // the lost-events record at the block's start, if any
    std::uint32_t definitions = 0;
    std::uint32_t lastDefinition = 0;  // index of the definition used last; valid when definitions > 0
    std::uint32_t schemaCount = 0;
    std::uint32_t schemaIds[kMaxBlockSchemas] = {};
    Definition defs[kMaxBlockDefinitions];
    // Sequence numbers and losses not yet in the trace.
    std::uint64_t nextSeq = 0;
    std::uint64_t lostFirst = 0;
    std::uint32_t lostCount = 0;
    // The last refusal, so that a refused writer does not take the lock per event.
    std::uint64_t starvedAt = ~std::uint64_t{0};  // freedBatches_ when no block index was free
    std::uint64_t generation = 0;                 // the session the thread last wrote to
    // Under the session's pool mutex (a member of another object, so named
    // here rather than checked).
    bool attached = false;
    std::uint32_t seenAt = 0;  // the idle scan's last look at `at`
    // When the block was started; written by the thread (atomic_ref), read by the idle scan.
    std::uint64_t blockStartNs = 0;
    // The session's list of attached threads (ThreadList), under its pool mutex.
    ThreadState* prevAttached = nullptr;
    ThreadState* nextAttached = nullptr;
};

// The attached threads, linked through their states, so that attaching one
// (at a signal handler's first write, say) allocates nothing.
class ThreadList {
public:
    class Iterator {
    public:
        explicit Iterator(ThreadState* t) : t_(t) {}
        ThreadState* operator*() const { return t_; }
        Iterator& operator++() {
            t_ = t_->nextAttached;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return t_ != o.t_; }

    private:
        ThreadState* t_;
    };
    void PushBack(ThreadState* t) {
        t->prevAttached = tail_;
        t->nextAttached = nullptr;
        (tail_ != nullptr ? tail_->nextAttached : head_) = t;
        tail_ = t;
        ++size_;
    }
    void Remove(ThreadState* t) {
        (t->prevAttached != nullptr ? t->prevAttached->nextAttached : head_) = t->nextAttached;
        (t->nextAttached != nullptr ? t->nextAttached->prevAttached : tail_) = t->prevAttached;
        t->prevAttached = t->nextAttached = nullptr;
        --size_;
    }
    // The states keep stale links; PushBack sets them again.
    void clear() {
        head_ = tail_ = nullptr;
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    Iterator begin() const { return Iterator(head_); }
    Iterator end() const { return Iterator(nullptr); }

private:
    ThreadState* head_ = nullptr;
    ThreadState* tail_ = nullptr;
    std::size_t size_ = 0;
};

// A block that its owner has sealed and is about to write (block_pool.cpp).
struct SealedBlock {
    std::uint32_t index;
    std::uint32_t lane;
    std::uint32_t lossMark;
    std::uint32_t usedBytes;  // record bytes after the header
    std::uint64_t baseTimeNs;
    LostRange events;
    LostRange carried;
};

// One lane of trace files: written by one thread at a time, whichever holds
// the mutex; sealed blocks wait in the queue for it (file_lanes.cpp).
// The queue is a list through the session's per-index arrays, so that a
// writer (a signal handler's among them) never allocates to queue a block.
struct Lane {
    Mutex mutex ACQUIRED_BEFORE(queueMutex);
    TraceOutput out GUARDED_BY(mutex);
    Mutex queueMutex;
    std::uint32_t head GUARDED_BY(queueMutex) = kNoBlock;
    std::uint32_t tail GUARDED_BY(queueMutex) = kNoBlock;
    std::size_t depth GUARDED_BY(queueMutex) = 0;
};

class Session {
public:
    // engine.cpp
    ULONG Start(const SessionSettings& s, TRACEHANDLE* handle, SessionReport* report) EXCLUDES(ctlMutex_);
    ULONG Control(TRACEHANDLE handle, const char* name, ULONG code, SessionReport* report) EXCLUDES(ctlMutex_);
    ULONG Enable(TRACEHANDLE handle, const GUID& provider, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all)
        EXCLUDES(ctlMutex_);
    bool ActiveFile(std::string* path);

    // writer_path.cpp
    std::uint32_t Write(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                        std::uint32_t count, const VorlogEventDataDescriptor* data);
    std::uint32_t WriteTyped(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                             const SchemaBlob& schema, std::uint32_t count, const VorlogEventDataDescriptor* data);
    void ThreadEnded(ThreadState* t) EXCLUDES(revokeMutex_, poolMutex_);

    // fork.cpp
    void BeforeFork() NO_THREAD_SAFETY_ANALYSIS;
    void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS;
    void ForgetInChild() NO_THREAD_SAFETY_ANALYSIS;

private:
    // engine.cpp
    static void ChooseBuffers(SessionSettings* s, std::uint64_t fileBytes);
    ULONG Find(TRACEHANDLE handle, const char* name) const REQUIRES(ctlMutex_);
    ULONG Flush() REQUIRES(ctlMutex_);
    void Stop(SessionReport* report) REQUIRES(ctlMutex_);
    void Report(SessionReport* r) REQUIRES(ctlMutex_) EXCLUDES(poolMutex_);
    void DiscardFirstFile() REQUIRES(ctlMutex_);

    // writer_path.cpp
    // Both writes in one body, made once for each (schema null or not).
    std::uint32_t WriteRecord(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                              std::uint32_t count, const VorlogEventDataDescriptor* data, const SchemaBlob* schema);
    std::uint32_t NextBlock(ThreadState* t, std::uint32_t need, std::uint64_t now) EXCLUDES(poolMutex_);
    void WaitRevoked(ThreadState* t) EXCLUDES(poolMutex_);
    bool Starved(ThreadState* t) const;
    void CountLost(ThreadState* t);
    void StartBlock(ThreadState* t, std::uint64_t now);

    // block_pool.cpp
    bool TakeBlockLocked(ThreadState* t) REQUIRES(poolMutex_);
    void FreeBlockLocked(std::uint32_t index) REQUIRES(poolMutex_);
    SealedBlock SealOpenBlock(ThreadState* t);
    // Queues the block on its lane and writes what the lane holds, unless
    // another thread does that now. True when b was written here (its index
    // is the caller's again); otherwise its index belongs to the lane queue.
    bool WriteSealed(const SealedBlock& b);
    void DetachLocked(ThreadState* t) REQUIRES(poolMutex_);
    void TakeLossesLocked(ThreadState* t) REQUIRES(poolMutex_) EXCLUDES(lostMutex_);
    template <typename Pick>
    void RevokeBlocks(Pick pick, bool wait) REQUIRES(revokeMutex_) EXCLUDES(poolMutex_);
    bool IdleOrOldLocked(ThreadState* t, std::uint64_t now) REQUIRES(poolMutex_);
    void RevokeIdle(std::uint64_t now, bool starved) EXCLUDES(revokeMutex_, poolMutex_);
    void RevokeAllLocked() REQUIRES(revokeMutex_) EXCLUDES(poolMutex_);

    // file_lanes.cpp
    ULONG AppendToLane(std::uint32_t lane, const format::BlockHeader2& h, const std::uint8_t* records,
                       const LostRange& events, const std::vector<LostRange>& carried) EXCLUDES(poolMutex_);
    // Writes up to bound queued blocks of the lane if no other thread does;
    // keep: the index not to free (the caller's own block), *kept: it was written.
    void DrainLane(std::uint32_t lane, std::size_t bound, std::uint32_t keep, bool* kept) EXCLUDES(poolMutex_);
    // Waits for the lane and writes its queue up to and with block keep.
    void WaitForLane(std::uint32_t lane, std::uint32_t keep, bool* kept) EXCLUDES(poolMutex_);
    // Every queued block of every lane (flush, stop).
    void DrainAllLanes() EXCLUDES(poolMutex_);
    void WriteQueued(Lane& lane, const SealedBlock& b) REQUIRES(lane.mutex) EXCLUDES(poolMutex_);
    // The lane's queue; returns its depth after the push.
    std::size_t Push(Lane& lane, const SealedBlock& b) EXCLUDES(lane.queueMutex);
    bool Pop(Lane& lane, SealedBlock* b) EXCLUDES(lane.queueMutex);
    bool QueueEmpty(Lane& lane) EXCLUDES(lane.queueMutex);
    void TakeGone(Gone* gone) EXCLUDES(lostMutex_);
    ULONG WritePendingLost() EXCLUDES(lostMutex_);
    ULONG FlushLanes();
    void FinishLanes();
    void NoteError(ULONG err) EXCLUDES(poolMutex_);
    void ReportLossOnce(const char* why);
    // A trace file was begun: the listeners are told. On a writer's path
    // (a signal handler's, it may be) that is the helper's to do, since it
    // allocates and takes the handle table's lock; the writer waits for it
    // a bounded time once its write has left the write path
    // (AwaitListeners), so that writers keep pace with the listeners as
    // before and a revoker (a flush, the stop) never waits for that wait.
    static void FileBegun(void* session);
    void AwaitListeners();
    // The helper: tells the listeners of every file begun on a writer's path
    // (noticeWanted_ is cleared by its wait).
    void NoticeFilesBegun();

    // helper.cpp
    void HelperMain() EXCLUDES(helperGate_, revokeMutex_, poolMutex_);
    void ResizeRing() EXCLUDES(poolMutex_);
    // Writers waiting for an index that the free ones do not cover: those
    // that have written in this session, and those not yet.
    std::uint32_t UnservedStarted() const REQUIRES(poolMutex_);
    std::uint32_t UnservedFirst() const REQUIRES(poolMutex_);
    // Whether indices are being given back: the first blocks of new
    // threads wait for those while they come.
    bool IndicesFlow(std::uint64_t now) EXCLUDES(poolMutex_);
    // The staging file was harmed by another process: every block goes to
    // the files and the ring to a new staging file, so a kill loses nothing.
    void Rehome() EXCLUDES(revokeMutex_, poolMutex_);
    // The helper looks at the staging file now.
    void NoteStageHarm() EXCLUDES(poolMutex_);

    // ctlMutex_ serialises start, control and enable requests.
    Mutex ctlMutex_ ACQUIRED_BEFORE(helperGate_, revokeMutex_);
    // Held by the helper while it works; a fork takes it first.
    Mutex helperGate_ ACQUIRED_BEFORE(revokeMutex_);
    // One revoker at a time.
    Mutex revokeMutex_ ACQUIRED_BEFORE(poolMutex_, lostMutex_);
    // The free block indices, the thread list, the counts below it.
    Mutex poolMutex_ ACQUIRED_BEFORE(lostMutex_);
    // The lost-events records waiting for a file.
    Mutex lostMutex_;
    std::condition_variable helperWake_;  // with poolMutex_
    std::condition_variable revokeDone_;  // with poolMutex_
    std::condition_variable blockFreed_;  // with poolMutex_: a writer waits for a block index made ready
    std::condition_variable firstBlockFreed_;  // likewise, a thread that has not written in this session yet
    std::condition_variable adopted_;     // with poolMutex_: the helper's adoption is over
    std::thread helper_ GUARDED_BY(ctlMutex_);
    std::atomic<std::uint64_t> helperTid_{0};

    std::atomic<bool> running_{false};
    // Constant between start and stop: written at the start under its locks
    // before running_ is set and the helper made, read without a lock.
    SessionSettings settings_;
    std::uint32_t slotBytes_ = 0;
    std::uint32_t laneCount_ = 1;
    // Block indices in use below which new threads make the ring grow
    // even while indices are given back: enough for every processor.
    std::uint32_t minInFlight_ = 0;
    std::uint32_t restingSlots_ = 0;
    TRACEHANDLE handle_ GUARDED_BY(ctlMutex_) = 0;
    std::uint64_t generation_ GUARDED_BY(poolMutex_) = 0;
    std::atomic<std::uint64_t> liveGeneration_{0};  // generation_, for the writer's lock-free turn to its next block

    StageRing ring_;
    Lane lanes_[kMaxLanes];
    std::atomic<std::uint32_t> fileNumbers_{1};  // the next trace file number to try
    // Files begun on writers' paths, and how many of them the helper has
    // told the listeners of (a futex word: writers wait on it).
    std::atomic<std::uint32_t> filesBegun_{0};
    std::atomic<std::uint32_t> filesNoticed_{0};
    bool noticeWanted_ GUARDED_BY(poolMutex_) = false;

    // A bit per block index made ready: set when free.
    std::vector<std::uint64_t> freeBits_ GUARDED_BY(poolMutex_);
    std::uint32_t freeCount_ GUARDED_BY(poolMutex_) = 0;
    std::uint32_t inUse_ GUARDED_BY(poolMutex_) = 0;  // taken by threads
    std::uint32_t wantReady_ GUARDED_BY(poolMutex_) = 0;  // asked of the helper
    std::uint32_t indexWaiters_ GUARDED_BY(poolMutex_) = 0;  // writers waiting on blockFreed_ for an index
    std::uint32_t firstWaiters_ GUARDED_BY(poolMutex_) = 0;  // and on firstBlockFreed_
    // The helper's: freedBatches_ when it last saw it move, and when.
    std::uint64_t flowSeen_ = 0;
    std::uint64_t flowSeenAt_ = 0;
    std::uint64_t highSince_ GUARDED_BY(poolMutex_) = 0;   // last time more than the resting size was in use
    ThreadList threads_ GUARDED_BY(poolMutex_);
    // Per block index, while it waits in a lane's queue: the block and the
    // next one in that queue (under the lane's queue mutex; sized at the start).
    std::vector<SealedBlock> queued_;
    std::vector<std::uint32_t> nextQueued_;
    std::atomic<std::uint32_t> attached_{0};  // threads_.size(), read by writers without the lock
    std::uint32_t nextLane_ GUARDED_BY(poolMutex_) = 0;
    std::vector<LostRange> pendingLost_ GUARDED_BY(lostMutex_);
    bool revokeIdleWanted_ GUARDED_BY(poolMutex_) = false;
    bool helperStop_ GUARDED_BY(poolMutex_) = false;
    bool adopting_ GUARDED_BY(poolMutex_) = false;
    bool rehoming_ GUARDED_BY(poolMutex_) = false;  // no block index is taken meanwhile
    bool stageEvent_ GUARDED_BY(poolMutex_) = false;  // a writer found the staging file harmed
    // From a writer's finding to the end of the move: writers take no index
    // of the harmed ring and wait for the new one.
    std::atomic<bool> stageHarmed_{false};
    // The staging file's header, for a new one; the file-size limit at the start.
    StageHeader stageHeader_{};

    ULONG writeError_ GUARDED_BY(poolMutex_) = ERROR_SUCCESS;  // since the last flush

    std::atomic<std::uint32_t> buffersWritten_{0};
    std::atomic<std::uint32_t> logBuffersLost_{0};  // blocks that could not be written to a file
    std::atomic<std::uint64_t> eventsLost_{0};
    std::atomic<std::uint64_t> freedBatches_{0};  // times block indices were freed or made ready
    std::atomic<bool> lossReported_{false};
    std::atomic<bool> adoptCancel_{false};  // a stop asks an adoption under way to end early
};

Session& TheSession();

// How long a block may go unwritten before the helper takes it (0: never).
extern std::atomic<std::uint32_t> g_idleSealMs;
extern std::atomic<void (*)()> g_blockOpenedForTest;

// The calling thread's state: made at its first event (from memory of the
// engine's own, never the allocator's) and handed to the session when the
// thread ends; null before.
ThreadState* CurrentThreadState();

// Marks the calling thread as inside a call of the engine's that takes its
// locks or waits for its revokers (start, control, a thread's end, a fork),
// or as the helper: a signal handler's write on it is refused and counted,
// as one inside a write is, since it would wait on a lock its own thread
// holds. Saves and restores the mark, so calls may nest.
class EngineCall {
public:
    EngineCall();
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

private:
    std::sig_atomic_t saved_;
};
// The same mark without a scope, for the fork handlers and the helper.
std::sig_atomic_t EnterEngineCall();
void LeaveEngineCall(std::sig_atomic_t saved);

// Whether the calling thread is inside a write (a signal handler's among
// them): what it does must not allocate or wait on anything but the
// engine's own locks.
bool OnWritersPath();

// Set when a write of this thread began a trace file whose notice to the
// listeners it is to wait for (Session::AwaitListeners).
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_noticeAwaited;

// Writes a signal handler made inside a write of t join t's losses.
void TakeNested(ThreadState* t);

}  // namespace session
}  // namespace vorlog::trace
