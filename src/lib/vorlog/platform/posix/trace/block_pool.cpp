// The block pool: free block indices, the revocation of open blocks, and the
// writing of a sealed block.
//
// Life of a block index, as its BlockState in the staging file says it
// (stage_ring.h), with who makes each transition:
//
//   free --(a writer, pool mutex: TakeBlockLocked; StartBlock stores the
//   |       thread and first sequence, then the state)
//   v
//   open, owned by its thread
//   |    (while the writer waits outside the pool mutex for an index to be
//   |    made ready it owns none: nobody acts on its behalf)
//   |--(the writer: full; or a revoker once the thread is outside the write
//   |    path: SealOpenBlock stores usedBytes and the events, then the state)
//   v
//   sealed: its records are final; queued on its thread's lane
//   |--(whoever holds the lane's mutex, the sealer itself if it is free:
//   |    WriteQueued stores the trace file's number and the offset, once any
//   |    roll is done and before the first byte goes there)
//   v
//   writing (file, offset)
//   |--(the same: written, or its events counted lost)
//   v
//   free; or open again at once when the sealer wrote it itself (a writer
//   keeps its index from block to block while it can)
//
// After a kill at any instruction, recovery reads these states and no trace
// file (recovery.cpp): open and sealed blocks go to a new file, the records
// of an open one up to the first zero head; a writing one is written again
// at the same offset of the same file, the same bytes, so nothing is there
// twice; free ones hold nothing.
//
// Ownership of an open block: the thread's block fields belong to the thread
// while its `busy` mark is set. A revoker (a flush, the stop, the helper
// taking an idle thread's block) sets the thread's `revoke` mark, fences
// (asymmetrically: membarrier), and takes the block only once it reads busy
// clear; a writer that finds `revoke` set leaves the block alone and waits
// on the pool mutex until the revoker is done. Revokers run one at a time
// (revokeMutex_); a thread's state goes back to the states' pool when its thread ends, under
// revokeMutex_ and the pool mutex once it is detached.
#include "vorlog/platform/platform.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "vorlog/platform/posix/trace/session.h"
#include "vorlog/platform/posix/trace/writer_fence.h"

namespace vorlog::trace::session {

std::atomic<bool> g_writerFence{true};

void RegisterMembarrier() {
#if !defined(VORLOG_TSAN)
    static const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_writerFence.store(!ok, std::memory_order_relaxed);
#endif
}

void RevokerFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!g_writerFence.load(std::memory_order_relaxed)) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

namespace {

template <typename T>
void StoreRelease(T* where, T value) {
    std::atomic_ref<T>(*where).store(value, std::memory_order_release);
}

}  // namespace

// The lowest free index: the ring stays as small as the load lets it.
bool Session::TakeBlockLocked(ThreadState* t) {
    if (rehoming_ || stageHarmed_.load(std::memory_order_relaxed)) return false;
    const std::uint32_t ready = ring_.ready();
    for (std::size_t w = 0; w < freeBits_.size(); ++w) {
        if (freeBits_[w] == 0) continue;
        const auto bit = static_cast<std::uint32_t>(__builtin_ctzll(freeBits_[w]));
        const std::uint32_t index = static_cast<std::uint32_t>(w * 64) + bit;
        if (index >= ready) return false;
        freeBits_[w] &= ~(std::uint64_t{1} << bit);
        --freeCount_;
        ++inUse_;
        if (inUse_ > restingSlots_) highSince_ = MonotonicNs();
        t->blockIndex = index;
        t->block = ring_.Block(index);
        return true;
    }
    return false;
}

void Session::FreeBlockLocked(std::uint32_t index) {
    freeBits_[index / 64] |= std::uint64_t{1} << (index % 64);
    ++freeCount_;
    --inUse_;
    freedBatches_.fetch_add(1, std::memory_order_release);
    // One index, one waiter: waking them all would have every one of them
    // queue on the pool mutex to find it taken. Threads already writing
    // come first.
    if (indexWaiters_ != 0) {
        blockFreed_.notify_one();
    } else if (firstWaiters_ != 0) {
        firstBlockFreed_.notify_one();
    }
}

SealedBlock Session::SealOpenBlock(ThreadState* t) {
    SealedBlock b{};
    b.index = t->blockIndex;
    b.lane = t->lane;
    b.lossMark = t->lossMark;
    b.usedBytes = t->at - kBlockHeaderBytes;
    b.baseTimeNs = t->baseTimeNs;
    b.events = {t->tid, t->blockFirstSeq, static_cast<std::uint32_t>(t->nextSeq - t->blockFirstSeq)};
    b.carried = t->carried;
    BlockState* st = ring_.State(b.index);
    st->usedBytes = b.usedBytes;
    st->events = b.events.count;
    StoreRelease(&st->state, static_cast<std::uint32_t>(kBlockSealed));
    std::atomic_ref<std::uint32_t>(t->at).store(kBlockHeaderBytes, std::memory_order_relaxed);
    return b;
}

