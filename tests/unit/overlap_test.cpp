// Exports called on several host threads at once: a flush beside starts and
// stops sees either no properties block or a whole one; no export waits
// behind a stop that waits for its listeners, and a start or stop that
// overlaps another is refused at once, also when the two meet head on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "fake_platform.h"
#include "listener_test_support.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/session.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using testing::EntryRecorder;
using testing::ExpectNothingHeld;
using testing::ListenerFixture;
using testing::MessagesOf;
using testing::ThreadOf;
using testing::WaitForLine;
using ::testing::ElementsAre;

using testing::kFlushEvent;
constexpr const char* kStartRefused = "@HvnVorlogStart|A start or stop is under way on another thread";
constexpr const char* kStopRefused = "@HvnVorlogStop|A start or stop is under way on another thread";

class OverlapTest : public ListenerFixture {};

// The start fills the block before anyone can see it and the teardown takes
// it away before freeing it, so a flush in between never hands the trace
// facility a block with unfilled sizes and offsets (the fake fills fresh
// blocks with garbage and counts a block whose stated size is not its own).
TEST_F(OverlapTest, FlushBesideStartStopCyclesSeesNoBlockOrAWholeOne) {
    constexpr int kCycles = 200;
    // Thousands of flushes: no call log, and the lines are dropped as they come.
    fake::SetCallLogEnabled(false);
    std::atomic<bool> cycling{true};
    std::atomic<int> flushes{0};
    std::set<std::uint32_t> statuses;
    std::thread flusher([&] {
        while (cycling.load(std::memory_order_acquire)) {
            statuses.insert(static_cast<std::uint32_t>(HvnVorlogFlush()));
            if (flushes.fetch_add(1) % 256 == 0) fake::ClearDebugLines();
        }
    });
    int started = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        started += HvnVorlogStart() == S_OK;
        EXPECT_EQ(HvnVorlogStop(), S_OK);
    }
    cycling.store(false, std::memory_order_release);
    flusher.join();

    EXPECT_EQ(started, kCycles);
    EXPECT_GT(flushes.load(), 0);
    // The fake answers every flush, with or without a session, with success.
    EXPECT_EQ(statuses, std::set<std::uint32_t>{0u});
    EXPECT_EQ(fake::BadPropertiesBlockCount(), 0);
    EXPECT_EQ(fake::BadFreeCount(), 0);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(fake::OutstandingBlocks(), 0u);
}

