// A session's life with its listeners: the lines of a start and a stop on
// each thread, and the teardown when a listener does not end in time. A
// listener that outlives its teardown must never find anything released
// under it, and must not be replaced by a following start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "listener_test_support.h"
#include "vorlog/listeners.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/strsafe.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using testing::IndexOf;
using testing::ExpectNothingHeld;
using testing::ListenerFixture;
using testing::MessagesOf;
using testing::MessagesOfFrom;
using testing::ThreadOf;
using testing::WaitForLine;
using ::testing::ElementsAre;
using ::testing::Contains;

using testing::kTimer;
using testing::kFlushEvent;
constexpr const char* kPattern = "C:\\Temp\\HVNAmbrelLogs\\1\\*.etl";
using testing::kNoTraceFiles;
constexpr const char* kMgmtTimeout =
    "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogMgmtListenerThread) timeout exceeded (5000 ms)";
constexpr const char* kFlushTimeout =
    "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogFlushListenerThread) timeout exceeded (5000 ms)";
constexpr const char* kRefused = "@HvnVorlogStart|A listener of the previous session is still running";

class SessionLifecycleTest : public ListenerFixture {
protected:
    // Starts a session and waits until both listeners report that they run.
    void StartAndWaitForListeners() {
        ASSERT_EQ(HvnVorlogStart(), S_OK);
        ASSERT_TRUE(WaitForLine("@LogMgmtListener|Started"));
        ASSERT_TRUE(WaitForLine("@LogFlushListener|Started"));
        m_mgmt = ThreadOf("@LogMgmtListener|Started");
        m_flush = ThreadOf("@LogFlushListener|Started");
    }

    // The next teardown wait for a listener thread times out at once, as if
    // the 5000 ms had passed.
    void NextThreadWaitTimesOut() {
        fake::ScriptWaitResult("WaitForSingleObject", fake::CallCount("WaitForSingleObject") + 1, WAIT_TIMEOUT);
    }
    void SecondThreadWaitTimesOut() {
        fake::ScriptWaitResult("WaitForSingleObject", fake::CallCount("WaitForSingleObject") + 2, WAIT_TIMEOUT);
    }

    DWORD m_mgmt = 0;
    DWORD m_flush = 0;
};

