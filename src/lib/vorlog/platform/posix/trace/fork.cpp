// The session around a fork. Before it every lock of the session is taken,
// in their order, so that no thread is half way through an update the child
// would inherit (a writer writing its block holds its lane's mutex; the
// helper, parked outside its work, holds no lock of the allocator's or
// anyone's); the parent lets go of them after it. In the child no session
// runs: the staging ring, the trace files and their locks belong to the
// parent's session, and the child lets go of its copies without touching the
// files, and starts as a fresh process would.
#include "vorlog/platform/platform.h"

#include <unistd.h>

#include <new>

#include "vorlog/platform/posix/trace/session.h"
#include "vorlog/platform/posix/trace/sigbus_guard.h"

namespace vorlog::trace::session {

// Held across the fork: taken here, let go in the parent, forgotten in the
// child; the analysis cannot follow a lock through the fork handlers.
void Session::BeforeFork() {
    ctlMutex_.Lock();
    helperGate_.Lock();
    revokeMutex_.Lock();
    for (Lane& l : lanes_) {
        l.mutex.Lock();
        l.queueMutex.Lock();
    }
    ring_.sizeMutex().Lock();
    poolMutex_.Lock();
    lostMutex_.Lock();
}

void Session::AfterForkInParent() {
    lostMutex_.Unlock();
    poolMutex_.Unlock();
    ring_.sizeMutex().Unlock();
    for (std::uint32_t i = kMaxLanes; i-- > 0;) {
        lanes_[i].queueMutex.Unlock();
        lanes_[i].mutex.Unlock();
    }
    revokeMutex_.Unlock();
    helperGate_.Unlock();
    ctlMutex_.Unlock();
}

// The only thread of a fresh child: nothing can race with it, and the locks
// it would take may be held by threads that do not exist here.
void Session::ForgetInChild() {
    helperGate_.ForgetInChild();
    ctlMutex_.ForgetInChild();
    revokeMutex_.ForgetInChild();
    poolMutex_.ForgetInChild();
    lostMutex_.ForgetInChild();
    new (&helperWake_) std::condition_variable;
    new (&revokeDone_) std::condition_variable;
    new (&blockFreed_) std::condition_variable;
    new (&adopted_) std::condition_variable;
    adopting_ = false;
    new (&helper_) std::thread;  // the helper does not run in the child
    stageEvent_ = false;
    rehoming_ = false;
    running_.store(false, std::memory_order_relaxed);
    ring_.ForgetInChild();
    for (Lane& l : lanes_) {
        l.mutex.ForgetInChild();
        l.queueMutex.ForgetInChild();
        l.out.ForgetInChild();
        l.head = l.tail = kNoBlock;
        l.depth = 0;
    }
    GuardForgetInChild();
    // Other threads' states are leaked: their threads do not exist here,
    // and nothing of theirs runs again.
    threads_.clear();
    attached_.store(0, std::memory_order_relaxed);
    freeBits_.clear();
    freeCount_ = 0;
    inUse_ = 0;
    wantReady_ = 0;
    pendingLost_.clear();
    if (ThreadState* t = CurrentThreadState()) {
        // As if the thread had not written yet.
        t->~ThreadState();
        new (t) ThreadState;
        t->tid = static_cast<std::uint32_t>(gettid());
    }
    helperStop_ = false;
    revokeIdleWanted_ = false;
    handle_ = 0;
    ++generation_;
    liveGeneration_.store(generation_, std::memory_order_relaxed);
}

}  // namespace vorlog::trace::session
