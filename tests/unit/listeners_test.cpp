// The two background listeners and the two start steps that bring them up:
// the shared retention timer, the cross-process flush event, the listeners'
// wait loops and the failures of their start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "listener_test_support.h"
#include "vorlog/listeners.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/strsafe.h"
#include "vorlog/session.h"
#include "vorlog/settings.h"
#include "vorlog/trace_path.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using testing::EntryRecorder;
using testing::ExpectNothingHeld;
using testing::ListenerFixture;
using testing::MessagesOf;
using testing::MessagesOfFrom;
using testing::ThreadOf;
using testing::WaitForLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using testing::kTimer;
using testing::kFlushEvent;
using testing::kNoTraceFiles;

// ---- The shared timer: created here versus opened from another process ----

struct PeriodCase {
    const char* name;
    DWORD timerInSec;  // 0: setting absent, the built-in 3600 applies
    LONG periodMs;
};

class TimerCreatedTest : public ListenerFixture, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(TimerCreatedTest, CreatorArmsTheTimerAtOnceWithThePeriodAndTrimsOnExpiry) {
    const PeriodCase& c = GetParam();
    if (c.timerInSec != 0)
        fake::SetRegDword(HKEY_LOCAL_MACHINE, testing::kSettings, "LogMgmtTimerInSec", c.timerInSec);

    ASSERT_EQ(HvnVorlogStart(), S_OK);

    std::optional<testing::Line> created = testing::FindLine("@StartLogMgmtListener|On CreateWaitableTimer");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 0u);
    EXPECT_EQ(testing::CountLines("@StartLogMgmtListener|Timer period = " + std::to_string(c.periodMs)), 1u);

    std::optional<fake::TimerSchedule> schedule = fake::TimerScheduleOf(kTimer);
    ASSERT_TRUE(schedule);
    EXPECT_TRUE(schedule->armed);
    EXPECT_EQ(schedule->dueTime, -100);  // relative, 10 microseconds: the first expiry comes at once
    EXPECT_EQ(schedule->period, c.periodMs);

    // The first expiry runs one retention pass on the listener's thread.
    ASSERT_TRUE(fake::FireTimer(kTimer));
    ASSERT_TRUE(WaitForLine(kNoTraceFiles));
    DWORD listener = ThreadOf("@LogMgmtListener|Started");
    EXPECT_NE(listener, HostThread());
    EXPECT_EQ(ThreadOf(kNoTraceFiles), listener);
    EXPECT_THAT(MessagesOf(listener), ElementsAre("@LogMgmtListener|Started",
                                                  "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                                                  kNoTraceFiles));

    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
    EXPECT_FALSE(fake::NamedObjectExists(kTimer));
}

INSTANTIATE_TEST_SUITE_P(Periods, TimerCreatedTest,
                         ::testing::Values(PeriodCase{"BuiltIn", 0, 3600000}, PeriodCase{"Shortest", 60, 60000},
                                           PeriodCase{"Longest", 2147483, 2147483000}),
                         [](const auto& info) { return std::string(info.param.name); });

class TimerOpenedTest : public ListenerFixture {};

TEST_F(TimerOpenedTest, OpenedTimerKeepsItsCreatorsScheduleAndStillTrims) {
    // Another process of the session created and armed the timer first.
    HANDLE other = os::CreateWaitableTimerA(nullptr, /*bManualReset=*/FALSE, kTimer);
    ASSERT_NE(other, nullptr);
    const LONGLONG due = -600000000;
    ASSERT_TRUE(os::SetWaitableTimer(other, &due, 120000, nullptr, nullptr, FALSE));
    fake::ClearCallLog();

    ASSERT_EQ(HvnVorlogStart(), S_OK);

    std::optional<testing::Line> opened = testing::FindLine("@StartLogMgmtListener|On CreateWaitableTimer");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, static_cast<std::uint32_t>(testing::kAlreadyExists));
    EXPECT_EQ(fake::CountMessagesStartingWith("@StartLogMgmtListener|Timer period"), 0u);
    EXPECT_EQ(fake::CountCalls("SetWaitableTimer"), 0u);
    std::optional<fake::TimerSchedule> schedule = fake::TimerScheduleOf(kTimer);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->dueTime, due);
    EXPECT_EQ(schedule->period, 120000);

    // The shared schedule's expiries reach this process's listener.
    ASSERT_TRUE(fake::FireTimer(kTimer));
    ASSERT_TRUE(WaitForLine(kNoTraceFiles));
    EXPECT_EQ(ThreadOf(kNoTraceFiles), ThreadOf("@LogMgmtListener|Started"));

    // The listener closes only its own handle; the other process's keeps the timer.
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_TRUE(fake::WaitForThreadsToEnd());
    EXPECT_TRUE(fake::NamedObjectExists(kTimer));
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Timer), 1u);
    EXPECT_TRUE(os::CloseHandle(other));
    ExpectNothingHeld();
}