TEST_F(SessionLifecycleTest, StartAndStopLinesPerThreadInTheOrderTheSequencesFix) {
    StartAndWaitForListeners();
    const DWORD host = HostThread();
    EXPECT_NE(m_mgmt, host);
    EXPECT_NE(m_flush, host);
    EXPECT_NE(m_mgmt, m_flush);

    EXPECT_THAT(MessagesOfFrom(host, "@StartLogMgmtListener|Started"),
                ElementsAre("@StartLogMgmtListener|Started", "@StartLogMgmtListener|On CreateWaitableTimer",
                            "@StartLogMgmtListener|Timer period = 3600000", "@StartLogMgmtListener|Returned",
                            "@HvnVorlogStart|SessionProperties: BufferSize=0, MinimumBuffers=0, MaximumBuffers=0",
                            "@StartLogFlushListener|Started", "@StartLogFlushListener|On CreateEvent",
                            "@StartLogFlushListener|Returned", "@HvnVorlogStart|Returned"));
    // The session starts between the two listeners. (The log-management
    // listener opens its own two events on its thread, in no order with these.)
    EXPECT_THAT(fake::CallNamesOf(host, {"CreateWaitableTimerA", "CreateThread", "StartTraceA", "CreateEventA"}),
                ElementsAre("CreateEventA", "CreateWaitableTimerA", "CreateThread", "StartTraceA", "CreateEventA",
                            "CreateThread"));
    // A listener starts after the step that creates it; nothing orders it
    // against the later lines of the host.
    EXPECT_GT(IndexOf("@LogMgmtListener|Started", m_mgmt), IndexOf("@StartLogMgmtListener|Timer period = 3600000", host));
    EXPECT_GT(IndexOf("@LogFlushListener|Started", m_flush), IndexOf("@StartLogFlushListener|On CreateEvent", host));

    fake::ClearCallLog();
    EXPECT_EQ(HvnVorlogStop(), S_OK);

    EXPECT_THAT(MessagesOfFrom(host, "@StopLogListenersAndFreeMemory|Started"),
                ElementsAre("@StopLogListenersAndFreeMemory|Started", "@StopLogListenersAndFreeMemory|Ended",
                            "@HvnVorlogStop|Returned"));
    EXPECT_EQ(testing::FindLine("@HvnVorlogStop|Returned")->status, 0u);
    EXPECT_THAT(MessagesOf(m_mgmt),
                ElementsAre("@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                            "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"));
    EXPECT_THAT(MessagesOf(m_flush),
                ElementsAre("@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                            "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"));
    // Both listeners end inside the teardown, which waits for them.
    const int teardownStarted = IndexOf("@StopLogListenersAndFreeMemory|Started", host);
    const int teardownEnded = IndexOf("@StopLogListenersAndFreeMemory|Ended", host);
    for (DWORD listener : {m_mgmt, m_flush}) {
        std::vector<testing::Line> lines = testing::Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].threadId != listener || lines[i].message.find("Started") != std::string::npos) continue;
            EXPECT_GT(static_cast<int>(i), teardownStarted) << lines[i].message;
            EXPECT_LT(static_cast<int>(i), teardownEnded) << lines[i].message;
        }
    }
    // The session stops before the listeners are told to end; each teardown wait is bounded by 5000 ms.
    EXPECT_THAT(fake::CallNames({"ControlTraceA", "SetEvent", "WaitForSingleObject"}),
                ElementsAre("ControlTraceA", "SetEvent", "WaitForSingleObject", "WaitForSingleObject"));
    for (const fake::Call& wait : fake::CallsTo("WaitForSingleObject")) {
        EXPECT_EQ(wait.threadId, host);
        EXPECT_EQ(wait.args.back(), "5000");
    }
    ExpectNothingHeld();
    EXPECT_FALSE(fake::NamedObjectExists(kTimer));
    EXPECT_FALSE(fake::NamedObjectExists(kFlushEvent));
    EXPECT_FALSE(fake::NamedObjectExists(kLogMgmtNewFileEventName));
    EXPECT_FALSE(fake::NamedObjectExists(kLogMgmtTrimTurnName));
}

TEST_F(SessionLifecycleTest, RepeatedCyclesCreateFreshObjectsAndLeaveNothingBehind) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        fake::ClearDebugLines();
        StartAndWaitForListeners();
        // Each cycle creates the timer anew and sets its schedule.
        EXPECT_EQ(testing::FindLine("@StartLogMgmtListener|On CreateWaitableTimer")->status, 0u);
        ASSERT_TRUE(fake::FireTimer(kTimer));
        ASSERT_TRUE(WaitForLine(kNoTraceFiles));
        ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
        ASSERT_TRUE(WaitForLine("@HvnVorlogFlush|Returned"));
        EXPECT_EQ(HvnVorlogStop(), S_OK);
        EXPECT_EQ(fake::CountMessagesStartingWith("@StopLogListenersAndFreeMemory|On"), 0u);
        ExpectNothingHeld();
    }
}

// The session cannot start while the log-management listener, started just
// before it, is trimming: the teardown waits for that pass to finish.
TEST_F(SessionLifecycleTest, FailedSessionStartStopsTheListenerInsideItsRetentionPass) {
    fake::StartTraceBehaviour refused;
    refused.result = ERROR_ACCESS_DENIED;
    fake::SetStartTrace(refused);
    fake::Gate trimming;
    fake::SetHook("FindFirstFileA", [&] { trimming.ArriveAndWait(); });
    fake::SetHook("StartTraceA", [&] {
        ASSERT_TRUE(fake::FireTimer(kTimer));
        ASSERT_TRUE(trimming.WaitArrived());
    });
    // The teardown's wait for the listener lets the pass go on.
    fake::SetHook("WaitForSingleObject", [&] { trimming.Open(); });

    EXPECT_EQ(HvnVorlogStart(), HResultFromWin32(ERROR_ACCESS_DENIED));

    const DWORD mgmt = ThreadOf("@LogMgmtListener|Started");
    EXPECT_THAT(MessagesOf(mgmt),
                ElementsAre("@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                            kNoTraceFiles, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                            "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"));
    const std::string failed = "@HvnVorlogStart|FAILED StartTrace, _hTraceSession=" + std::string(2 * sizeof(void*), '0');
    EXPECT_THAT(MessagesOfFrom(HostThread(), failed),
                ElementsAre(failed,
                            "@StopLogListenersAndFreeMemory|Started",
                            "@StopLogListenersAndFreeMemory|_hLogFlushListenerThread == 0",
                            "@StopLogListenersAndFreeMemory|Ended"));
    // The pass read the pattern that the teardown freed only afterwards.
    std::vector<fake::Call> finds = fake::CallsTo("FindFirstFileA");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].args.front(), std::string("\"") + kPattern + "\"");
    EXPECT_LT(IndexOf(kNoTraceFiles, mgmt), IndexOf("@StopLogListenersAndFreeMemory|Ended", HostThread()));
    fake::ClearHook("FindFirstFileA");
    fake::ClearHook("StartTraceA");
    fake::ClearHook("WaitForSingleObject");
    ExpectNothingHeld();
}

