// The lanes of trace files. Each sealed block is written by the thread that
// sealed it into its own lane (its thread's, so that one thread's blocks are
// in order within a file), with pwritev: the header built aside, then the
// records straight from the staging mapping. Lanes write side by side, each
// its own file, so no inode lock is shared between them; the lane's mutex
// is held only across its file's work. Lost-events records wait in
// pendingLost_ until a file takes them, and are written again if that file
// is cut or removed before it completes.
#include "vorlog/platform/platform.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "vorlog/platform/posix/trace/new_file_signal.h"
#include "vorlog/platform/posix/trace/session.h"

namespace vorlog::trace::session {

__attribute__((tls_model("initial-exec"))) thread_local bool t_noticeAwaited = false;

namespace {

// How long a writer that began a file waits for the helper to tell the
// listeners: the most that telling them waits, and a margin.
constexpr std::uint64_t kNoticeWaitNs = (2 * std::uint64_t{kWaitForTrimMs} + 50) * 1000000;

std::uint32_t* FutexWord(std::atomic<std::uint32_t>* a) { return reinterpret_cast<std::uint32_t*>(a); }

// The file this thread began last on a writer's path; it waits for the
// listeners to be told of it once its write has left the write path.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t t_noticeTicket = 0;

template <typename T>
void StoreRelease(T* where, T value) {
    std::atomic_ref<T>(*where).store(value, std::memory_order_release);
}

// The block's file and offset are in the staging file before any byte of it
// is in the trace file: a kill from here on finds it written at most there.
void MarkWriting(void* context, std::uint32_t fileNumber, std::uint64_t offset) {
    auto* st = static_cast<BlockState*>(context);
    st->fileNumber = fileNumber;
    st->offset = static_cast<std::uint32_t>(offset);
    StoreRelease(&st->state, static_cast<std::uint32_t>(kBlockWriting));
}

}  // namespace

// A queued block into the lane's file. The header is built here, never in
// the staging mapping: if the staging file was cut, the block's pages are
// zeros and must not reach a file as if they were records.
void Session::WriteQueued(Lane& lane, const SealedBlock& b) {
    BlockState* st = ring_.State(b.index);
    const std::uint8_t* records = ring_.Block(b.index) + kBlockHeaderBytes;
    ULONG err = ERROR_SUCCESS;
    Gone gone;
    if (ring_.Losses() != b.lossMark) {
        err = ERROR_WRITE_FAULT;
    } else {
        format::BlockHeader2 h{};
        h.threadId = b.events.threadId;
        h.firstSeq = b.events.firstSeq;
        h.baseTimeNs = b.baseTimeNs;
        format::SealBlock(&h, records, b.usedBytes);
        err = lane.out.Append(h, records, b.events, &b.carried, b.carried.count != 0 ? 1 : 0, &MarkWriting, st, &gone);
        if (err == ERROR_WRITE_FAULT && ring_.Losses() == b.lossMark) {
            // The records' pages went away under the write without a fault
            // of ours: the rest of the ring goes too.
            ring_.Replace();
        }
        if (err == ERROR_SUCCESS && ring_.Losses() != b.lossMark) {
            // Cut while it was written: what the file got may be zeros.
            lane.out.Unappend();
            err = ERROR_WRITE_FAULT;
        }
    }
    if (!gone.empty()) ReportLossOnce("a trace file was cut, removed or replaced by another process");
    // The staging file removed, replaced or opened to others keeps nothing
    // through a kill: the helper moves the ring to a new one at once.
    if (ring_.Harmed()) NoteStageHarm();
    if (err == ERROR_SUCCESS) {
        buffersWritten_.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (err == ERROR_WRITE_FAULT) {
            ReportLossOnce("the staging file was cut short by another process");
        }
        logBuffersLost_.fetch_add(1, std::memory_order_relaxed);
        // Counted now; the records say it once there is room.
        eventsLost_.fetch_add(b.events.count, std::memory_order_relaxed);
        if (b.events.count != 0) gone.records.push_back(b.events);
        if (b.carried.count != 0) gone.records.push_back(b.carried);
        NoteError(err);
    }
    // Free before the count is handed on: a kill in between leaves the
    // count to neither this session nor recovery, never to both.
    StoreRelease(&st->state, static_cast<std::uint32_t>(kBlockFree));
    if (!gone.empty()) TakeGone(&gone);
}

std::size_t Session::Push(Lane& lane, const SealedBlock& b) {
    MutexLock q(lane.queueMutex);
    queued_[b.index] = b;
    nextQueued_[b.index] = kNoBlock;
    if (lane.tail == kNoBlock) {
        lane.head = b.index;
    } else {
        nextQueued_[lane.tail] = b.index;
    }
    lane.tail = b.index;
    return ++lane.depth;
}

bool Session::Pop(Lane& lane, SealedBlock* b) {
    MutexLock q(lane.queueMutex);
    if (lane.head == kNoBlock) return false;
    *b = queued_[lane.head];
    lane.head = nextQueued_[lane.head];
    if (lane.head == kNoBlock) lane.tail = kNoBlock;
    --lane.depth;
    return true;
}

bool Session::QueueEmpty(Lane& lane) {
    MutexLock q(lane.queueMutex);
    return lane.head == kNoBlock;
}

void Session::DrainLane(std::uint32_t index, std::size_t bound, std::uint32_t keep, bool* kept) {
    Lane& lane = lanes_[index];
    std::size_t n = 0;
    while (n < bound) {
        // The holder of the mutex writes what is queued; a thread that finds
        // it held goes on, and the holder looks at the queue again after it
        // lets go, so that no block is left behind unseen.
        if (!lane.mutex.TryLock()) break;
        SealedBlock b;
        while (n < bound && Pop(lane, &b)) {
            WriteQueued(lane, b);
            if (b.index == keep) {
                *kept = true;
            } else {
                MutexLock pool(poolMutex_);
                FreeBlockLocked(b.index);
            }
            ++n;
        }
        lane.mutex.Unlock();
        if (QueueEmpty(lane)) break;
    }
}

void Session::WaitForLane(std::uint32_t index, std::uint32_t keep, bool* kept) {
    Lane& lane = lanes_[index];
    {
        MutexLock lock(lane.mutex);
        SealedBlock b;
        // The queue may be empty: the holder before us wrote it all.
        while (!*kept && Pop(lane, &b)) {
            WriteQueued(lane, b);
            if (b.index == keep) {
                *kept = true;
            } else {
                MutexLock pool(poolMutex_);
                FreeBlockLocked(b.index);
            }
        }
    }
}

void Session::DrainAllLanes() {
    for (std::uint32_t i = 0; i < laneCount_; ++i) {
        Lane& lane = lanes_[i];
        MutexLock lock(lane.mutex);
        SealedBlock b;
        while (Pop(lane, &b)) {
            WriteQueued(lane, b);
            MutexLock pool(poolMutex_);
            FreeBlockLocked(b.index);
        }
    }
}

// Blocks not of the ring (lost-events records).
ULONG Session::AppendToLane(std::uint32_t lane, const format::BlockHeader2& h, const std::uint8_t* records,
                            const LostRange& events, const std::vector<LostRange>& carried) {
    Gone gone;
    ULONG err = ERROR_SUCCESS;
    {
        Lane& l = lanes_[lane];
        MutexLock lock(l.mutex);
        err = l.out.Append(h, records, events, carried.data(), carried.size(), nullptr, nullptr, &gone);
    }
    if (!gone.empty()) {
        ReportLossOnce("a trace file was cut, removed or replaced by another process");
        TakeGone(&gone);
    }
    return err;
}

void Session::TakeGone(Gone* gone) {
    MutexLock lost(lostMutex_);
    for (const LostRange& r : gone->events) {
        eventsLost_.fetch_add(r.count, std::memory_order_relaxed);
        if (pendingLost_.size() < kMaxPendingLost) pendingLost_.push_back(r);
    }
    for (const LostRange& r : gone->records) {
        if (pendingLost_.size() < kMaxPendingLost) pendingLost_.push_back(r);
    }
}

// Lost-events records in blocks of their own, packed, into the first lane.
ULONG Session::WritePendingLost() {
    std::vector<LostRange> lost;
    {
        MutexLock l(lostMutex_);
        lost.swap(pendingLost_);
    }
    if (lost.empty()) return ERROR_SUCCESS;
    const std::uint32_t per = (slotBytes_ - kBlockHeaderBytes) / kLostBytes;
    std::vector<std::uint8_t> records(static_cast<std::size_t>(per) * kLostBytes);
    ULONG err = ERROR_SUCCESS;
    std::size_t i = 0;
    const auto tid = static_cast<std::uint32_t>(gettid());
    while (i < lost.size()) {
        const std::size_t n = std::min<std::size_t>(per, lost.size() - i);
        std::uint32_t at = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const LostRange& r = lost[i + k];
            const format::LostBody body{r.threadId, r.count, r.firstSeq};
            const std::uint32_t head = format::PackHead(kLostBytes, format::kRecordLost, 0);
            std::memcpy(records.data() + at, &head, sizeof head);
            std::memset(records.data() + at + 4, 0, 4);
            std::memcpy(records.data() + at + sizeof(format::RecordHead), &body, sizeof body);
            at += kLostBytes;
        }
        format::BlockHeader2 h{};
        h.threadId = tid;
        h.baseTimeNs = MonotonicNs();
        format::SealBlock(&h, records.data(), at);
        const std::vector<LostRange> carried(lost.begin() + static_cast<std::ptrdiff_t>(i),
                                             lost.begin() + static_cast<std::ptrdiff_t>(i + n));
        err = AppendToLane(0, h, records.data(), LostRange{}, carried);
        if (err != ERROR_SUCCESS) break;
        i += n;
    }
    if (i < lost.size()) {
        // No room: they wait; the session's count has them already.
        MutexLock l(lostMutex_);
        for (std::size_t k = i; k < lost.size() && pendingLost_.size() < kMaxPendingLost; ++k) pendingLost_.push_back(lost[k]);
    }
    return err;
}