// ---- The flush event -------------------------------------------------------

class FlushRequestTest : public ListenerFixture {};

TEST_F(FlushRequestTest, OneFlushPerRequestResetAfterThePauseAndRequestsDuringItAreAbsorbed) {
    EntryRecorder waits("WaitForMultipleObjects");
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    ASSERT_TRUE(WaitForLine("@LogFlushListener|Started"));
    const DWORD listener = ThreadOf("@LogFlushListener|Started");
    ASSERT_TRUE(waits.WaitCount(listener, 1));

    fake::HoldSleeps();
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    ASSERT_TRUE(fake::WaitForSleeper());

    EXPECT_THAT(MessagesOfFrom(listener, "@LogFlushListener|WaitForMultipleObjects returned 0x00000001"),
                ElementsAre("@LogFlushListener|WaitForMultipleObjects returned 0x00000001", "@HvnVorlogFlush|Returned"));
    std::optional<testing::Line> flushed = testing::FindLine("@HvnVorlogFlush|Returned");
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->status, 0u);
    std::vector<fake::Call> controls = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].threadId, listener);
    EXPECT_EQ(controls[0].args.front(), "0xC0DE0001");  // the running session
    EXPECT_EQ(controls[0].args.back(), "3");            // EVENT_TRACE_CONTROL_FLUSH
    EXPECT_FALSE(controls[0].block.empty());            // the live properties block
    EXPECT_THAT(fake::SleepDurations(), ElementsAre(1000u));

    // Still set during the pause: a second request changes nothing.
    EXPECT_TRUE(fake::IsNamedObjectSignalled(kFlushEvent));
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    fake::ReleaseSleeps();
    ASSERT_TRUE(waits.WaitCount(listener, 2));
    EXPECT_FALSE(fake::IsNamedObjectSignalled(kFlushEvent));
    EXPECT_EQ(fake::CountCalls("ControlTraceA"), 1u);
    // The reset follows the pause, which follows the flush. (The hook runs
    // before a call is logged: the second wait may not be in the log yet.)
    std::vector<std::string> order =
        fake::CallNamesOf(listener, {"ControlTraceA", "Sleep", "ResetEvent", "WaitForMultipleObjects"});
    ASSERT_GE(order.size(), 4u);
    order.resize(4);
    EXPECT_THAT(order, ElementsAre("WaitForMultipleObjects", "ControlTraceA", "Sleep", "ResetEvent"));

    // After the reset, the next request is served again.
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    ASSERT_TRUE(WaitForLine("@HvnVorlogFlush|Returned", 2));
    ASSERT_TRUE(waits.WaitCount(listener, 3));
    EXPECT_EQ(fake::CountCalls("ControlTraceA"), 2u);

    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

// ---- Starts that fail ------------------------------------------------------

struct MgmtStartFailure {
    const char* name;
    const char* op;
    int nth;
    DWORD error;
    std::vector<std::string> lines;  // after "@StartLogMgmtListener|Started", before the start's FAILED line
    bool closeFails = false;         // the timer's close fails too: its handle stays with the platform
};

class MgmtListenerStartFailureTest : public ListenerFixture, public ::testing::WithParamInterface<MgmtStartFailure> {};

