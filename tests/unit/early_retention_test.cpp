// Retention ahead of the timer: the log-management listener's new-file event,
// the count of the trace files that decides whether it trims, the line for
// twice the quota, and the turn that keeps two processes from trimming at
// the same moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "listener_test_support.h"
#include "unit_support.h"
#include "vorlog/listeners.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/strsafe.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testing::ListenerFixture;
using testing::MessagesOf;
using testing::WaitForLine;

constexpr const char* kDirectory = "C:\\Temp\\HVNAmbrelLogs\\1\\";
constexpr DWORD kMiB = 1048576;
constexpr std::uint64_t kSecond = 10000000ull;
constexpr const char* kEarly = "@LogMgmtListener|WaitForMultipleObjects returned 0x00000002";
const std::vector<std::string> kStopLines = {"@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                                             "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"};

std::string Name(int i) {
    char b[64];
    std::snprintf(b, sizeof b, "peer.exe-20240305-100000-1-77-%d.etl", i);
    return b;
}

// File i, completed at 10:00 plus i minutes, or still active.
fake::FileEntry File(int i, DWORD size, bool active = false) {
    fake::FileEntry e;
    e.name = Name(i);
    e.lastWriteTime = fake::FileTimeFromTicks(fake::TicksOf(fake::MakeFileTime(2024, 3, 5, 10, 0, 0)) + i * 60 * kSecond);
    e.creationTime = active ? e.lastWriteTime : fake::FileTimeFromTicks(fake::TicksOf(e.lastWriteTime) - kSecond);
    e.sizeLow = size;
    return e;
}

std::vector<fake::FileEntry> MegabyteFiles(int first, int count) {
    std::vector<fake::FileEntry> files;
    for (int i = first; i < first + count; ++i) files.push_back(File(i, kMiB));
    return files;
}

std::vector<std::string> From(const std::vector<std::string>& lines, std::size_t at) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(at, lines.size())), lines.end()};
}

// A started session with QuotaInMB 10 whose log-management listener waits.
class EarlyRetentionTest : public ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        fake::SetRegDword(HKEY_LOCAL_MACHINE, testing::kSettings, "QuotaInMB", 10);
        StartSession();
    }
    // Returns once the new listener waits.
    void StartSession() {
        fake::ClearDebugLines();
        m_waits.reset();  // its end clears the hook: before the next one sets it
        m_waits = std::make_unique<testing::EntryRecorder>("WaitForMultipleObjects");
        ASSERT_EQ(HvnVorlogStart(), S_OK);
        ASSERT_TRUE(WaitForLine("@LogMgmtListener|Started"));
        m_listener = testing::ThreadOf("@LogMgmtListener|Started");
        ASSERT_TRUE(m_waits->WaitCount(m_listener, 1));
        ASSERT_TRUE(WaitUntil([] { return fake::NamedObjectExists(kLogMgmtNewFileEventName); }));
    }

    // What a writer does when it begins a trace file; returns once the
    // listener took the event (and is counting or trimming).
    void FileBegun() {
        ASSERT_TRUE(fake::SetNamedEvent(kLogMgmtNewFileEventName));
        ASSERT_TRUE(WaitUntil([] { return !fake::IsNamedObjectSignalled(kLogMgmtNewFileEventName); }));
    }
    // The stop ends the listener after what it is doing.
    void Stop() { ASSERT_EQ(HvnVorlogStop(), S_OK); }

    // The listener's lines after its "Started".
    std::vector<std::string> ListenerLines() const { return From(MessagesOf(m_listener), 1); }

    static bool WaitUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + fake::kDefaultWaitTimeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    DWORD m_listener = 0;
    // Entries of the listener into its waits: its main wait, and the wait
    // for the turn before a run.
    std::unique_ptr<testing::EntryRecorder> m_waits;
};

// ---- whether a new file leads to a run ---------------------------------------

struct NewFileCase {
    const char* name;
    std::vector<fake::FileEntry> files;
    bool runs;
    bool twiceLine;
    int deleted;
};