ULONG Session::FlushLanes() {
    ULONG err = ERROR_SUCCESS;
    Gone gone;
    for (std::uint32_t i = 0; i < laneCount_; ++i) {
        MutexLock lock(lanes_[i].mutex);
        const ULONG e = lanes_[i].out.Flush(&gone);
        if (e != ERROR_SUCCESS && err == ERROR_SUCCESS) err = e;
    }
    if (!gone.empty()) {
        ReportLossOnce("a trace file was cut, removed or replaced by another process");
        TakeGone(&gone);
        // The records of what was lost go into a file now.
        const ULONG e = WritePendingLost();
        if (e != ERROR_SUCCESS && err == ERROR_SUCCESS) err = e;
    }
    return err;
}

// Completes every lane's file. Lost-events records found gone from a file
// at its end are written again into a last file of their own.
void Session::FinishLanes() {
    for (int round = 0; round < 3; ++round) {
        Gone gone;
        for (std::uint32_t i = 0; i < laneCount_; ++i) {
            MutexLock lock(lanes_[i].mutex);
            lanes_[i].out.Finish(&gone);
        }
        if (gone.empty()) {
            MutexLock l(lostMutex_);
            if (pendingLost_.empty()) return;
        }
        TakeGone(&gone);
        WritePendingLost();
    }
    for (std::uint32_t i = 0; i < laneCount_; ++i) {
        MutexLock lock(lanes_[i].mutex);
        lanes_[i].out.Finish();
    }
}