// ---- The library stays loaded under its listeners ---------------------------

// Pinned once, by the first start that runs a session: loading, the other
// exports and a start that fails pin nothing; later starts do not ask again.
TEST_F(SessionLifecycleTest, TheFirstSuccessfulStartPinsTheModuleOnce) {
    const VorlogGuid provider = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    HvnVorlogEnableProvider(provider);
    HvnVorlogFlush();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    fake::StartTraceBehaviour refused;
    refused.result = ERROR_ACCESS_DENIED;
    fake::SetStartTrace(refused);
    EXPECT_EQ(HvnVorlogStart(), HResultFromWin32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(fake::CountCalls("GetModuleHandleExW"), 0u);
    EXPECT_FALSE(_bModulePinned);

    fake::SetStartTrace({});
    fake::ClearCallLog();
    StartAndWaitForListeners();
    std::vector<fake::Call> pins = fake::CallsTo("GetModuleHandleExW");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].args[0], "0x5");  // pinned, named by an address inside it
    EXPECT_NE(pins[0].args[1], "NULL");
    EXPECT_EQ(pins[0].threadId, HostThread());
    // Before the flush listener exists, the one that any process can wake.
    EXPECT_THAT(fake::CallNames({"StartTraceA", "GetModuleHandleExW", "CreateThread"}),
                ElementsAre("CreateThread", "StartTraceA", "GetModuleHandleExW", "CreateThread"));
    EXPECT_TRUE(_bModulePinned);
    EXPECT_EQ(testing::CountLines("@HvnVorlogStart|Returned"), 1u);
    EXPECT_EQ(HvnVorlogStop(), S_OK);

    StartAndWaitForListeners();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_EQ(fake::CountCalls("GetModuleHandleExW"), 1u);
    ExpectNothingHeld();
}