class NewFileTest : public EarlyRetentionTest, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(NewFileTest, TrimsOnlyOnceTheTraceFilesReachTheQuota) {
    const NewFileCase& c = GetParam();
    fake::AddFiles(kDirectory, c.files);
    FileBegun();
    // Writers far ahead of the listener wait for this, whether or not it ran.
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtLookedEventName); }))
        << "the look is told to the writers";
    Stop();

    const std::vector<std::string> lines = ListenerLines();
    if (!c.runs) {
        // Counted without a word: not even the wait's line.
        EXPECT_THAT(lines, ElementsAreArray(kStopLines));
        EXPECT_TRUE(fake::DeletedFiles().empty());
        return;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kEarly);
    std::size_t run = 1;
    if (c.twiceLine) {
        EXPECT_THAT(lines[1], StartsWith("@LogMgmtListener|Trace files at 20971520 bytes (20.000000 MB), twice the "
                                         "quota of 10 MB or more"));
        run = 2;
    }
    EXPECT_THAT(lines[run], StartsWith("@TrimLogFiles|Active size = "));
    EXPECT_EQ(fake::CountMessagesStartingWith("@LogMgmtListener|Trace files at"), c.twiceLine ? 1u : 0u);
    EXPECT_EQ(fake::DeletedFiles().size(), static_cast<std::size_t>(c.deleted));
    EXPECT_THAT(From(lines, lines.size() - 3), ElementsAreArray(kStopLines));
    // The run gave the turn back.
    EXPECT_EQ(testing::CountLines("@LogMgmtListener|The turn to trim did not come back within 30000 ms; trimming"), 0u);
}

std::vector<fake::FileEntry> With(std::vector<fake::FileEntry> files, const fake::FileEntry& more) {
    files.push_back(more);
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NewFileTest,
    ::testing::Values(NewFileCase{"NoTraceFiles", {}, false, false, 0},
                      NewFileCase{"OneByteShort", With(MegabyteFiles(1, 9), File(10, kMiB - 1)), false, false, 0},
                      NewFileCase{"AtTheQuota", MegabyteFiles(1, 10), true, false, 5},
                      // Active files count toward the quota as in a run.
                      NewFileCase{"WithAnActiveFile", With(MegabyteFiles(1, 9), File(10, kMiB, /*active=*/true)),
                                  true, false, 5},
                      NewFileCase{"TwiceTheQuota", MegabyteFiles(1, 20), true, true, 15}),
    [](const auto& info) { return std::string(info.param.name); });

// The early run is the timer's run: the same lines over the same files.
TEST_F(EarlyRetentionTest, RunsWithTheSameLinesAsTheTimer) {
    fake::AddFiles(kDirectory, MegabyteFiles(1, 12));
    ASSERT_TRUE(fake::FireTimer(testing::kTimer));
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    const std::vector<std::string> timerRun = From(ListenerLines(), 1);
    ASSERT_EQ(fake::DeletedFiles().size(), 7u);

    // The same twelve files again, in a new session.
    Stop();
    fake::AddFiles(kDirectory, MegabyteFiles(1, 7));
    StartSession();
    FileBegun();
    Stop();
    const std::vector<std::string> lines = ListenerLines();
    ASSERT_GE(lines.size(), 1u + timerRun.size());
    EXPECT_EQ(lines[0], kEarly);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<std::ptrdiff_t>(timerRun.size())),
              timerRun);
    EXPECT_EQ(fake::DeletedFiles().size(), 14u);
}

// One line for twice the quota per overload: not again while the files stay
// at or above the quota, again once they were seen below it.
TEST_F(EarlyRetentionTest, TheLineForTwiceTheQuotaComesOncePerOverload) {
    std::vector<fake::FileEntry> files = MegabyteFiles(1, 20);
    fake::AddFiles(kDirectory, files);
    for (const fake::FileEntry& f : files) fake::FailDeleteOf(f.name, ERROR_ACCESS_DENIED);
    auto runs = [] { return fake::CountMessagesStartingWith("@TrimLogFiles|Reference time - "); };
    auto twice = [] { return fake::CountMessagesStartingWith("@LogMgmtListener|Trace files at "); };

    FileBegun();  // 20 MB that cannot go
    ASSERT_TRUE(WaitUntil([&] { return runs() == 1; }));
    FileBegun();  // still 20 MB
    ASSERT_TRUE(WaitUntil([&] { return runs() == 2; }));
    EXPECT_EQ(twice(), 1u);

    fake::ClearFaults();
    FileBegun();  // 20 MB, trimmed to 5: still the same overload
    ASSERT_TRUE(WaitUntil([&] { return runs() == 3; }));
    EXPECT_EQ(twice(), 1u);
    // 5 MB: below the quota, no run. The look is made once the looked event,
    // set last by the run before and cleared here, is set again.
    const HANDLE looked = os::CreateEventA(nullptr, TRUE, FALSE, kLogMgmtLookedEventName);
    ASSERT_NE(looked, nullptr);
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtLookedEventName); }));
    ASSERT_TRUE(os::ResetEvent(looked));
    FileBegun();
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtLookedEventName); }));
    EXPECT_TRUE(os::CloseHandle(looked));
    fake::AddFiles(kDirectory, MegabyteFiles(21, 15));
    FileBegun();  // 20 MB again: a new overload
    ASSERT_TRUE(WaitUntil([&] { return runs() == 4; }));
    Stop();
    EXPECT_EQ(twice(), 2u);
    EXPECT_EQ(fake::CountMessagesStartingWith(kEarly), 4u);
}