void Session::FileBegun(void* context) {
    if (!OnWritersPath()) {
        SignalTraceFileBegun();
        return;
    }
    auto* s = static_cast<Session*>(context);
    const std::uint32_t ticket = s->filesBegun_.fetch_add(1, std::memory_order_relaxed) + 1;
    MutexLock pool(s->poolMutex_);
    s->noticeWanted_ = true;
    s->helperWake_.notify_one();
    // The helper tells them after its adoption; the writer goes on meanwhile.
    if (s->adopting_) return;
    t_noticeTicket = ticket;
    t_noticeAwaited = true;
}

// After the write has left the write path: the helper may need the lane,
// and a revoker the thread, meanwhile.
void Session::AwaitListeners() {
    if (!t_noticeAwaited) return;
    t_noticeAwaited = false;
    const std::uint32_t ticket = t_noticeTicket;
    const std::uint64_t deadline = MonotonicNs() + kNoticeWaitNs;
    while (true) {
        const std::uint32_t seen = filesNoticed_.load(std::memory_order_acquire);
        if (static_cast<std::int32_t>(seen - ticket) >= 0) return;
        const std::uint64_t now = MonotonicNs();
        if (now >= deadline) return;
        const std::uint64_t left = deadline - now;
        const timespec wait{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
        syscall(SYS_futex, FutexWord(&filesNoticed_), FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
    }
}

void Session::NoticeFilesBegun() {
    // The files begun since the last notice, in one: lanes that began a file
    // meanwhile wait for the same look.
    const std::uint32_t begun = filesBegun_.load(std::memory_order_relaxed);
    const std::uint32_t noticed = filesNoticed_.load(std::memory_order_relaxed);
    if (begun == noticed) return;
    SignalTraceFileBegun(begun - noticed);
    filesNoticed_.store(begun, std::memory_order_release);
    syscall(SYS_futex, FutexWord(&filesNoticed_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Session::NoteError(ULONG err) {
    MutexLock pool(poolMutex_);
    if (writeError_ == ERROR_SUCCESS) writeError_ = err;
}

void Session::ReportLossOnce(const char* why) {
    if (lossReported_.exchange(true)) return;
    const std::string line = "LINE " + std::to_string(__LINE__) + "|@PrivateTrace|" + std::string(why) +
                             "; the events lost are counted in the session and in the trace";
    os::OutputDebugStringA(line.c_str());
}

}  // namespace vorlog::trace::session