// The session runs even when the pin fails; the failure is reported, and the
// next start asks again.
TEST_F(SessionLifecycleTest, AFailedPinIsReportedAndTriedAgain) {
    fake::FailNextCall("GetModuleHandleExW", ERROR_ACCESS_DENIED);
    StartAndWaitForListeners();
    std::optional<testing::Line> failed = testing::FindLine("@HvnVorlogStart|On GetModuleHandleEx");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, static_cast<std::uint32_t>(HResultFromWin32(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(testing::FindLine("@HvnVorlogStart|Returned")->status, 0u);
    EXPECT_FALSE(_bModulePinned);
    EXPECT_EQ(HvnVorlogStop(), S_OK);

    fake::ClearDebugLines();
    StartAndWaitForListeners();
    EXPECT_EQ(fake::CountCalls("GetModuleHandleExW"), 2u);
    EXPECT_TRUE(_bModulePinned);
    EXPECT_EQ(fake::CountMessagesStartingWith("@HvnVorlogStart|On GetModuleHandleEx"), 0u);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

// ---- A log-management listener still trimming after 5000 ms -----------------

enum class FollowUp { Start, Stop };

class MgmtOverrunTest : public SessionLifecycleTest, public ::testing::WithParamInterface<FollowUp> {};

TEST_P(MgmtOverrunTest, TeardownKeepsWhatTheListenerUsesAndTheNextStartWaitsForIt) {
    fake::Gate trimming;
    fake::SetHook("FindFirstFileA", [&] { trimming.ArriveAndWait(); });
    StartAndWaitForListeners();
    ASSERT_TRUE(fake::FireTimer(kTimer));
    ASSERT_TRUE(trimming.WaitArrived());

    const HANDLE thread = _hLogMgmtListenerThread;
    char* const directory = _pszLogDirectory;
    char* const reference = _pszReferenceFile;
    char* const pattern = _pszLogFileSearchPattern;
    const HANDLE waitHandles[2] = {_hLogMgmtWaitHandles[0], _hLogMgmtWaitHandles[1]};
    // Before the stop: the module's stop event, a copy per listener, the flush
    // event, and the log-management listener's new-file event, turn and
    // looked event.
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Event), 7u);

    NextThreadWaitTimesOut();
    EXPECT_EQ(HvnVorlogStop(), S_OK);

    EXPECT_THAT(MessagesOfFrom(HostThread(), "@StopLogListenersAndFreeMemory|Started"),
                ElementsAre("@StopLogListenersAndFreeMemory|Started", kMgmtTimeout,
                            "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    std::vector<fake::Call> threadWaits = fake::CallsTo("WaitForSingleObject");
    ASSERT_FALSE(threadWaits.empty());
    EXPECT_EQ(threadWaits.front().args.back(), "5000");
    // The thread handle and the strings stay; the flush listener, the stop
    // event and the block go.
    EXPECT_EQ(_hLogMgmtListenerThread, thread);
    EXPECT_EQ(_pszLogDirectory, directory);
    EXPECT_EQ(_pszReferenceFile, reference);
    EXPECT_EQ(_pszLogFileSearchPattern, pattern);
    EXPECT_TRUE(fake::IsOutstanding(pattern));
    EXPECT_TRUE(fake::IsOutstanding(reference));
    EXPECT_TRUE(fake::IsOutstanding(directory));
    EXPECT_EQ(_hLogFlushListenerThread, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(_hStopEvent, nullptr);
    EXPECT_THAT(MessagesOf(m_flush), Contains("@LogFlushListener|Ended"));
    // The module's stop event handle is closed; the late listener's own
    // handle keeps the event, and it keeps its new-file event, turn and
    // looked event.
    EXPECT_EQ(fake::OpenHandleCount(fake::ObjectKind::Event), 4u);

    // A start meanwhile is refused and replaces nothing the listener uses.
    fake::ClearDebugLines();
    fake::ClearCallLog();
    if (GetParam() == FollowUp::Start) {
        EXPECT_EQ(HvnVorlogStart(), testing::kBusy);
        EXPECT_THAT(MessagesOf(HostThread()), ElementsAre(kRefused));
        EXPECT_EQ(testing::FindLine(kRefused)->status, static_cast<std::uint32_t>(testing::kBusy));
        EXPECT_EQ(fake::CountCalls("CreateEventA"), 0u);
        EXPECT_EQ(fake::CountCalls("CreateThread"), 0u);
        EXPECT_EQ(fake::CountCalls("CreateDirectoryA"), 0u);
        EXPECT_EQ(_hLogMgmtListenerThread, thread);
        EXPECT_EQ(_pszLogFileSearchPattern, pattern);
        EXPECT_EQ(_pszReferenceFile, reference);
        EXPECT_EQ(_pszLogDirectory, directory);
        EXPECT_EQ(_hLogMgmtWaitHandles[0], waitHandles[0]);
        EXPECT_EQ(_hLogMgmtWaitHandles[1], waitHandles[1]);
        EXPECT_EQ(_hTraceSession, 0u);
    } else {
        // A second stop cannot free the strings either.
        EXPECT_EQ(HvnVorlogStop(), S_OK);
        EXPECT_EQ(_pszLogFileSearchPattern, pattern);
        EXPECT_EQ(_hLogMgmtListenerThread, thread);
    }

    // Released, the late listener finishes its pass on intact strings and
    // sees the stop through its own handle of the event.
    trimming.Open();
    ASSERT_TRUE(WaitForLine("@LogMgmtListener|Ended"));
    EXPECT_THAT(MessagesOf(m_mgmt),
                ElementsAre(kNoTraceFiles, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                            "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"));
    EXPECT_EQ(fake::CallsTo("FindFirstFileA").back().args.front(), std::string("\"") + kPattern + "\"");
    ASSERT_TRUE(fake::WaitForThreadsToEnd());
    fake::ClearHook("FindFirstFileA");

    // The next call reaps the ended thread and runs whole.
    fake::ClearDebugLines();
    if (GetParam() == FollowUp::Start) {
        ASSERT_EQ(HvnVorlogStart(), S_OK);
        EXPECT_EQ(fake::CountMessagesStartingWith(kRefused), 0u);
        EXPECT_TRUE(WaitForLine("@LogMgmtListener|Started"));
        EXPECT_NE(_hLogMgmtListenerThread, thread);
        EXPECT_EQ(HvnVorlogStop(), S_OK);
    } else {
        EXPECT_EQ(HvnVorlogStop(), S_OK);
        EXPECT_THAT(MessagesOf(HostThread()),
                    ElementsAre("@HvnVorlogStop|_hTraceSession == 0", "@StopLogListenersAndFreeMemory|Started",
                                "@StopLogListenersAndFreeMemory|_hStopEvent == 0",
                                "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    }
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(FollowedBy, MgmtOverrunTest, ::testing::Values(FollowUp::Start, FollowUp::Stop),
                         [](const auto& info) { return info.param == FollowUp::Start ? "Start" : "Stop"; });

// ---- A flush listener that outlives its teardown -----------------------------

class LateFlushTest : public SessionLifecycleTest {
protected:
    // Holds the flush listener right after its wait has returned for a flush
    // request, before it flushes: its next line is the wait's report.
    void HoldFlushListenerAfterItsWakeUp() {
        // Made after the platform's reset, which opens every gate that exists.
        m_held = std::make_unique<fake::Gate>();
        fake::SetHook("OutputDebugStringA", [this] {
            if (fake::ThreadIdOfCaller() == m_flush && m_held->Arrivals() == 0) m_held->ArriveAndWait();
        });
        ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
        ASSERT_TRUE(m_held->WaitArrived());
    }
    void TearDown() override {
        fake::ClearHook("OutputDebugStringA");
        SessionLifecycleTest::TearDown();
        m_held.reset();
    }
    std::unique_ptr<fake::Gate> m_held;
};

TEST_F(LateFlushTest, LateFlushUsesTheClearedHandleAndNoBlockNeverAFreedOne) {
    StartAndWaitForListeners();
    HoldFlushListenerAfterItsWakeUp();

    SecondThreadWaitTimesOut();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_THAT(MessagesOfFrom(HostThread(), "@StopLogListenersAndFreeMemory|Started"),
                ElementsAre("@StopLogListenersAndFreeMemory|Started", kFlushTimeout,
                            "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    EXPECT_NE(_hLogFlushListenerThread, nullptr);
    EXPECT_EQ(_hLogMgmtListenerThread, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(_hStopEvent, nullptr);
    // The log-management listener has ended: its strings went.
    EXPECT_EQ(_pszLogFileSearchPattern, nullptr);

    // While it runs, a start cannot reuse its wait array or thread slot.
    const HANDLE thread = _hLogFlushListenerThread;
    const HANDLE slots[2] = {_hLogFlushWaitHandles[0], _hLogFlushWaitHandles[1]};
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStart(), testing::kBusy);
    EXPECT_THAT(MessagesOf(HostThread()), ElementsAre(kRefused));
    EXPECT_EQ(_hLogFlushListenerThread, thread);
    EXPECT_EQ(_hLogFlushWaitHandles[0], slots[0]);
    EXPECT_EQ(_hLogFlushWaitHandles[1], slots[1]);
    EXPECT_EQ(_pszLogFileSearchPattern, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);

    // Released, it flushes with what is there now: no session, no block.
    fake::ClearCallLog();
    fake::ClearHook("OutputDebugStringA");
    m_held->Open();
    ASSERT_TRUE(WaitForLine("@LogFlushListener|Ended"));
    EXPECT_THAT(MessagesOfFrom(m_flush, "@LogFlushListener|WaitForMultipleObjects returned 0x00000001"),
                ElementsAre("@LogFlushListener|WaitForMultipleObjects returned 0x00000001", "@HvnVorlogFlush|Returned",
                            "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                            "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"));
    std::vector<fake::Call> controls = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].args[0], "0x0");
    EXPECT_EQ(controls[0].args[2], "NULL");
    EXPECT_TRUE(controls[0].block.empty());
    EXPECT_EQ(fake::CountMessagesStartingWith("@LogFlushListener|On WaitForMultipleObjects"), 0u);

    // Once it has ended, the next start reaps it and runs whole.
    ASSERT_TRUE(fake::WaitForThreadsToEnd());
    fake::ClearDebugLines();
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(testing::FindLine("@HvnVorlogStart|Returned")->status, 0u);
    EXPECT_NE(_hLogFlushListenerThread, thread);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

// A stop holds no lock while it waits for the listeners; a flush the
// listener is about to make needs only the short block lock, so the stop
// waits for it instead of running into its 5000 ms.
TEST_F(LateFlushTest, StopWaitingForTheFlushListenerLetsItsFlushFinish) {
    StartAndWaitForListeners();
    HoldFlushListenerAfterItsWakeUp();
    fake::ClearCallLog();

    // Let the listener go once the stop waits for it (its second thread wait).
    int threadWaits = 0;
    fake::SetHook("WaitForSingleObject", [&] {
        if (++threadWaits == 2) m_held->Open();
    });
    std::future<int32_t> stop = std::async(std::launch::async, [] { return HvnVorlogStop(); });
    ASSERT_EQ(stop.wait_for(fake::kDefaultWaitTimeout), std::future_status::ready);
    EXPECT_EQ(stop.get(), S_OK);
    fake::ClearHook("WaitForSingleObject");
    fake::ClearHook("OutputDebugStringA");

    EXPECT_EQ(fake::CountMessagesStartingWith(kFlushTimeout), 0u);
    EXPECT_THAT(MessagesOfFrom(m_flush, "@LogFlushListener|WaitForMultipleObjects returned 0x00000001"),
                ElementsAre("@LogFlushListener|WaitForMultipleObjects returned 0x00000001", "@HvnVorlogFlush|Returned",
                            "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                            "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"));
    // The session was already stopped and its handle cleared; the block was
    // still there, to be freed after the listener ended.
    std::vector<fake::Call> controls = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].args.back(), "1");
    EXPECT_EQ(controls[1].args.back(), "3");
    EXPECT_EQ(controls[1].args[0], "0x0");
    EXPECT_FALSE(controls[1].block.empty());
    EXPECT_LT(IndexOf("@LogFlushListener|Ended", m_flush),
              IndexOf("@StopLogListenersAndFreeMemory|Ended", ThreadOf("@HvnVorlogStop|Returned")));
    ExpectNothingHeld();
}

// ---- A teardown that cannot tell the listeners to end -------------------------

TEST_F(SessionLifecycleTest, StopEventThatCannotBeSetIsKeptAndTheNextStopEndsTheListeners) {
    StartAndWaitForListeners();
    fake::FailNextCall("SetEvent", ERROR_INVALID_HANDLE);
    fake::ClearDebugLines();

    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_THAT(MessagesOf(HostThread()),
                ElementsAre("@StopLogListenersAndFreeMemory|Started", "@StopLogListenersAndFreeMemory|On SetEvent",
                            "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    EXPECT_EQ(testing::FindLine("@StopLogListenersAndFreeMemory|On SetEvent")->status,
              static_cast<std::uint32_t>(HResultFromWin32(ERROR_INVALID_HANDLE)));
    // Neither listener was told to end: both keep what they use.
    EXPECT_NE(_hStopEvent, nullptr);
    EXPECT_NE(_hLogMgmtListenerThread, nullptr);
    EXPECT_NE(_hLogFlushListenerThread, nullptr);
    EXPECT_NE(_pszLogFileSearchPattern, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(fake::RunningThreadCount(), 2);

    // A flush request now flushes nothing that was freed.
    ASSERT_TRUE(fake::SetNamedEvent(kFlushEvent));
    ASSERT_TRUE(WaitForLine("@HvnVorlogFlush|Returned"));
    EXPECT_TRUE(fake::CallsTo("ControlTraceA").back().block.empty());

    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStart(), testing::kBusy);
    EXPECT_THAT(MessagesOf(HostThread()), ElementsAre(kRefused));

    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_THAT(MessagesOf(HostThread()),
                ElementsAre("@HvnVorlogStop|_hTraceSession == 0", "@StopLogListenersAndFreeMemory|Started",
                            "@StopLogListenersAndFreeMemory|Ended", "@HvnVorlogStop|Returned"));
    ExpectNothingHeld();

    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

}  // namespace
}  // namespace vorlog