// ---- the turn to trim ------------------------------------------------------

// Another process of the session holds the turn: this listener's run, early
// or on the timer, waits for it and gives it back after the run.
TEST_F(EarlyRetentionTest, ARunWaitsForTheTurnAndGivesItBack) {
    HANDLE other = os::CreateEventA(nullptr, FALSE, TRUE, kLogMgmtTrimTurnName);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(os::WaitForSingleObject(other, 0), WAIT_OBJECT_0);  // taken by the other process
    fake::AddFiles(kDirectory, MegabyteFiles(1, 10));
    ASSERT_TRUE(fake::FireTimer(testing::kTimer));
    ASSERT_TRUE(m_waits->WaitCount(m_listener, 2));  // in the wait for the turn
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|"), 0u) << "no run without the turn";

    ASSERT_TRUE(os::SetEvent(other));  // the other process's run ended
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtTrimTurnName); })) << "given back";
    Stop();
    EXPECT_TRUE(os::CloseHandle(other));
}

// A look below the quota leads to no run, so it does not wait for the turn:
// otherwise every file begun would wait for each look at the directory, and
// the writers with it. The look that finds the quota reached waits.
TEST_F(EarlyRetentionTest, ALookBelowTheQuotaDoesNotWaitForTheTurn) {
    HANDLE other = os::CreateEventA(nullptr, FALSE, TRUE, kLogMgmtTrimTurnName);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(os::WaitForSingleObject(other, 0), WAIT_OBJECT_0);  // a run of another process
    fake::AddFiles(kDirectory, MegabyteFiles(1, 9));
    FileBegun();
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtLookedEventName); }))
        << "the look below the quota waited for the other process's run";
    ASSERT_TRUE(m_waits->WaitCount(m_listener, 2));  // back in its main wait

    const HANDLE looked = os::CreateEventA(nullptr, TRUE, FALSE, kLogMgmtLookedEventName);
    ASSERT_NE(looked, nullptr);
    ASSERT_TRUE(os::ResetEvent(looked));
    fake::AddFiles(kDirectory, MegabyteFiles(10, 1));
    FileBegun();
    ASSERT_TRUE(m_waits->WaitCount(m_listener, 3));  // at the quota: in the wait for the turn
    EXPECT_FALSE(fake::IsNamedObjectSignalled(kLogMgmtLookedEventName));
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|"), 0u) << "no run without the turn";
    ASSERT_TRUE(os::SetEvent(other));
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    ASSERT_TRUE(WaitUntil([] { return fake::IsNamedObjectSignalled(kLogMgmtLookedEventName); }));
    Stop();
    EXPECT_TRUE(os::CloseHandle(looked));
    EXPECT_TRUE(os::CloseHandle(other));
}

