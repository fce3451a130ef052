// The session's own thread. It never carries the writers' bytes (each writer
// writes its own blocks); it adopts what a killed host left in this
// directory, takes the blocks of idle threads so that they reach the files
// and their indices go back to the pool, writes the lost-events records that
// wait, and keeps the ring's size: block indices made ready ahead of the
// writers that ask, and given back once the load is gone.
#include "vorlog/platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/trace/recovery.h"
#include "vorlog/platform/posix/trace/session.h"
#include "vorlog/platform/posix/trace/sigbus_guard.h"

namespace vorlog::trace::session {
namespace {

constexpr auto kHelperTick = std::chrono::milliseconds(50);
// Block indices made ready beyond what writers asked for, so that the next
// ones do not wait.
constexpr std::uint32_t kReadyAhead = 8;
constexpr std::uint32_t kReadyStep = 64;
// Threads that have not written yet wait for indices given back while they
// come (once one has come within this long); the ring grows only for the
// threads already writing, and for new ones once nothing comes back.
constexpr std::uint64_t kFlowNs = 2'000'000;
// How long the ring stays above its resting size after the load that needed it.
constexpr std::uint64_t kShrinkAfterNs = 1'000'000'000;

}  // namespace

std::atomic<std::uint32_t> g_idleSealMs{100};

void Session::HelperMain() {
    helperTid_.store(static_cast<std::uint64_t>(gettid()), std::memory_order_relaxed);
    {
        // A staging file left by a killed host of this directory.
        MutexLock gate(helperGate_);
        RecoverStagesBeside(settings_.filePattern, ring_.path(), &adoptCancel_);
        MutexLock pool(poolMutex_);
        adopting_ = false;
        adopted_.notify_all();
    }
    std::uint64_t lastScan = MonotonicNs();
    while (true) {
        bool stopping = false, revokeWanted = false;
        {
            MutexLock pool(poolMutex_);
            const auto tick = std::chrono::steady_clock::now() + kHelperTick;
            // While indices flow back, only writers already writing make
            // the ring grow; new threads' waits are looked at again soon.
            const auto flowEnds = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kFlowNs);
            while (!helperStop_ && !revokeIdleWanted_ && !stageEvent_ && !noticeWanted_ &&
                   (wantReady_ <= ring_.ready() ||
                    (UnservedStarted() == 0 && inUse_ >= minInFlight_ && MonotonicNs() - flowSeenAt_ < kFlowNs))) {
                if (!pool.WaitUntil(helperWake_, wantReady_ > ring_.ready() ? std::min(tick, flowEnds) : tick)) break;
            }
            stopping = helperStop_;
            revokeWanted = revokeIdleWanted_;
            revokeIdleWanted_ = false;
            stageEvent_ = false;
            noticeWanted_ = false;
        }
        // Files begun by writers, the last ones at the stop too.
        NoticeFilesBegun();
        if (stopping) break;
        MutexLock gate(helperGate_);
        // At every turn; a writer that found the file harmed wakes it early.
        if (ring_.Harmed()) {
            Rehome();
        } else if (stageHarmed_.load(std::memory_order_acquire)) {
            // Nothing to move after all (a cut seen after the move, say).
            stageHarmed_.store(false, std::memory_order_release);
            MutexLock pool(poolMutex_);
            blockFreed_.notify_all();
            firstBlockFreed_.notify_all();
        }
        RefineEventClock();
        ResizeRing();
        // Blocks left queued by a writer that had written its share.
        for (std::uint32_t i = 0; i < laneCount_; ++i) {
            bool kept = false;
            DrainLane(i, ~std::size_t{0}, kNoBlock, &kept);
        }
        WritePendingLost();
        const std::uint64_t now = MonotonicNs();
        const std::uint32_t idleMs = g_idleSealMs.load(std::memory_order_relaxed);
        if (idleMs != 0 && (revokeWanted || now - lastScan >= idleMs * 1000000ull)) {
            lastScan = now;
            RevokeIdle(now, revokeWanted);
        }
    }
}

void Session::Rehome() {
    {
        MutexLock pool(poolMutex_);
        rehoming_ = true;
    }
    {
        MutexLock revoke(revokeMutex_);
        RevokeAllLocked();
        DrainAllLanes();
    }
    WritePendingLost();
    bool empty = false;
    {
        MutexLock pool(poolMutex_);
        empty = inUse_ == 0;
    }
    if (empty) {
        // No thread holds a block and none takes one (rehoming_), and only
        // this thread changes the ring's size: the ring is this thread's
        // until rehoming_ is cleared. Close and Open take the ring's size
        // mutex themselves.
        const bool ours = ring_.NameIsOurs();
        std::string path = ring_.path();
        ring_.Close(/*removeFile=*/ours);
        // The old file: ours to remove when its name still leads to it;
        // another's (or none) otherwise, and the new one takes another name.
        if (!ours && access(path.c_str(), F_OK) == 0) {
            const std::string base = path.substr(0, path.size() - std::strlen(kStageSuffix));
            path = base + "-" + std::to_string(getpid()) + "-" + std::to_string(MonotonicNs()) + kStageSuffix;
        }
        const bool opened = ring_.Open(path, stageHeader_, slotBytes_, restingSlots_, settings_.maximumBuffers,
                                       posix::FileSizeLimit()) == ERROR_SUCCESS;
        MutexLock pool(poolMutex_);
        std::fill(freeBits_.begin(), freeBits_.end(), 0);
        freeCount_ = 0;
        if (opened) {
            for (std::uint32_t i = 0; i < ring_.ready(); ++i) freeBits_[i / 64] |= std::uint64_t{1} << (i % 64);
            freeCount_ = ring_.ready();
        }
        wantReady_ = 0;
        freedBatches_.fetch_add(1, std::memory_order_release);
    }
    MutexLock pool(poolMutex_);
    rehoming_ = false;
    stageHarmed_.store(false, std::memory_order_release);
    blockFreed_.notify_all();
    firstBlockFreed_.notify_all();
}

