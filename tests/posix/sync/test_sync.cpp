// The Windows contract of the POSIX back end's unnamed kernel objects, threads,
// waits and handles, in one process.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "sync_test_util.h"
#include "vorlog/platform/platform.h"

namespace vorlog {
namespace {

using synctest::ElapsedSince;
using synctest::kMarkerError;
using Clock = std::chrono::steady_clock;

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

pid_t ThisThreadTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool BlockedHere(pid_t tid) { return synctest::WaitUntilBlocked(getpid(), tid); }

// Closes a handle at the end of a test.
struct Owned {
    HANDLE h;
    explicit Owned(HANDLE handle) : h(handle) {}
    ~Owned() {
        if (h != nullptr) os::CloseHandle(h);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    operator HANDLE() const { return h; }
};

HANDLE NewEvent(bool manual, bool initial) { return os::CreateEventA(nullptr, manual, initial, nullptr); }

HANDLE NewTimer(bool manual) { return os::CreateWaitableTimerA(nullptr, manual, nullptr); }

BOOL Arm(HANDLE timer, LONGLONG due, LONG periodMs = 0) {
    return os::SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE);
}

constexpr LONGLONG kMs = -10000;  // one millisecond, relative, in 100-ns units

// ---- Events -------------------------------------------------------------------

struct EventCase {
    bool manual;
    bool initial;
    DWORD firstWait;   // WaitForSingleObject(h, 0) just after creation
    DWORD secondWait;  // and once more
};

class EventStateTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStateTest, CreationStateAndWhatAWaitConsumes) {
    const EventCase& c = GetParam();
    os::SetLastError(kMarkerError);
    Owned ev(NewEvent(c.manual, c.initial));
    ASSERT_NE(ev.h, nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), c.firstWait);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), c.secondWait);

    // Set: an auto-reset event serves exactly one wait, a manual one every wait.
    ASSERT_TRUE(os::SetEvent(ev));
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

    ASSERT_TRUE(os::SetEvent(ev));
    ASSERT_TRUE(os::ResetEvent(ev));
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventStateTest,
                         ::testing::Values(EventCase{false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           EventCase{true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{true, true, WAIT_OBJECT_0, WAIT_OBJECT_0}));

// N threads block on one event; returns how many have been released so far.
class Waiters {
public:
    Waiters(HANDLE h, int n) {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this, h, i] {
                tids_[i] = ThisThreadTid();
                ready_.fetch_add(1, std::memory_order_release);
                if (os::WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) {
                    done_[i].store(true, std::memory_order_release);
                    released_.fetch_add(1);
                }
            });
        }
    }
    ~Waiters() {
        for (auto& t : threads_) t.join();
    }
    // True once every thread that has not been released is blocked in its
    // wait, and exactly `released` threads have been.
    bool OthersBlocked(int released) {
        while (ready_.load(std::memory_order_acquire) < static_cast<int>(threads_.size())) std::this_thread::yield();
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            if (!BlockedOrReleased(i)) return false;
        }
        int done = 0;
        for (const std::atomic<bool>& d : done_) done += d.load(std::memory_order_acquire);
        return done == released;
    }
    int released() const { return released_.load(); }
    void WaitForReleased(int n) {
        const auto start = Clock::now();
        while (released_.load() < n && ElapsedSince(start).count() < synctest::kReplyTimeoutMs)
            std::this_thread::yield();
    }

private:
    // A released thread exits and leaves no wait to probe: it is told apart
    // by its flag rather than by a probe that would only time out.
    bool BlockedOrReleased(std::size_t i) {
        const auto start = Clock::now();
        while (ElapsedSince(start).count() < synctest::kReplyTimeoutMs) {
            if (done_[i].load(std::memory_order_acquire)) return true;
            if (synctest::WaitUntilBlocked(getpid(), tids_[i], 1)) return true;
        }
        return false;
    }

    std::vector<std::thread> threads_;
    pid_t tids_[16] = {};
    std::atomic<bool> done_[16] = {};
    std::atomic<int> ready_{0};
    std::atomic<int> released_{0};
};

TEST(EventWaiters, ManualResetSetReleasesEveryBlockedThread) {
    Owned ev(NewEvent(true, false));
    Waiters waiters(ev, 4);
    ASSERT_TRUE(waiters.OthersBlocked(0));
    ASSERT_TRUE(os::SetEvent(ev));
    waiters.WaitForReleased(4);
    EXPECT_EQ(waiters.released(), 4);
}