// A stop while the listener waits for the turn ends it without a look at
// the directory and without a run.
TEST_F(EarlyRetentionTest, AStopWhileWaitingForTheTurnSkipsTheRun) {
    HANDLE other = os::CreateEventA(nullptr, FALSE, TRUE, kLogMgmtTrimTurnName);
    ASSERT_EQ(os::WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    fake::AddFiles(kDirectory, MegabyteFiles(1, 10));
    FileBegun();
    ASSERT_TRUE(m_waits->WaitCount(m_listener, 2));  // in the wait for the turn
    Stop();

    EXPECT_THAT(ListenerLines(), ElementsAre(kStopLines[0], kStopLines[1], kStopLines[2]));
    EXPECT_TRUE(fake::DeletedFiles().empty());
    EXPECT_FALSE(fake::IsNamedObjectSignalled(kLogMgmtTrimTurnName)) << "still the other process's";
    EXPECT_TRUE(os::CloseHandle(other));
}

// A turn that does not come back (its holder was killed mid-run) is taken
// as lost: the run goes ahead, says so, and gives the turn back.
TEST_F(EarlyRetentionTest, ATurnThatDoesNotComeBackIsTakenAsLost) {
    HANDLE other = os::CreateEventA(nullptr, FALSE, TRUE, kLogMgmtTrimTurnName);
    ASSERT_EQ(os::WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    fake::SetWaitTimeouts(fake::WaitTimeouts::Immediate);
    fake::AddFiles(kDirectory, MegabyteFiles(1, 10));
    FileBegun();
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    fake::SetWaitTimeouts(fake::WaitTimeouts::Real);  // the teardown's wait for the listener
    Stop();

    const std::vector<std::string> lines = ListenerLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "@LogMgmtListener|The turn to trim did not come back within 30000 ms; trimming");
    EXPECT_EQ(lines[1], kEarly);
    EXPECT_THAT(lines[2], StartsWith("@TrimLogFiles|Active size = "));
    EXPECT_EQ(fake::DeletedFiles().size(), 5u);
    EXPECT_TRUE(fake::IsNamedObjectSignalled(kLogMgmtTrimTurnName));
    EXPECT_TRUE(os::CloseHandle(other));
}

// A wait for the turn that fails took nothing: the run goes ahead, and the
// turn of the process that holds it is not given away.
TEST_F(EarlyRetentionTest, AFailedWaitForTheTurnGivesNothingBack) {
    HANDLE other = os::CreateEventA(nullptr, FALSE, TRUE, kLogMgmtTrimTurnName);
    ASSERT_EQ(os::WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    fake::AddFiles(kDirectory, MegabyteFiles(1, 10));
    // Both listeners wait; the next wait is the one for the turn.
    ASSERT_TRUE(WaitUntil([] { return fake::CallCount("WaitForMultipleObjects") == 2; }));
    fake::ScriptWaitResult("WaitForMultipleObjects", 3, WAIT_FAILED, ERROR_INVALID_HANDLE);
    ASSERT_TRUE(fake::FireTimer(testing::kTimer));
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    Stop();

    EXPECT_EQ(fake::DeletedFiles().size(), 5u);
    EXPECT_FALSE(fake::IsNamedObjectSignalled(kLogMgmtTrimTurnName)) << "still the other process's";
    EXPECT_TRUE(os::CloseHandle(other));
}

// Without its two events the listener still trims on the timer, without turns.
TEST_F(ListenerFixture, AListenerWithoutItsEventsTrimsOnTheTimer) {
    fake::SetRegDword(HKEY_LOCAL_MACHINE, testing::kSettings, "QuotaInMB", 10);
    // The listener's two creations come after the start's stop and flush events.
    fake::SetHook("CreateThread", [] { fake::FailEveryCall("CreateEventA", ERROR_ACCESS_DENIED); });
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    ASSERT_TRUE(WaitForLine("@LogMgmtListener|CreateEvent returned NULL for the turn to trim"));
    fake::ClearHook("CreateThread");
    fake::AddFiles(kDirectory, MegabyteFiles(1, 10));
    ASSERT_TRUE(fake::FireTimer(testing::kTimer));
    ASSERT_TRUE(fake::WaitForMessageStartingWith("@TrimLogFiles|Reference time - "));
    EXPECT_EQ(HvnVorlogStop(), S_OK);

    const DWORD listener = testing::ThreadOf("@LogMgmtListener|Started");
    const std::vector<std::string> lines = MessagesOf(listener);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "@LogMgmtListener|CreateEvent returned NULL for the new-file event");
    EXPECT_EQ(lines[2], "@LogMgmtListener|CreateEvent returned NULL for the turn to trim");
    EXPECT_EQ(testing::FindLine(lines[1])->status, static_cast<std::uint32_t>(HResultFromWin32(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(lines[3], "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000");
    EXPECT_EQ(fake::DeletedFiles().size(), 5u);
    EXPECT_FALSE(fake::NamedObjectExists(kLogMgmtNewFileEventName));
}

}  // namespace
}  // namespace vorlog