// Grows the ready part of the ring to what writers asked for (and a little
// ahead); shrinks it back to the resting size once the indices above it
// have been free a while.
void Session::ResizeRing() {
    MutexLock size(ring_.sizeMutex());
    std::uint32_t want = 0, downTo = 0;
    const std::uint32_t have = ring_.ready();
    const bool flow = IndicesFlow(MonotonicNs());
    {
        MutexLock pool(poolMutex_);
        if (wantReady_ > have) {
            // For the writers that wait and that no free index covers.
            const std::uint32_t started = UnservedStarted(), first = UnservedFirst();
            // At its most the ring can only be given back to.
            if ((started == 0 && first == 0) || have >= ring_.maxSlots()) wantReady_ = 0;
            const std::uint32_t unserved = started + (flow && inUse_ >= minInFlight_ ? 0 : first);
            want = unserved == 0 ? have : std::min(ring_.maxSlots(), have + unserved + kReadyAhead);
        } else if (have > restingSlots_ && inUse_ <= restingSlots_ && MonotonicNs() - highSince_ >= kShrinkAfterNs) {
            // Down to the highest index in use, and never below the resting size.
            downTo = have;
            while (downTo > restingSlots_) {
                const std::uint32_t i = downTo - 1;
                if ((freeBits_[i / 64] & (std::uint64_t{1} << (i % 64))) == 0) break;
                --downTo;
            }
            for (std::uint32_t i = downTo; i < have; ++i) freeBits_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
            freeCount_ -= have - downTo;
        }
    }
    if (downTo != 0 && downTo < have) {
        ring_.Release(downTo);
        return;
    }
    if (want <= have) return;
    GuardRenew();  // the ring changes: the guard goes in front of a handler the host put in since
    // In steps, each handed out at once: the first writers that wait go on
    // while the rest is made ready.
    std::uint32_t ready = have;
    while (ready < want) {
        const std::uint32_t step = std::min(want, ready + kReadyStep);
        const std::uint32_t now = ring_.MakeReady(step);
        MutexLock pool(poolMutex_);
        for (std::uint32_t i = ready; i < now; ++i) freeBits_[i / 64] |= std::uint64_t{1} << (i % 64);
        freeCount_ += now - ready;
        if (now > ready) {
            freedBatches_.fetch_add(1, std::memory_order_release);
            // As many waiters as there are new indices, those already
            // writing first.
            std::uint32_t left = now - ready;
            if (left >= indexWaiters_) {
                blockFreed_.notify_all();
                left -= indexWaiters_;
                if (left >= firstWaiters_) {
                    firstBlockFreed_.notify_all();
                } else {
                    for (; left != 0; --left) firstBlockFreed_.notify_one();
                }
            } else {
                for (; left != 0; --left) blockFreed_.notify_one();
            }
        }
        if (now < step) {
            // No more can be had (a full disk, the file-size limit): the
            // writers that asked count their events lost.
            wantReady_ = 0;
            break;
        }
        ready = now;
        // Writers that were waiting may have had indices freed meanwhile:
        // the ring grows only for those still without one. New threads
        // held back keep the helper looking.
        const std::uint32_t started = UnservedStarted(), first = UnservedFirst();
        want = std::min(want, ready + started + (flow && inUse_ >= minInFlight_ ? 0 : first));
        if (started == 0 && first == 0) wantReady_ = 0;
    }
}

std::uint32_t Session::UnservedStarted() const {
    return indexWaiters_ > freeCount_ ? indexWaiters_ - freeCount_ : 0;
}

std::uint32_t Session::UnservedFirst() const {
    const std::uint32_t left = freeCount_ > indexWaiters_ ? freeCount_ - indexWaiters_ : 0;
    return firstWaiters_ > left ? firstWaiters_ - left : 0;
}

bool Session::IndicesFlow(std::uint64_t now) {
    const std::uint64_t freed = freedBatches_.load(std::memory_order_acquire);
    if (freed != flowSeen_) {
        flowSeen_ = freed;
        flowSeenAt_ = now;
    }
    return now - flowSeenAt_ < kFlowNs;
}

void Session::NoteStageHarm() {
    stageHarmed_.store(true, std::memory_order_release);
    MutexLock pool(poolMutex_);
    stageEvent_ = true;
    helperWake_.notify_one();
}

}  // namespace vorlog::trace::session