TEST(EventWaiters, AutoResetSetReleasesExactlyOneBlockedThread) {
    constexpr int kThreads = 4;
    Owned ev(NewEvent(false, false));
    Waiters waiters(ev, kThreads);
    ASSERT_TRUE(waiters.OthersBlocked(0));
    for (int set = 1; set <= kThreads; ++set) {
        ASSERT_TRUE(os::SetEvent(ev));
        waiters.WaitForReleased(set);
        // Every other thread is back asleep, and no second one got through.
        ASSERT_TRUE(waiters.OthersBlocked(set)) << "after set " << set;
        EXPECT_EQ(waiters.released(), set);
    }
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

// ---- Bad handles, for every operation -------------------------------------------------

struct BadHandleCase {
    const char* label;
    HANDLE (*make)();  // the handle to pass; closes whatever it created
};

HANDLE ClosedEvent() {
    HANDLE h = NewEvent(true, true);
    os::CloseHandle(h);
    return h;
}

const BadHandleCase kBadHandles[] = {
    {"null", [] { return HANDLE{nullptr}; }},
    {"INVALID_HANDLE_VALUE", [] { return INVALID_HANDLE_VALUE; }},
    {"closed", ClosedEvent},
    {"never issued", [] { return synctest::ToHandle(0x7654321); }},
};

class BadHandleTest : public ::testing::TestWithParam<BadHandleCase> {};

TEST_P(BadHandleTest, EveryOperationFailsWithInvalidHandle) {
    HANDLE bad = GetParam().make();
    Owned good(NewEvent(true, true));
    auto expectInvalid = [](const char* op) {
        EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE) << op;
        os::SetLastError(kMarkerError);
    };
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::SetEvent(bad));
    expectInvalid("SetEvent");
    EXPECT_FALSE(os::ResetEvent(bad));
    expectInvalid("ResetEvent");
    const LONGLONG due = kMs;
    EXPECT_FALSE(os::SetWaitableTimer(bad, &due, 0, nullptr, nullptr, FALSE));
    expectInvalid("SetWaitableTimer");
    if (bad != INVALID_HANDLE_VALUE) {  // the pseudo-handle of the process: closing it succeeds
        EXPECT_FALSE(os::CloseHandle(bad));
        expectInvalid("CloseHandle");
    }
    HANDLE dup = synctest::ToHandle(0x1234);
    if (bad != INVALID_HANDLE_VALUE) {
        EXPECT_FALSE(os::DuplicateHandle(kCurrentProcess, bad, kCurrentProcess, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
        expectInvalid("DuplicateHandle");
        EXPECT_EQ(dup, synctest::ToHandle(0x1234));
    }
    // A wait fails at once, even when another handle is signalled.
    EXPECT_EQ(os::WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
    expectInvalid("WaitForSingleObject");
    HANDLE both[] = {good, bad};
    EXPECT_EQ(os::WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_FAILED);
    expectInvalid("WaitForMultipleObjects");
}

INSTANTIATE_TEST_SUITE_P(Handles, BadHandleTest, ::testing::ValuesIn(kBadHandles),
                         [](const auto& info) {
                             std::string s = info.param.label;
                             for (char& c : s) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return s;
                         });

TEST(KindMismatch, OperationsOfAnotherKindFailWithInvalidHandle) {
    Owned ev(NewEvent(false, false));
    Owned timer(NewTimer(false));
    const LONGLONG due = kMs;
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::SetEvent(timer));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::ResetEvent(timer));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::SetWaitableTimer(ev, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    // The event was not signalled by the refused call.
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

// ---- WaitForMultipleObjects -----------------------------------------------------------

TEST(WaitForMultiple, RefusedParameters) {
    Owned ev(NewEvent(true, true));
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = ev;
    struct Case {
        const char* label;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
    } cases[] = {
        {"no handles", 0, many, FALSE},
        {"more than 64", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE},
        {"null array", 1, nullptr, FALSE},
        {"wait for all", 2, many, TRUE},
    };
    for (const Case& c : cases) {
        os::SetLastError(kMarkerError);
        EXPECT_EQ(os::WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.label;
        EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER) << c.label;
    }
    // 64 handles, even the same one repeated, are fine.
    EXPECT_EQ(os::WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitForMultiple, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    Owned a(NewEvent(false, true)), b(NewEvent(false, true)), c(NewEvent(false, true));
    HANDLE hs[] = {a, b, c};
    EXPECT_EQ(os::WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 0);
    EXPECT_EQ(os::WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(os::WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(os::WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);

    // A set manual-reset event ahead of an auto-reset one keeps winning and
    // leaves the auto-reset one signalled.
    Owned manual(NewEvent(true, true)), autoReset(NewEvent(false, true));
    HANDLE mixed[] = {manual, autoReset};
    EXPECT_EQ(os::WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
}

TEST(WaitForMultiple, SetOfALaterHandleWakesABlockedWait) {
    Owned a(NewEvent(false, false)), b(NewEvent(false, false)), timer(NewTimer(false));
    ASSERT_TRUE(Arm(timer, -36000000000LL));  // an hour away
    std::atomic<pid_t> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        tid = ThisThreadTid();
        HANDLE hs[] = {a, timer, b};
        result = os::WaitForMultipleObjects(3, hs, FALSE, INFINITE);
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedHere(tid));
    ASSERT_TRUE(os::SetEvent(b));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 2);
}

TEST(WaitForMultiple, TimeoutNeverReturnsEarly) {
    Owned a(NewEvent(false, false)), b(NewEvent(true, false));
    HANDLE hs[] = {a, b};
    for (DWORD ms : {1u, 20u, 60u}) {
        const auto start = Clock::now();
        EXPECT_EQ(os::WaitForMultipleObjects(2, hs, FALSE, ms), WAIT_TIMEOUT);
        EXPECT_GE(ElapsedSince(start).count(), ms);
        const auto single = Clock::now();
        EXPECT_EQ(os::WaitForSingleObject(a, ms), WAIT_TIMEOUT);
        EXPECT_GE(ElapsedSince(single).count(), ms);
    }
}

TEST(WaitForMultiple, ClosingAHandleDuringTheWaitLeavesTheWaitIntact) {
    HANDLE ev = NewEvent(false, false);
    HANDLE dup = nullptr;
    ASSERT_TRUE(os::DuplicateHandle(kCurrentProcess, ev, kCurrentProcess, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    Owned keep(dup);
    std::atomic<pid_t> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        tid = ThisThreadTid();
        result = os::WaitForSingleObject(ev, INFINITE);
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedHere(tid));
    ASSERT_TRUE(os::CloseHandle(ev));
    ASSERT_TRUE(os::SetEvent(dup));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

// ---- Waitable timers ----------------------------------------------------------------

struct TimerCase {
    const char* label;
    bool manual;
    LONG periodMs;
    DWORD afterFirstExpiry;  // WaitForSingleObject(h, 0) right after the first wait returned
};

class TimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerTest, FirstExpiryComesAtTheDueTimeAndNotBefore) {
    const TimerCase& c = GetParam();
    os::SetLastError(kMarkerError);
    Owned timer(NewTimer(c.manual));
    ASSERT_NE(timer.h, nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // not armed yet

    const auto start = Clock::now();
    ASSERT_TRUE(Arm(timer, 30 * kMs, c.periodMs));
    EXPECT_EQ(os::WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    EXPECT_EQ(os::WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(ElapsedSince(start).count(), 30);
    EXPECT_EQ(os::WaitForSingleObject(timer, 0), c.afterFirstExpiry);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerTest,
                         ::testing::Values(TimerCase{"auto_one_shot", false, 0, WAIT_TIMEOUT},
                                           TimerCase{"auto_periodic", false, 60000, WAIT_TIMEOUT},
                                           TimerCase{"manual_one_shot", true, 0, WAIT_OBJECT_0},
                                           TimerCase{"manual_periodic", true, 60000, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Timer, PeriodicAutoResetTimerExpiresOncePerPeriod) {
    Owned timer(NewTimer(false));
    const auto start = Clock::now();
    ASSERT_TRUE(Arm(timer, 10 * kMs, 40));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(os::WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0) << i;
    EXPECT_GE(ElapsedSince(start).count(), 10 + 2 * 40);
}

TEST(Timer, MissedPeriodsLeaveOneSignalAndTheScheduleGoesOn) {
    // The two looks must fall within one period for the second to find the
    // signal gone; a loaded machine can stall the thread across an expiry,
    // and then the round says nothing, so another is run.
    constexpr std::int64_t kPeriodMs = 500;
    auto periodOf = [](Clock::duration sinceArm) {
        return (std::chrono::duration_cast<std::chrono::milliseconds>(sinceArm).count() - 1) / kPeriodMs;
    };
    for (int round = 0; round < 5; ++round) {
        Owned timer(NewTimer(false));
        const auto armFrom = Clock::now();
        ASSERT_TRUE(Arm(timer, kMs, kPeriodMs));
        const auto armBy = Clock::now();
        os::Sleep(1100);  // two expiries pass without a waiter
        const auto lookFrom = Clock::now();
        const DWORD first = os::WaitForSingleObject(timer, 0);
        const DWORD second = os::WaitForSingleObject(timer, 0);
        const auto lookBy = Clock::now();
        if (periodOf(lookFrom - armBy) != periodOf(lookBy - armFrom)) continue;
        EXPECT_EQ(first, WAIT_OBJECT_0);
        EXPECT_EQ(second, WAIT_TIMEOUT);
        EXPECT_EQ(os::WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
        return;
    }
    FAIL() << "every round's looks straddled an expiry";
}

TEST(Timer, AbsoluteDueTimes) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const LONGLONG nowFileTime = 116444736000000000LL + now.tv_sec * 10000000LL + now.tv_nsec / 100;

    Owned past(NewTimer(false));
    LONGLONG due = nowFileTime - 10000000LL;
    ASSERT_TRUE(os::SetWaitableTimer(past, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(os::WaitForSingleObject(past, 0), WAIT_OBJECT_0);

    Owned future(NewTimer(false));
    const auto start = Clock::now();
    due = nowFileTime + 50 * 10000LL;
    ASSERT_TRUE(os::SetWaitableTimer(future, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(os::WaitForSingleObject(future, 0), WAIT_TIMEOUT);
    EXPECT_EQ(os::WaitForSingleObject(future, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(ElapsedSince(start).count(), 49);  // the wall clock was read just before `start`
}

TEST(Timer, RearmingMovesABlockedWaitAndCancelsAPendingSignal) {
    Owned timer(NewTimer(true));
    ASSERT_TRUE(Arm(timer, -36000000000LL));
    std::atomic<pid_t> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        tid = ThisThreadTid();
        result = os::WaitForSingleObject(timer, INFINITE);
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedHere(tid));
    ASSERT_TRUE(Arm(timer, kMs));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);

    // Signalled (manual reset), then set again for later: no longer signalled.
    ASSERT_EQ(os::WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(Arm(timer, -36000000000LL));
    EXPECT_EQ(os::WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

int CompletionRoutine() { return 0; }

TEST(Timer, SetWaitableTimerArguments) {
    Owned timer(NewTimer(false));
    const LONGLONG due = kMs;
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(
        os::SetWaitableTimer(timer, &due, 0, reinterpret_cast<void*>(&CompletionRoutine), nullptr, FALSE));
    EXPECT_EQ(os::GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(os::WaitForSingleObject(timer, 20), WAIT_TIMEOUT);  // none of these armed it

    // Resume is not supported either, but as on Windows the timer is set and
    // the last error tells.
    os::SetLastError(kMarkerError);
    EXPECT_TRUE(os::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, TRUE));
    EXPECT_EQ(os::GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(os::WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
}

// ---- Threads ------------------------------------------------------------------------

struct ThreadArgs {
    HANDLE go;        // the routine waits for it
    HANDLE done;      // and sets it at its very end
    std::atomic<DWORD> tid{0};
};

DWORD VL_WINAPI BlockingRoutine(void* p) {
    auto* args = static_cast<ThreadArgs*>(p);
    args->tid = os::GetCurrentThreadId();
    os::WaitForSingleObject(args->go, INFINITE);
    os::SetEvent(args->done);
    return 7;
}

TEST(Threads, HandleIsSignalledOnlyOnceTheRoutineHasReturned) {
    Owned go(NewEvent(true, false)), done(NewEvent(true, false));
    ThreadArgs args{go, done};
    DWORD tid = 0;
    os::SetLastError(kMarkerError);
    Owned thread(os::CreateThread(nullptr, 0, BlockingRoutine, &args, 0, &tid));
    ASSERT_NE(thread.h, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(os::WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(os::SetEvent(go));
    EXPECT_EQ(os::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(args.tid.load(), tid);  // the id reported is the thread's own
}

TEST(Threads, HandleMayBeClosedWhileTheThreadRuns) {
    Owned go(NewEvent(true, false)), done(NewEvent(true, false));
    ThreadArgs args{go, done};
    HANDLE thread = os::CreateThread(nullptr, 64 * 1024, BlockingRoutine, &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(os::CloseHandle(thread));
    ASSERT_TRUE(os::SetEvent(go));
    EXPECT_EQ(os::WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(thread, 0), WAIT_FAILED);
}

TEST(Threads, ThreadAndEventInOneWait) {
    Owned go(NewEvent(true, false)), done(NewEvent(true, false)), never(NewEvent(false, false));
    ThreadArgs args{go, done};
    Owned thread(os::CreateThread(nullptr, 0, BlockingRoutine, &args, 0, nullptr));
    ASSERT_NE(thread.h, nullptr);
    HANDLE hs[] = {never, thread};
    EXPECT_EQ(os::WaitForMultipleObjects(2, hs, FALSE, 10), WAIT_TIMEOUT);
    ASSERT_TRUE(os::SetEvent(go));
    EXPECT_EQ(os::WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
}

TEST(Threads, RefusedArguments) {
    int dummy = 0;
    os::SetLastError(kMarkerError);
    EXPECT_EQ(os::CreateThread(nullptr, 0, nullptr, &dummy, 0, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    constexpr DWORD kCreateSuspended = 0x4;
    os::SetLastError(kMarkerError);
    EXPECT_EQ(os::CreateThread(nullptr, 0, BlockingRoutine, &dummy, kCreateSuspended, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_NOT_SUPPORTED);
}

// ---- Handles --------------------------------------------------------------------------

TEST(Handles, ValuesAreNeverReusedSoonAndClosedOnesStayInvalid) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 2000; ++i) {
        HANDLE h = NewEvent(false, false);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(seen.insert(h).second) << "handle value reused after " << i << " handles";
        ASSERT_TRUE(os::CloseHandle(h));
    }
    for (HANDLE h : seen) ASSERT_EQ(os::WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST(Handles, CloseHandleOfThePseudoHandleAndTwice) {
    EXPECT_EQ(os::GetCurrentProcess(), kCurrentProcess);
    EXPECT_TRUE(os::CloseHandle(os::GetCurrentProcess()));
    HANDLE ev = NewEvent(false, false);
    EXPECT_TRUE(os::CloseHandle(ev));
    os::SetLastError(kMarkerError);
    EXPECT_FALSE(os::CloseHandle(ev));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, DuplicateSharesTheObjectAndOutlivesTheOriginal) {
    HANDLE ev = NewEvent(false, false);
    HANDLE dup = nullptr;
    ASSERT_TRUE(os::DuplicateHandle(os::GetCurrentProcess(), ev, os::GetCurrentProcess(), &dup, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
    Owned keep(dup);
    EXPECT_NE(dup, ev);
    ASSERT_TRUE(os::SetEvent(ev));
    EXPECT_EQ(os::WaitForSingleObject(dup, 0), WAIT_OBJECT_0);  // one object: consumed via the duplicate
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(os::CloseHandle(ev));
    ASSERT_TRUE(os::SetEvent(dup));
    EXPECT_EQ(os::WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
}

TEST(Handles, DuplicateWithCloseSource) {
    HANDLE ev = NewEvent(true, true);
    HANDLE dup = nullptr;
    ASSERT_TRUE(os::DuplicateHandle(kCurrentProcess, ev, kCurrentProcess, &dup, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    Owned keep(dup);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_FAILED);
    EXPECT_EQ(os::WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

    // Without a target, DUPLICATE_CLOSE_SOURCE just closes the source.
    HANDLE other = NewEvent(true, true);
    EXPECT_TRUE(os::DuplicateHandle(kCurrentProcess, other, kCurrentProcess, nullptr, 0, FALSE,
                                    DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(os::WaitForSingleObject(other, 0), WAIT_FAILED);
}

TEST(Handles, DuplicateRefusals) {
    Owned ev(NewEvent(true, true));
    struct Case {
        const char* label;
        HANDLE sourceProcess;
        HANDLE source;
        HANDLE targetProcess;
        DWORD options;
        DWORD error;
    } cases[] = {
        {"source process not this one", ev, ev, kCurrentProcess, DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
        {"target process not this one", kCurrentProcess, ev, ev, DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
        {"unknown option", kCurrentProcess, ev, kCurrentProcess, 0x100, ERROR_INVALID_PARAMETER},
        {"the process pseudo-handle", kCurrentProcess, kCurrentProcess, kCurrentProcess, DUPLICATE_SAME_ACCESS,
         ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        HANDLE out = synctest::ToHandle(0x1234);
        os::SetLastError(kMarkerError);
        EXPECT_FALSE(os::DuplicateHandle(c.sourceProcess, c.source, c.targetProcess, &out, 0, FALSE,
                                         c.options | DUPLICATE_CLOSE_SOURCE))
            << c.label;
        EXPECT_EQ(os::GetLastError(), c.error) << c.label;
        EXPECT_EQ(out, synctest::ToHandle(0x1234)) << c.label;
        // A refused call did not close the source.
        EXPECT_EQ(os::WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << c.label;
    }
}

// ---- Sleep ------------------------------------------------------------------------------

TEST(Sleep, NeverReturnsEarly) {
    for (DWORD ms : {0u, 1u, 25u}) {
        const auto start = Clock::now();
        os::Sleep(ms);
        EXPECT_GE(ElapsedSince(start).count(), ms);
    }
}

}  // namespace
}  // namespace vorlog