bool Session::WriteSealed(const SealedBlock& b) {
    if (b.usedBytes == 0) {
        StoreRelease(&ring_.State(b.index)->state, static_cast<std::uint32_t>(kBlockFree));
        return true;
    }
    Lane& lane = lanes_[b.lane];
    const std::size_t depth = Push(lane, b);
    bool kept = false;
    DrainLane(b.lane, kDrainBound, b.index, &kept);
    // A lane behind by more than its share: this writer waits for it rather
    // than taking another index, so that the ring holds the open blocks and
    // at most half as many queued ones (a few at least).
    const std::size_t share = std::max<std::size_t>(
        kMinQueuedPerLane, attached_.load(std::memory_order_relaxed) / (2 * static_cast<std::size_t>(laneCount_)));
    if (!kept && depth > share) WaitForLane(b.lane, b.index, &kept);
    return kept;
}

void Session::DetachLocked(ThreadState* t) {
    threads_.Remove(t);
    attached_.store(static_cast<std::uint32_t>(threads_.size()), std::memory_order_relaxed);
    t->attached = false;
}

// Losses of t that no block of its own will carry.
void Session::TakeLossesLocked(ThreadState* t) {
    TakeNested(t);
    if (t->lostCount == 0) return;
    {
        MutexLock lost(lostMutex_);
        if (pendingLost_.size() < kMaxPendingLost) pendingLost_.push_back({t->tid, t->lostFirst, t->lostCount});
    }
    t->lostCount = 0;
    helperWake_.notify_one();
}

// Takes the blocks of the picked threads away from them and writes them.
// wait: wait for a thread inside the write path (flush and stop); otherwise
// such a thread keeps its block. pick runs under the pool mutex.
template <typename Pick>
void Session::RevokeBlocks(Pick pick, bool wait) {
    std::vector<ThreadState*> picked;
    {
        MutexLock pool(poolMutex_);
        for (ThreadState* t : threads_) {
            if (t->block != nullptr && pick(t)) picked.push_back(t);
        }
    }
    // A few at a time: a thread that finds its mark set waits only for the
    // blocks of its own few, not for every block the revoker takes.
    for (std::size_t first = 0; first < picked.size(); first += kRevokeChunk) {
        const std::size_t end = std::min(picked.size(), first + kRevokeChunk);
        for (std::size_t i = first; i < end; ++i) picked[i]->revoke.store(1, std::memory_order_seq_cst);
        RevokerFence();
        for (std::size_t i = first; i < end; ++i) {
            ThreadState* t = picked[i];
            bool owned = true;
            if (wait) {
                while (t->busy.load(std::memory_order_acquire) != 0 && !t->waiting.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
            } else {
                owned = t->busy.load(std::memory_order_acquire) == 0;
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            // The thread is outside the write path and waits on its revoke
            // mark: its block is the revoker's until the mark is cleared.
            bool taken = false, kept = false;
            // A thread waiting for an index set its block aside under the
            // pool mutex before it waited.
            if (t->waiting.load(std::memory_order_acquire)) {
                MutexLock pool(poolMutex_);
                owned = owned && t->block != nullptr && t->busy.load(std::memory_order_acquire) == 0;
            }
            if (owned && t->block != nullptr) {
                kept = WriteSealed(SealOpenBlock(t));
                taken = true;
            }
            MutexLock pool(poolMutex_);
            if (taken) {
                // Written: the index is free; queued: the lane's writer frees it.
                if (kept) FreeBlockLocked(t->blockIndex);
                t->block = nullptr;
                t->blockIndex = kNoBlock;
            }
            t->revoke.store(0, std::memory_order_release);
            revokeDone_.notify_all();
        }
    }
}

// Also records, in t, what the scan saw.
bool Session::IdleOrOldLocked(ThreadState* t, std::uint64_t now) {
    const std::uint32_t at = std::atomic_ref<std::uint32_t>(t->at).load(std::memory_order_relaxed);
    const bool idle = t->seenAt == at;
    t->seenAt = at;
    return idle || now - std::atomic_ref<std::uint64_t>(t->blockStartNs).load(std::memory_order_relaxed) >= kBlockMaxAgeNs;
}

// starved: a writer found no free index, so idle threads' empty blocks go
// too; otherwise only blocks that hold records (so that they reach the files).
void Session::RevokeIdle(std::uint64_t now, bool starved) {
    MutexLock revoke(revokeMutex_);
    RevokeBlocks(
        [this, now, starved](ThreadState* t) REQUIRES(poolMutex_) {
            const bool holds = std::atomic_ref<std::uint32_t>(t->at).load(std::memory_order_relaxed) > kBlockHeaderBytes;
            return IdleOrOldLocked(t, now) && (starved || holds);
        },
        /*wait=*/false);
}

void Session::RevokeAllLocked() {
    RevokeBlocks([](ThreadState*) { return true; }, /*wait=*/true);
}

}  // namespace vorlog::trace::session