// The stop waits for a flush listener that is still in its pause after a
// flush; meanwhile the host's other exports run at once: an enable and a
// flush with their usual lines, a start and a second stop refused with theirs.
TEST_F(OverlapTest, ExportsDuringAStopThatWaitsForASlowListenerReturnAtOnce) {
    EntryRecorder listenerWaits("WaitForMultipleObjects");
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    ASSERT_TRUE(WaitForLine("@LogFlushListener|Started"));
    const DWORD flushListener = ThreadOf("@LogFlushListener|Started");
    ASSERT_TRUE(listenerWaits.WaitCount(flushListener, 1));
    fake::HoldSleeps();
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    ASSERT_TRUE(fake::WaitForSleeper());

    EntryRecorder threadWaits("WaitForSingleObject");
    std::atomic<DWORD> stopper{0};
    std::atomic<int32_t> stopResult{-1};
    std::thread stop([&] {
        stopper.store(fake::ThreadIdOfCaller());
        stopResult.store(HvnVorlogStop());
    });
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            fake::ReleaseSleeps();
            if (t.joinable()) t.join();
        }
    } joiner{stop};
    // Its second thread wait is the one for the flush listener, which stays
    // in its pause until the sleeps are released.
    while (stopper.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(threadWaits.WaitCount(stopper.load(), 2));
    fake::ClearDebugLines();
    fake::ClearCallLog();

    const VorlogGuid provider = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(HvnVorlogEnableProvider(provider), S_OK);
    EXPECT_EQ(HvnVorlogFlush(), S_OK);
    EXPECT_EQ(HvnVorlogStart(), testing::kBusy);
    EXPECT_EQ(HvnVorlogStop(), testing::kBusy);

    EXPECT_THAT(MessagesOf(HostThread()),
                ElementsAre("@HvnVorlogEnableProvider|Provider=00000001-0002-0003-0405060708090a0b",
                            "@HvnVorlogEnableProvider|Returned", "@HvnVorlogFlush|Returned", kStartRefused,
                            kStopRefused));
    EXPECT_EQ(testing::FindLine("@HvnVorlogEnableProvider|Returned")->status, 0u);
    EXPECT_EQ(testing::FindLine(kStartRefused)->status, static_cast<std::uint32_t>(testing::kBusy));
    EXPECT_EQ(testing::FindLine(kStopRefused)->status, static_cast<std::uint32_t>(testing::kBusy));
    // The stop had already ended the session: the enable went out with the
    // handle 0. The refused calls created nothing.
    std::vector<fake::Call> enables = fake::CallsTo("EnableTraceEx2");
    ASSERT_EQ(enables.size(), 1u);
    EXPECT_EQ(enables[0].args[0], "0x0");
    EXPECT_EQ(fake::CountCalls("CreateEventA") + fake::CountCalls("CreateThread") + fake::CountCalls("StartTraceA"), 0u);
    // All of it while the stop still waited for the listener.
    EXPECT_EQ(testing::CountLines("@StopLogListenersAndFreeMemory|Ended"), 0u);
    EXPECT_EQ(stopResult.load(), -1);

    fake::ReleaseSleeps();
    stop.join();
    EXPECT_EQ(stopResult.load(), S_OK);
    EXPECT_EQ(fake::CountMessagesStartingWith("@StopLogListenersAndFreeMemory|On WaitForSingleObject"), 0u);
    ExpectNothingHeld();

    // Once the stop is over, a start runs whole again.
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

// Two host threads released together call `call`, round after round. The
// first of them to reach `holdOp` inside the sequence stays there until the
// other has its answer, so the two calls always overlap; which thread gets in
// is the scheduler's choice. A claim that is checked and then set lets both
// in when their calls meet between the check and the set: both then reach
// `holdOp`, and neither is held.
struct RaceResult {
    std::array<HRESULT, 2> result{};
    std::array<DWORD, 2> thread{};
};

RaceResult RaceTwo(const char* holdOp, HRESULT (*call)()) {
    RaceResult r;
    std::atomic<int> ready{0}, inside{0}, answered{0};
    std::atomic<DWORD> racers[2] = {0, 0};
    fake::SetHook(holdOp, [&] {
        const DWORD me = fake::ThreadIdOfCaller();
        if (me != racers[0].load() && me != racers[1].load()) return;
        if (inside.fetch_add(1) != 0) return;
        // Bounded: a loser blocked behind the winner must not hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (answered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    auto racer = [&](int i) {
        racers[i].store(fake::ThreadIdOfCaller());
        r.thread[i] = racers[i].load();
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        r.result[i] = call();
        answered.fetch_add(1);
    };
    std::thread a(racer, 0), b(racer, 1);
    a.join();
    b.join();
    fake::ClearHook(holdOp);
    return r;
}

constexpr int kRaceRounds = 300;

// Of two starts at the same moment exactly one starts the session; the other
// is refused with ERROR_BUSY and its own line, and starts nothing.
TEST_F(OverlapTest, OfTwoStartsAtTheSameMomentExactlyOneRuns) {
    fake::SetCallLogEnabled(false);
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fake::ClearDebugLines();
        const int startsBefore = fake::CallCount("StartTraceA");
        const RaceResult r = RaceTwo("CreateEventA", [] { return static_cast<HRESULT>(HvnVorlogStart()); });
        const int winner = r.result[0] == S_OK ? 0 : 1;
        ASSERT_EQ(r.result[winner], S_OK);
        ASSERT_EQ(r.result[1 - winner], testing::kBusy);
        ASSERT_EQ(fake::CallCount("StartTraceA") - startsBefore, 1);
        ASSERT_THAT(MessagesOf(r.thread[1 - winner]), ElementsAre(kStartRefused));
        ASSERT_THAT(MessagesOf(r.thread[winner]), ::testing::Contains("@HvnVorlogStart|Returned"));
        ASSERT_EQ(HvnVorlogStop(), S_OK);
    }
    ExpectNothingHeld();
}

// Of two stops at the same moment exactly one ends the session; the other is
// refused with ERROR_BUSY and its own line.
TEST_F(OverlapTest, OfTwoStopsAtTheSameMomentExactlyOneRuns) {
    fake::SetCallLogEnabled(false);
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(HvnVorlogStart(), S_OK);
        fake::ClearDebugLines();
        const int controlsBefore = fake::CallCount("ControlTraceA");
        const RaceResult r = RaceTwo("SetEvent", [] { return static_cast<HRESULT>(HvnVorlogStop()); });
        const int winner = r.result[0] == S_OK ? 0 : 1;
        ASSERT_EQ(r.result[winner], S_OK);
        ASSERT_EQ(r.result[1 - winner], testing::kBusy);
        ASSERT_EQ(fake::CallCount("ControlTraceA") - controlsBefore, 1);
        ASSERT_THAT(MessagesOf(r.thread[1 - winner]), ElementsAre(kStopRefused));
        ASSERT_THAT(MessagesOf(r.thread[winner]), ::testing::Contains("@HvnVorlogStop|Returned"));
        ASSERT_EQ(_hTraceSession, 0u);
    }
    ExpectNothingHeld();
}

}  // namespace
}  // namespace vorlog