TEST_P(MgmtListenerStartFailureTest, StartTearsDownAndReturnsTheStatus) {
    const MgmtStartFailure& c = GetParam();
    const HRESULT expected = HResultFromWin32(c.error);
    fake::FailCall(c.op, c.nth, c.error);
    if (c.closeFails) fake::FailCall("CloseHandle", 1, ERROR_INVALID_HANDLE);

    EXPECT_EQ(HvnVorlogStart(), expected);

    std::vector<std::string> want = {"@StartLogMgmtListener|Started"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.insert(want.end(), {"@HvnVorlogStart|FAILED StartLogMgmtListener", "@StopLogListenersAndFreeMemory|Started",
                             "@StopLogListenersAndFreeMemory|_hLogMgmtListenerThread == 0",
                             "@StopLogListenersAndFreeMemory|_hLogFlushListenerThread == 0",
                             "@StopLogListenersAndFreeMemory|Ended"});
    EXPECT_THAT(MessagesOfFrom(HostThread(), "@StartLogMgmtListener|Started"), ElementsAreArray(want));
    std::optional<testing::Line> failed = testing::FindLine("@HvnVorlogStart|FAILED StartLogMgmtListener");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, static_cast<std::uint32_t>(expected));
    std::optional<testing::Line> cause = testing::FindLine(c.lines.back());
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->status, static_cast<std::uint32_t>(c.closeFails ? HResultFromWin32(ERROR_INVALID_HANDLE) : expected));

    // No session, no listener; the stop event, the strings and the block are gone.
    EXPECT_EQ(fake::CountCalls("StartTraceA"), 0u);
    EXPECT_EQ(fake::RunningThreadCount(), 0);
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Event), 0u);
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Thread), 0u);
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Timer), c.closeFails ? 1u : 0u);
    EXPECT_EQ(_hStopEvent, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(_pszLogDirectory, nullptr);
    EXPECT_EQ(_pszReferenceFile, nullptr);
    EXPECT_EQ(_pszLogFileSearchPattern, nullptr);
    EXPECT_EQ(fake::OutstandingBlocks(), 0u);
    EXPECT_EQ(_hTraceSession, 0u);

    // Nothing of the failed start lingers: the next start runs whole.
    if (c.closeFails) return;  // the stuck timer handle would be opened rather than created
    fake::ClearFaults();
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(testing::FindLine("@StartLogMgmtListener|On CreateWaitableTimer")->status, 0u);
    ASSERT_TRUE(WaitForLine("@LogMgmtListener|Started"));
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, MgmtListenerStartFailureTest,
    ::testing::Values(
        MgmtStartFailure{"TimerCreation", "CreateWaitableTimerA", 1, ERROR_ACCESS_DENIED,
                         {"@StartLogMgmtListener|CreateWaitableTimer returned NULL."}},
        MgmtStartFailure{"TimerArming", "SetWaitableTimer", 1, ERROR_INVALID_PARAMETER,
                         {"@StartLogMgmtListener|On CreateWaitableTimer", "@StartLogMgmtListener|Timer period = 3600000",
                          "@StartLogMgmtListener|On SetWaitableTimer:"}},
        MgmtStartFailure{"TimerArmingAndClose", "SetWaitableTimer", 1, ERROR_INVALID_PARAMETER,
                         {"@StartLogMgmtListener|On CreateWaitableTimer", "@StartLogMgmtListener|Timer period = 3600000",
                          "@StartLogMgmtListener|On SetWaitableTimer:", "@StartLogMgmtListener|On CloseHandle"},
                         /*closeFails=*/true},
        MgmtStartFailure{"StopEventDuplicate", "DuplicateHandle", 1, ERROR_ACCESS_DENIED,
                         {"@StartLogMgmtListener|On CreateWaitableTimer", "@StartLogMgmtListener|Timer period = 3600000",
                          "@StartLogMgmtListener|On DuplicateHandle"}},
        MgmtStartFailure{"ThreadCreation", "CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY,
                         {"@StartLogMgmtListener|On CreateWaitableTimer", "@StartLogMgmtListener|Timer period = 3600000",
                          "@StartLogMgmtListener|On CreateThread {LogMgmtListener} returned NULL"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FlushStartFailure {
    const char* name;
    const char* op;
    int nth;  // the start's first CreateEventA is the stop event's, the first CreateThread and DuplicateHandle the other listener's
    DWORD error;
    std::vector<std::string> lines;  // after "@StartLogFlushListener|Started"
};

class FlushListenerStartFailureTest : public ListenerFixture,
                                      public ::testing::WithParamInterface<FlushStartFailure> {};

TEST_P(FlushListenerStartFailureTest, SessionRunsWithoutAFlushListener) {
    const FlushStartFailure& c = GetParam();
    fake::FailCall(c.op, c.nth, c.error);
    // The log-management listener opens events of its own on its thread:
    // held until the start has made its calls, which the count is about.
    const DWORD host = HostThread();
    fake::Gate started;
    fake::SetHook("CreateEventA", [&] {
        if (fake::ThreadIdOfCaller() != host) started.ArriveAndWait();
    });

    EXPECT_EQ(HvnVorlogStart(), S_OK);
    started.Open();

    std::vector<std::string> want = {"@StartLogFlushListener|Started"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.push_back("@HvnVorlogStart|Returned");
    EXPECT_THAT(MessagesOfFrom(HostThread(), "@StartLogFlushListener|Started"), ElementsAreArray(want));
    EXPECT_EQ(testing::FindLine(c.lines.back())->status, static_cast<std::uint32_t>(HResultFromWin32(c.error)));
    EXPECT_EQ(testing::FindLine("@HvnVorlogStart|Returned")->status, 0u);
    EXPECT_EQ(_hLogFlushListenerThread, nullptr);
    EXPECT_NE(_hTraceSession, 0u);
    // The flush event went with the failed start: nobody in this process listens.
    EXPECT_FALSE(fake::NamedObjectExists(kFlushEvent));

    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_THAT(MessagesOf(HostThread()),
                ElementsAre("@StopLogListenersAndFreeMemory|Started",
                            "@StopLogListenersAndFreeMemory|_hLogFlushListenerThread == 0",
                            "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FlushListenerStartFailureTest,
    ::testing::Values(FlushStartFailure{"EventCreation", "CreateEventA", 2, ERROR_ACCESS_DENIED,
                                        {"@StartLogFlushListener|CreateEvent returned NULL for hFlushEvent"}},
                      FlushStartFailure{"StopEventDuplicate", "DuplicateHandle", 2, ERROR_ACCESS_DENIED,
                                        {"@StartLogFlushListener|On CreateEvent", "@StartLogFlushListener|On DuplicateHandle"}},
                      FlushStartFailure{"ThreadCreation", "CreateThread", 2, ERROR_NOT_ENOUGH_MEMORY,
                                        {"@StartLogFlushListener|On CreateEvent",
                                         "@StartLogFlushListener|On CreateThread {LogFlushListener} returned NULL"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flush holds the block lock across its platform call, the lock under
// which the teardown frees the block: a flush in progress cannot see it freed.
TEST_F(ListenerFixture, FlushInProgressHoldsTheBlockLock) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    ASSERT_TRUE(WaitForLine("@LogFlushListener|Started"));
    fake::Gate inFlush;
    fake::SetHook("ControlTraceA", [&] { inFlush.ArriveAndWait(); });
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    ASSERT_TRUE(inFlush.WaitArrived());

    // Probes own what they lock and give it back however the test ends: a
    // failed check must not leave the block lock to the next test.
    {
        std::unique_lock<std::mutex> probe(SessionBlockMutex(), std::try_to_lock);
        EXPECT_FALSE(probe.owns_lock());
    }
    inFlush.Open();
    ASSERT_TRUE(WaitForLine("@HvnVorlogFlush|Returned"));
    {
        std::unique_lock<std::mutex> probe(SessionBlockMutex(), std::try_to_lock);
        EXPECT_TRUE(probe.owns_lock());
    }
    fake::ClearHook("ControlTraceA");

    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

TEST_F(ListenerFixture, AnOpenedFlushEventIsUsedLikeANewOne) {
    HANDLE other = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kFlushEvent);
    ASSERT_NE(other, nullptr);

    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(testing::FindLine("@StartLogFlushListener|On CreateEvent")->status,
              static_cast<std::uint32_t>(testing::kAlreadyExists));
    EXPECT_EQ(testing::FindLine("@StartLogFlushListener|Returned")->status, 0u);

    // The other process's set reaches this process's listener.
    ASSERT_TRUE(os::SetEvent(other));
    ASSERT_TRUE(WaitForLine("@HvnVorlogFlush|Returned"));
    EXPECT_EQ(ThreadOf("@HvnVorlogFlush|Returned"), ThreadOf("@LogFlushListener|Started"));

    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_TRUE(fake::WaitForThreadsToEnd());
    EXPECT_TRUE(fake::NamedObjectExists(kFlushEvent));
    EXPECT_TRUE(os::CloseHandle(other));
    ExpectNothingHeld();
}

// ---- The wait loops, run directly on the test's thread --------------------
//
// Each listener gets its objects as the start would hand them over, with the
// wait results scripted; it returns when it decides to end.

enum class Which { Mgmt, Flush };

struct WaitCase {
    const char* name;
    Which which;
    std::vector<DWORD> scripted;  // results of the first waits; later waits are real
    bool stopSet;                 // the stop event is set before the listener runs
    bool workSignalled;           // the timer fired / the flush event set before it runs
    DWORD lastError = ERROR_SUCCESS;
    std::vector<std::string> lines;  // everything the listener reports
    int waits;                       // WaitForMultipleObjects calls made
    bool tracingDisabled = false;
};

class ListenerLoopTest : public ListenerFixture, public ::testing::WithParamInterface<WaitCase> {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        // The retention pass needs the path strings that a start would have built.
        char path[MAX_PATH + 1];
        ASSERT_EQ(BuildTraceFilePath(path, MAX_PATH + 1, 0), S_OK);
        GetVorlogCfgData();
    }
};

TEST_P(ListenerLoopTest, ReportsEachWaitAndEndsOnlyOnStopOrFailure) {
    const WaitCase& c = GetParam();
    if (c.tracingDisabled) GetVorlogCfgData()->EnableTracing = 0;

    HANDLE stop = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
    HANDLE work = c.which == Which::Mgmt ? os::CreateWaitableTimerA(nullptr, FALSE, kTimer)
                                         : os::CreateEventA(nullptr, TRUE, FALSE, kFlushEvent);
    ASSERT_NE(stop, nullptr);
    ASSERT_NE(work, nullptr);
    if (c.stopSet) {
        ASSERT_TRUE(os::SetEvent(stop));
    }
    if (c.workSignalled) {
        ASSERT_TRUE(c.which == Which::Mgmt ? fake::FireTimer(kTimer) : fake::SetNamedEvent(kFlushEvent));
    }
    for (std::size_t i = 0; i < c.scripted.size(); ++i)
        fake::ScriptWaitResult("WaitForMultipleObjects", static_cast<int>(i + 1), c.scripted[i], c.lastError);
    fake::ClearDebugLines();

    HANDLE handles[2];
    DWORD exitCode = 0;
    if (c.which == Which::Mgmt) {
        handles[0] = work;
        handles[1] = stop;
        exitCode = LogMgmtListener(handles);
    } else {
        handles[0] = stop;
        handles[1] = work;
        exitCode = LogFlushListener(handles);
    }

    EXPECT_EQ(exitCode, 0u);
    EXPECT_THAT(MessagesOf(HostThread()), ElementsAreArray(c.lines));
    EXPECT_EQ(fake::CallCount("WaitForMultipleObjects"), c.waits);
    if (c.lastError != ERROR_SUCCESS) {
        const std::string failed = c.which == Which::Mgmt ? "@LogMgmtListener|On WaitForMultipleObjects"
                                                          : "@LogFlushListener|On WaitForMultipleObjects";
        EXPECT_EQ(testing::FindLine(failed)->status, static_cast<std::uint32_t>(HResultFromWin32(c.lastError)));
    }
    // The listener closes its own two handles, whatever ended it; the array is the module's.
    EXPECT_EQ(fake::OpenHandleCount(), 0u);
    EXPECT_FALSE(fake::NamedObjectExists(c.which == Which::Mgmt ? kTimer : kFlushEvent));
}

const std::vector<std::string> kMgmtEnd = {"@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"};
const std::vector<std::string> kFlushEnd = {"@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    WaitResults, ListenerLoopTest,
    ::testing::Values(
        // A failed wait would fail again on the same handles: one report, then
        // the end. (The stop is set so that a listener that waited on would
        // end too, with other lines, rather than hang the test.)
        WaitCase{"MgmtWaitFails", Which::Mgmt, {WAIT_FAILED}, true, false, ERROR_INVALID_HANDLE,
                 Join({"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0xFFFFFFFF",
                       "@LogMgmtListener|On WaitForMultipleObjects"},
                      kMgmtEnd),
                 1},
        WaitCase{"FlushWaitFails", Which::Flush, {WAIT_FAILED}, true, false, ERROR_INVALID_HANDLE,
                 Join({"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0xFFFFFFFF",
                       "@LogFlushListener|On WaitForMultipleObjects"},
                      kFlushEnd),
                 1},
        // Any other result is reported and waited past.
        WaitCase{"MgmtOtherResults", Which::Mgmt, {WAIT_TIMEOUT, WAIT_ABANDONED_0}, true, false, ERROR_SUCCESS,
                 Join({"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000102",
                       "@LogMgmtListener|WaitForMultipleObjects returned 0x00000080",
                       "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"},
                      kMgmtEnd),
                 3},
        WaitCase{"FlushOtherResults", Which::Flush, {WAIT_TIMEOUT, WAIT_ABANDONED_0 + 1}, true, false, ERROR_SUCCESS,
                 Join({"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000102",
                       "@LogFlushListener|WaitForMultipleObjects returned 0x00000081",
                       "@LogFlushListener|WaitForMultipleObjects returned 0x00000000"},
                      kFlushEnd),
                 3},
        // The timer sits before the stop event: a pending expiry still trims once.
        WaitCase{"MgmtPendingExpiryBeforeStop", Which::Mgmt, {}, true, true, ERROR_SUCCESS,
                 Join({"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                       kNoTraceFiles, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"},
                      kMgmtEnd),
                 3},  // the third: the turn to trim
        // The stop event sits before the flush event: a pending stop wins.
        WaitCase{"FlushPendingStopWins", Which::Flush, {}, true, true, ERROR_SUCCESS,
                 Join({"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000000"},
                      kFlushEnd),
                 1},
        // With tracing off the flush operation reports its guard only.
        WaitCase{"FlushWithTracingDisabled", Which::Flush, {WAIT_OBJECT_0 + 1}, true, false, ERROR_SUCCESS,
                 Join({"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000001",
                       "@HvnVorlogFlush|EnableTracing == FALSE",
                       "@LogFlushListener|WaitForMultipleObjects returned 0x00000000"},
                      kFlushEnd),
                 2, /*tracingDisabled=*/true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerFixture, ListenerThatCannotCloseItsObjectReportsAndStillEnds) {
    HANDLE stop = os::CreateEventA(nullptr, TRUE, /*bInitialState=*/TRUE, nullptr);
    HANDLE flush = os::CreateEventA(nullptr, TRUE, FALSE, kFlushEvent);
    fake::FailNextCall("CloseHandle", ERROR_INVALID_HANDLE);
    fake::ClearDebugLines();
    HANDLE handles[2] = {stop, flush};

    EXPECT_EQ(LogFlushListener(handles), 0u);

    EXPECT_THAT(MessagesOf(HostThread()),
                ElementsAre("@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                            "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|On CloseHandle",
                            "@LogFlushListener|Ended"));
    EXPECT_EQ(testing::FindLine("@LogFlushListener|On CloseHandle")->status,
              static_cast<std::uint32_t>(HResultFromWin32(ERROR_INVALID_HANDLE)));
}

}  // namespace
}  // namespace vorlog
