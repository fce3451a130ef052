// The test platform keeps the Windows contracts that the core relies on:
// out-parameters, failure forms, last errors, signalling and the calendar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "unit_support.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using testing::CoreTest;

// Adds nothing to CoreTest; it gives these tests a suite name of their own and a base for the
// parameterized suites below.
class FakePlatformTest : public CoreTest {};

// ---- Registry -----------------------------------------------------------------

TEST_F(FakePlatformTest, QueryThatDoesNotFitReportsMoreDataTypeAndSize) {
    // Eight bytes are stored under a type that normally takes four, so a reader that passes a
    // DWORD-sized buffer is too small. The lookups below spell the key and value names in another
    // case and must still find them.
    fake::SetRegValue(HKEY_LOCAL_MACHINE, "Software\\K", "Big", REG_DWORD, std::vector<BYTE>(8, 0xAB));
    HKEY key = nullptr;
    ASSERT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\k", 0, KEY_QUERY_VALUE, &key), 0);
    // cb goes in as the capacity, 4, and comes back as the size needed, 8. The pattern in value
    // shows whether a partial copy was made.
    DWORD type = 0, value = 0x11111111u, cb = 4;
    EXPECT_EQ(os::RegQueryValueExW(key, u"big", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb),
              static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(value, 0x11111111u) << "nothing copied";
    // With no data pointer the call is a pure size query: it succeeds even though cb is 0, instead
    // of reporting ERROR_MORE_DATA.
    cb = 0;
    EXPECT_EQ(os::RegQueryValueExW(key, u"Big", nullptr, nullptr, nullptr, &cb), 0);
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(os::RegQueryValueExW(key, u"Missing", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fake::OpenRegKeyCount(), 1u);
    EXPECT_EQ(os::RegCloseKey(key), 0);
    EXPECT_EQ(fake::OpenRegKeyCount(), 0u);
    // The registry calls return their error directly, so a second close is checked by its result
    // and not through GetLastError.
    EXPECT_EQ(os::RegCloseKey(key), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST_F(FakePlatformTest, StringsComeBackWideOrNarrowWithTheirTerminator) {
    fake::SetRegString(HKEY_CURRENT_USER, "Software\\K", "Path", "C:\\x.dll");
    HKEY key = nullptr;
    ASSERT_EQ(os::RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\K", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key), 0);
    char narrow[32] = {};
    DWORD type = 0, cb = sizeof narrow;
    ASSERT_EQ(os::RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb), 0);
    EXPECT_EQ(type, REG_SZ);
    // The path has 8 characters, so with its terminator it takes 9 bytes here and 9 * 2 = 18 bytes
    // in the wide read below.
    EXPECT_EQ(cb, 9u);
    EXPECT_STREQ(narrow, "C:\\x.dll");
    char16_t wide[32] = {};
    cb = sizeof wide;
    ASSERT_EQ(os::RegQueryValueExW(key, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(wide), &cb), 0);
    EXPECT_EQ(cb, 18u);
    EXPECT_EQ(std::u16string(wide), u"C:\\x.dll");
    os::RegCloseKey(key);
    // The open is recorded with the access mask as passed, WOW64 flag included, so tests can check
    // which registry view was asked for.
    ASSERT_EQ(fake::RegOpens().size(), 1u);
    EXPECT_EQ(fake::RegOpens()[0].sam, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    EXPECT_EQ(fake::RegOpens()[0].path, "HKEY_CURRENT_USER\\Software\\K");
}

TEST_F(FakePlatformTest, MissingKeyAndFaultsReturnTheErrorItself) {
    HKEY key = nullptr;
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\None", 0, KEY_QUERY_VALUE, &key),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    fake::CreateRegKey(HKEY_LOCAL_MACHINE, "Software\\K");
    // The 3 is the call's number counted from the start of the test, not from this line: the
    // failed open above was call 1, the next open is call 2 and succeeds, and the one after it
    // gets the fault.
    fake::FailCall("RegOpenKeyExW", 3, ERROR_ACCESS_DENIED);
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\K", 0, KEY_QUERY_VALUE, &key), 0);
    os::RegCloseKey(key);
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\K", 0, KEY_QUERY_VALUE, &key),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(fake::CallCount("RegOpenKeyExW"), 3);
}

// ---- Kernel objects and waits ------------------------------------------------------

TEST_F(FakePlatformTest, SecondCreateOfANameOpensTheSameObject) {
    HANDLE a = os::CreateEventA(nullptr, TRUE, FALSE, "Local\\E");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_SUCCESS);
    // Asks for auto reset and an initially set event, the opposite of the first create on both
    // counts. The waits below show that both arguments are ignored when the name exists: the event
    // starts unset, and it stays set after a satisfied wait.
    HANDLE b = os::CreateEventA(nullptr, FALSE, TRUE, "Local\\E");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the creator's initial state holds";
    os::SetEvent(a);
    EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "manual reset stays set";
    // Events and timers share one namespace, so a name held by an event cannot be used for a
    // timer. The call returns null instead of opening the event.
    EXPECT_EQ(os::CreateWaitableTimerA(nullptr, FALSE, "Local\\E"), nullptr) << "another kind of object";
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    os::CloseHandle(a);
    EXPECT_TRUE(fake::NamedObjectExists("Local\\E"));
    os::CloseHandle(b);
    EXPECT_FALSE(fake::NamedObjectExists("Local\\E")) << "the name goes with the last handle";
    EXPECT_EQ(fake::OpenHandleCount(), 0u);
}

TEST_F(FakePlatformTest, LowestSignalledIndexWinsAndAutoResetIsConsumed) {
    // The timer resets itself when a wait takes it, while the event stays set. Index order and
    // consumption can therefore be told apart in the two waits below.
    HANDLE timer = os::CreateWaitableTimerA(nullptr, FALSE, "Local\\T");
    HANDLE manual = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE both[2] = {timer, manual};
    EXPECT_EQ(os::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(fake::FireTimer("Local\\T"));
    os::SetEvent(manual);
    // Both objects are signalled by now, so INFINITE cannot block. The first wait returns index 0
    // and consumes only the timer; the event is left to satisfy the second with index 1.
    EXPECT_EQ(os::WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1) << "the timer was consumed";
    // A negative due time is relative, in units of 100 ns, while the period is in milliseconds:
    // -100 means 10 microseconds from now, and 60000 means once a minute. The platform must record
    // both unconverted.
    LONGLONG due = -100;
    ASSERT_TRUE(os::SetWaitableTimer(timer, &due, 60000, nullptr, nullptr, FALSE));
    auto schedule = fake::TimerScheduleOf("Local\\T");
    ASSERT_TRUE(schedule.has_value());
    EXPECT_TRUE(schedule->armed);
    EXPECT_EQ(schedule->dueTime, -100);
    EXPECT_EQ(schedule->period, 60000);
    os::CloseHandle(timer);
    os::CloseHandle(manual);
}

TEST_F(FakePlatformTest, WaitOnAClosedHandleFails) {
    HANDLE e = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    // The duplicate is made before the original is closed, so the event has a second handle that
    // outlives the first. Its wait below then times out, as on any unset event, where the closed
    // handle's wait fails.
    ASSERT_TRUE(os::DuplicateHandle(os::GetCurrentProcess(), e, os::GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
    os::CloseHandle(e);
    EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(os::CloseHandle(e));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(os::WaitForSingleObject(copy, 0), WAIT_TIMEOUT) << "the duplicate keeps the object";
    os::CloseHandle(copy);
}

// Runs on the created thread. It sets a last error that differs from the 55 of the test's thread,
// then blocks on the event passed as p, so that the thread is certain to be alive when its handle
// is first polled.
DWORD VL_WINAPI SetLastErrorAndWait(void* p) {
    os::SetLastError(1234);
    os::WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return os::GetLastError() == 1234 ? 7 : 8;
}

TEST_F(FakePlatformTest, ThreadHandleSignalsWhenTheThreadEndsAndLastErrorIsPerThread) {
    HANDLE go = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    os::SetLastError(55);
    DWORD id = 0;
    HANDLE thread = os::CreateThread(nullptr, 0, SetLastErrorAndWait, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, fake::ThreadIdOfCaller());
    // Cannot race with the thread's end, since the thread waits for an event that is set only on
    // the next line.
    EXPECT_EQ(os::WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    os::SetEvent(go);
    EXPECT_EQ(os::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The 55 has survived the other thread's 1234 and also this thread's own successful calls,
    // including a wait that timed out.
    EXPECT_EQ(os::GetLastError(), 55u);
    EXPECT_EQ(fake::RunningThreadCount(), 0);
    os::CloseHandle(thread);
    os::CloseHandle(go);
}

TEST_F(FakePlatformTest, ImmediateTimeoutsAndScriptedResults) {
    HANDLE e = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Lets a timeout be tested without spending its 5000 ms.
    fake::SetWaitTimeouts(fake::WaitTimeouts::Immediate);
    EXPECT_EQ(os::WaitForSingleObject(e, 5000), WAIT_TIMEOUT);
    // Scripted results go by absolute call number, hence the count so far plus one: one wait has
    // been made, so this applies to the second. Without it the INFINITE wait below would never
    // return, as nothing sets the event.
    fake::ScriptWaitResult("WaitForSingleObject", fake::CallCount("WaitForSingleObject") + 1, WAIT_FAILED,
                           ERROR_ACCESS_DENIED);
    EXPECT_EQ(os::WaitForSingleObject(e, INFINITE), WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), ERROR_ACCESS_DENIED);
    os::CloseHandle(e);
}

TEST_F(FakePlatformTest, HeldSleepBlocksUntilReleased) {
    // Must come before the thread starts, or its Sleep could begin before the hold is in place.
    fake::HoldSleeps();
    std::thread sleeper([] { os::Sleep(1000); });
    // The new thread may not have reached Sleep yet, so the count below is meaningful only after
    // this returns.
    ASSERT_TRUE(fake::WaitForSleeper());
    EXPECT_EQ(fake::SleepersWaiting(), 1);
    // Has to precede the join, which would otherwise wait for a thread that is still held.
    fake::ReleaseSleeps();
    sleeper.join();
    EXPECT_THAT(fake::SleepDurations(), ElementsAre(1000u));
}

// ---- Failure forms -----------------------------------------------------------------

TEST_F(FakePlatformTest, FaultsReturnEachOperationsFailureFormAndSetTheLastError) {
    // Each call below signals failure in its own way: a null handle, FALSE, INVALID_HANDLE_VALUE,
    // a length of 0, an HRESULT, the error code itself, or WAIT_FAILED. A fault injected by name
    // has to come out in the form that the real function uses, or the core's error checks would
    // not see it.
    fake::FailEveryCall("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    fake::FailEveryCall("SetEvent", ERROR_INVALID_HANDLE);
    fake::FailEveryCall("FindFirstFileA", ERROR_ACCESS_DENIED);
    fake::FailEveryCall("GetTempPathA", ERROR_ACCESS_DENIED);
    fake::FailEveryCall("SHGetFolderPathA", ERROR_ACCESS_DENIED);
    fake::FailEveryCall("StartTraceA", ERROR_ALREADY_EXISTS);
    fake::FailEveryCall("WaitForSingleObject", ERROR_INVALID_PARAMETER);

    EXPECT_EQ(os::CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(os::SetEvent(nullptr), FALSE);
    WIN32_FIND_DATAA fd;
    EXPECT_EQ(os::FindFirstFileA("C:\\Temp\\*.etl", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_ACCESS_DENIED);
    char buffer[MAX_PATH];
    EXPECT_EQ(os::GetTempPathA(MAX_PATH, buffer), 0u);
    // The HRESULT form of Windows error 5, access denied: 0x8007 in the upper half marks a failure
    // that carries a Windows error, and 0005 is the code.
    EXPECT_EQ(os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, buffer), static_cast<HRESULT>(0x80070005u));
    TRACEHANDLE h = 0;
    EVENT_TRACE_PROPERTIES props{};
    props.Wnode.BufferSize = sizeof props;
    // StartTrace returns its error as the result, so GetLastError is not consulted here.
    EXPECT_EQ(os::StartTraceA(&h, "x", &props), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(os::WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Heap ------------------------------------------------------------------------

TEST_F(FakePlatformTest, HeapCountsBlocksAndFailsTheChosenAllocation) {
    void* a = os::malloc(10);
    // Affects one allocation only: the request for 20 bytes fails and the one for 30 succeeds. The
    // failed one leaves no entry in the list of outstanding sizes, which is in allocation order.
    fake::FailNextMalloc();
    EXPECT_EQ(os::malloc(20), nullptr);
    void* c = os::malloc(30);
    EXPECT_THAT(fake::OutstandingBlockSizes(), ElementsAre(10u, 30u));
    os::free(a);
    os::free(c);
    // Freeing null is a valid no-op and must not count as a bad free.
    os::free(nullptr);
    EXPECT_EQ(fake::OutstandingBlocks(), 0u);
    EXPECT_EQ(fake::BadFreeCount(), 0);
    os::free(a);
    EXPECT_EQ(fake::BadFreeCount(), 1);
    fake::Reset();  // the double free above is this test's own
}

// ---- Folders, names and texts ----------------------------------------------------------

TEST_F(FakePlatformTest, TempPathTooLongForTheBufferReportsTheSizeNeededAndWritesNothing) {
    fake::SetTempPath("C:\\Temp\\");
    char buffer[8];
    // The fill makes any write by the failing call visible.
    std::memset(buffer, '#', sizeof buffer);
    // The two results count differently. The path has 8 characters: when it does not fit, the
    // result is 9, the size needed with the terminator; when it fits, the result is 8, the length
    // without it.
    EXPECT_EQ(os::GetTempPathA(sizeof buffer, buffer), 9u);
    EXPECT_EQ(buffer[0], '#');
    char fits[9];
    EXPECT_EQ(os::GetTempPathA(sizeof fits, fits), 8u);
    EXPECT_STREQ(fits, "C:\\Temp\\");
}

TEST_F(FakePlatformTest, ModuleBaseNameCutToTheBufferWithoutTerminator) {
    fake::SetModuleBaseName("hostapp.exe");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // A size of 5 is used up entirely by characters, leaving the sixth byte as '#'. The result
    // equals the size passed, so a caller that needs a terminated string must see to the
    // terminator itself.
    EXPECT_EQ(os::K32GetModuleBaseNameA(os::GetCurrentProcess(), nullptr, buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 6), "hosta#");
    EXPECT_EQ(os::K32GetModuleBaseNameA(os::GetCurrentProcess(), nullptr, buffer, sizeof buffer), 11u);
    EXPECT_STREQ(buffer, "hostapp.exe");
}

// expected is the returned length without the terminator, or 0 for failure; lastError is what
// GetLastError must give afterwards.
struct TextCase {
    DWORD code;
    DWORD size;
    DWORD expected;
    DWORD lastError;
};

class FormatMessageTest : public FakePlatformTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(FormatMessageTest, BufferContract) {
    const TextCase& c = GetParam();
    char buffer[128] = {};
    // Successful cases expect 0 afterwards, so a value left by an earlier call must not show
    // through.
    os::SetLastError(0);
    EXPECT_EQ(os::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code,
                                 LANG_NEUTRAL_SUBLANG_DEFAULT, buffer, c.size, nullptr),
              c.expected);
    EXPECT_EQ(os::GetLastError(), c.lastError);
    if (c.expected != 0) {
        EXPECT_EQ(std::strlen(buffer), c.expected);
    }
}

// The text for error 5 is "Access is denied." with a line break, 17 + 2 = 19 characters. A buffer
// of 19 has no room for the terminator and fails, while 20 is just enough. The last code has no
// system text at all.
INSTANTIATE_TEST_SUITE_P(Cases, FormatMessageTest,
                         ::testing::Values(TextCase{0, 128, 39, 0},           // "The operation completed successfully.\r\n"
                                           TextCase{0x80070005u, 128, 19, 0},  // as the Windows error 5
                                           TextCase{5, 19, 0, ERROR_INSUFFICIENT_BUFFER},
                                           TextCase{5, 20, 19, 0},
                                           TextCase{0x8004ABCDu, 128, 0, fake::ERROR_MR_MID_NOT_FOUND}));

// ---- Time and the calendar ---------------------------------------------------------------

struct CalendarCase {
    int year, month, day, hour, minute, second, ms;
    // Counted from Sunday as 0. MakeFileTime is not given it, so the conversion back has to derive
    // it from the date.
    WORD dayOfWeek;
};

class CalendarTest : public FakePlatformTest, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(CalendarTest, FileTimeToSystemTimeIsTheInverseOfMakeFileTime) {
    const CalendarCase& c = GetParam();
    FILETIME ft = fake::MakeFileTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
    SYSTEMTIME st{};
    ASSERT_TRUE(os::FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, c.year);
    EXPECT_EQ(st.wMonth, c.month);
    EXPECT_EQ(st.wDay, c.day);
    EXPECT_EQ(st.wHour, c.hour);
    EXPECT_EQ(st.wMinute, c.minute);
    EXPECT_EQ(st.wSecond, c.second);
    EXPECT_EQ(st.wMilliseconds, c.ms);
    EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
}

// The weekday guards against a mistake shared by both conversions, which a round trip alone would
// hide. If both counted a leap day in 2100, March 1 would still come back as March 1, but as a
// Tuesday (2) instead of a Monday (1).
INSTANTIATE_TEST_SUITE_P(Dates, CalendarTest,
                         ::testing::Values(CalendarCase{1601, 1, 1, 0, 0, 0, 0, 1},       // the epoch, a Monday
                                           CalendarCase{2024, 2, 29, 23, 59, 59, 999, 4},  // leap day, a Thursday
                                           CalendarCase{2024, 3, 5, 14, 7, 9, 45, 2},      // a Tuesday
                                           CalendarCase{2100, 3, 1, 0, 0, 0, 0, 1}));      // no leap day in 2100

TEST_F(FakePlatformTest, FileTimeKnownValueAndLocalOffset) {
    // 1970-01-01 is 11644473600 seconds after 1601-01-01.
    EXPECT_EQ(fake::TicksOf(fake::MakeFileTime(1970, 1, 1, 0, 0, 0)), 116444736000000000ull);
    // The offset is in FILETIME units of 100 ns, so this is one hour behind UTC. It takes 00:30 on
    // March 5 back across midnight to 23:30 on March 4.
    fake::SetLocalFileTimeOffset(-3600 * 10000000ll);
    FILETIME utc = fake::MakeFileTime(2024, 3, 5, 0, 30, 0), local{};
    ASSERT_TRUE(os::FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME st{};
    ASSERT_TRUE(os::FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(st.wHour, 23);
}

TEST_F(FakePlatformTest, LocalTimeFieldsFollowTheOffset) {
    // This offset is in seconds, unlike the FILETIME one above. Local 02:03:04 at five hours
    // behind UTC is 07:03:04 UTC, which is what _time64 must report, while _localtime64 has to
    // give back the local fields.
    fake::SetLocalTimeOffsetSeconds(-5 * 3600);
    fake::SetLocalTime(2024, 1, 1, 2, 3, 4);
    std::int64_t now = os::_time64(nullptr);
    std::tm* tm = os::_localtime64(&now);
    ASSERT_NE(tm, nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so January 2024 reads as 124 and 0.
    EXPECT_EQ(tm->tm_year, 124);
    EXPECT_EQ(tm->tm_mon, 0);
    EXPECT_EQ(tm->tm_mday, 1);
    EXPECT_EQ(tm->tm_hour, 2);
    EXPECT_EQ(tm->tm_min, 3);
    EXPECT_EQ(tm->tm_sec, 4);
    EXPECT_EQ(tm->tm_wday, 1);  // a Monday
    EXPECT_EQ(now, 1704092584) << "07:03:04 UTC";
}

// ---- Directory listing --------------------------------------------------------------------

TEST_F(FakePlatformTest, ListingMatchesThePatternInOrderAndEnds) {
    // The names mix case and include one that does not match, to show that the pattern ignores
    // case, skips other extensions and keeps the order in which the files were added.
    fake::FileEntry a{"one.etl"}, b{"notes.txt"}, c{"TWO.ETL"};
    fake::AddFiles("C:\\D\\", {a, b, c});
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA("C:\\D\\*.etl", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "one.etl");
    ASSERT_TRUE(os::FindNextFileA(h, &fd));
    EXPECT_STREQ(fd.cFileName, "TWO.ETL");
    EXPECT_FALSE(os::FindNextFileA(h, &fd));
    EXPECT_EQ(os::GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(os::FindClose(h));
    // An existing folder without a match and a missing folder fail with different errors. Neither
    // yields a handle, so there is nothing to close.
    EXPECT_EQ(os::FindFirstFileA("C:\\D\\*.dll", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(os::FindFirstFileA("C:\\Nowhere\\*.etl", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(os::DeleteFileA("C:\\D\\one.etl"));
    EXPECT_FALSE(os::DeleteFileA("C:\\D\\one.etl"));
    EXPECT_EQ(os::GetLastError(), ERROR_FILE_NOT_FOUND);
    // The folder is named here without the trailing backslash it was added with, and the deletion
    // has left the others in order.
    EXPECT_THAT(fake::ListedFiles("C:\\D"), ElementsAre("notes.txt", "TWO.ETL"));
}

TEST_F(FakePlatformTest, CreateDirectoryNeedsItsParentAndReportsAnExistingOne) {
    // Fails because C:\Temp\a does not exist yet; intermediate folders are not created. The next
    // create succeeds with no setup, so the test relies on C:\Temp being there from the start.
    EXPECT_FALSE(os::CreateDirectoryA("C:\\Temp\\a\\b", nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(os::CreateDirectoryA("C:\\Temp\\a\\", nullptr));
    // Differs from the folder just created in case and in the missing trailing backslash, and must
    // still count as the same one.
    EXPECT_FALSE(os::CreateDirectoryA("C:\\TEMP\\A", nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
}

struct RelativeCase {
    const char* path;
    BOOL relative;
};

class PathIsRelativeTest : public FakePlatformTest, public ::testing::WithParamInterface<RelativeCase> {};

// A leading backslash is enough to make a path not relative, even in "\x.dll", which names no
// drive. The results are compared as BOOL values, so they must be exactly TRUE or FALSE.
TEST_P(PathIsRelativeTest, WindowsRule) { EXPECT_EQ(os::PathIsRelativeA(GetParam().path), GetParam().relative); }

INSTANTIATE_TEST_SUITE_P(Cases, PathIsRelativeTest,
                         ::testing::Values(RelativeCase{"C:\\x.dll", FALSE}, RelativeCase{"\\\\server\\x.dll", FALSE},
                                           RelativeCase{"\\x.dll", FALSE}, RelativeCase{"x.dll", TRUE},
                                           RelativeCase{"..\\x.dll", TRUE}, RelativeCase{"", TRUE}));

}  // namespace
}  // namespace vorlog
