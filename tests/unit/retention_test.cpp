// TrimLogFiles over the test platform's directory listing.
#include "vorlog/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failing_allocations.h"
#include "unit_support.h"
#include "vorlog/module_state.h"
#include "vorlog/trace_path.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::CoreTest;
using testing::Win32Hr;
using testing::WithStatus;

// Ends in a backslash because the tests append names and "*.etl" to it directly, and DeletedNames
// cuts exactly this many characters off a path.
constexpr const char* kDirectory = "C:\\Temp\\HVNAmbrelLogs\\1\\";
// Has no .etl extension, so the search for trace files in the same directory passes it over and it
// is never a candidate for deletion.
constexpr const char* kReference = "C:\\Temp\\HVNAmbrelLogs\\1\\reference";
using testing::kSettings;
// The quota's "MB" are units of this size: 50 MB means 52428800 bytes.
constexpr DWORD kMiB = 1048576;
// FILETIME counts in steps of 100 nanoseconds.
constexpr std::uint64_t kSecond = 10000000ull;

// 10:00:00 on 5 March 2024 UTC, plus `seconds`.
FILETIME At(std::uint64_t seconds, int millisecond = 0) {
    // Adding in ticks lets the seconds carry into minutes, hours and days: At(100000) is 13:46:40
    // on 6 March.
    return fake::FileTimeFromTicks(fake::TicksOf(fake::MakeFileTime(2024, 3, 5, 10, 0, 0, millisecond)) +
                                   seconds * kSecond);
}

// The number is not padded, so name order is not number order (10 sorts before 2). Tests must tie
// age to the write time, not to the name.
std::string Name(int i) {
    char b[64];
    std::snprintf(b, sizeof b, "hostapp.exe-20240305-100000-1-4242-%d.etl", i);
    return b;
}

// A completed file: written after it was created.
fake::FileEntry Completed(const std::string& name, FILETIME lastWrite, DWORD size = kMiB) {
    fake::FileEntry e;
    e.name = name;
    e.lastWriteTime = lastWrite;
    // A creation time that differs from the last write is what makes TrimLogFiles count the file
    // as completed. The 30 seconds are arbitrary; only the difference matters.
    e.creationTime = fake::FileTimeFromTicks(fake::TicksOf(lastWrite) - 30 * kSecond);
    e.sizeLow = size;
    return e;
}

// An active file: its last write is its creation.
fake::FileEntry Active(const std::string& name, DWORD size) {
    fake::FileEntry e;
    e.name = name;
    // Both times must stay equal, or the file would count as completed. The moment lies more than
    // a day after the completed files it is listed with, so an active file wrongly taken into the
    // sorting would come out as the newest.
    e.creationTime = e.lastWriteTime = At(100000);
    e.sizeLow = size;
    return e;
}

// The text expected in the reference file for a last write at At(seconds). It leaves out the
// conversion to local time, so it fits only while the platform's local offset is zero;
// ReferenceTextTest sets an offset and spells its texts out instead.
std::string Reference(std::uint64_t seconds, int millisecond = 0) {
    FILETIME t = At(seconds, millisecond);
    SYSTEMTIME st;
    os::FileTimeToSystemTime(&t, &st);
    char b[64];
    // Milliseconds are not padded, unlike the other parts after the year: 45 ms gives ".45" and 5
    // ms gives ".5".
    std::snprintf(b, sizeof b, "%d-%02d-%02d %02d:%02d:%02d.%d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond, st.wMilliseconds);
    return b;
}

// Shared base for the retention tests. A test fills the fake directory, sets a quota if it needs
// one other than 50 MB, calls TrimLogFiles once, then reads back the messages, the deletions in
// order and the reference file.
class RetentionTest : public CoreTest {
protected:
    void SetUp() override {
        char path[261];
        // Called for its side effect: it leaves the log directory in _pszLogDirectory, and the
        // next check makes sure that this is the directory the tests put their files in.
        ASSERT_EQ(BuildTraceFilePath(path, sizeof path, 0), S_OK);
        ASSERT_STREQ(_pszLogDirectory, kDirectory);
        // Clearing comes last, so that what building the path logged is not counted by tests that
        // compare all messages or count calls.
        fake::ClearDebugLines();
        fake::ClearCallLog();
    }

    // Must run before TrimLogFiles to have an effect. Tests that skip it expect the quota of 50
    // MB.
    static void SetQuota(DWORD mb) { fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettings, "QuotaInMB", mb); }

    // `count` completed files of 1 MiB, file i written i seconds after 10:00:00,
    // listed in an order that is not by time.
    static void AddCompletedFiles(int count, DWORD size = kMiB) {
        std::vector<fake::FileEntry> entries;
        for (int i = 0; i < count; ++i) {
            // The counts in use (11, 13, 60, 101) share no factor with 7; 60 gives 0, 7, ..., 56,
            // 3, 10 and so on. A count of 14 would list just the files 0 and 7, seven times each.
            int n = (i * 7) % count;  // a permutation when gcd(7, count) == 1
            entries.push_back(Completed(Name(n), At(static_cast<std::uint64_t>(n)), size));
        }
        fake::AddFiles(kDirectory, std::move(entries));
    }

    static std::vector<std::string> TrimMessages() {
        std::vector<std::string> r;
        for (const std::string& m : fake::Messages()) {
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // does not scan the rest of the line.
            if (m.rfind("@TrimLogFiles|", 0) == 0) r.push_back(m);
        }
        return r;
    }

    // Names in the order of deletion, which several tests compare. A file whose deletion failed
    // does not appear.
    static std::vector<std::string> DeletedNames() {
        std::vector<std::string> r;
        for (const std::string& p : fake::DeletedFiles()) r.push_back(p.substr(std::strlen(kDirectory)));
        return r;
    }

    // Names(0, 35) gives the 35 names 0 to 34.
    static std::vector<std::string> Names(int from, int to) {  // [from, to)
        std::vector<std::string> r;
        for (int i = from; i < to; ++i) r.push_back(Name(i));
        return r;
    }

    void TearDown() override {
        // Checked after each test of this fixture and those derived from it, so the runs that end
        // early on a failure must close their handles too. The count is read before the base class
        // tears down.
        EXPECT_EQ(fake::OpenHandleCount(), 0u) << "the search and the reference file are closed";
        CoreTest::TearDown();
    }
};

// 60 MiB is over the quota of 50, and half the quota is to be kept. The newest 25 files, 35 to 59,
// fill that, so 0 to 34 go and the write time of file 34 becomes the reference.
TEST_F(RetentionTest, WorkedExampleDeletesThe35OldestOldestFirst) {
    AddCompletedFiles(60);  // listed out of order
    TrimLogFiles();

    EXPECT_THAT(DeletedNames(), ElementsAreArray(Names(0, 35)));
    EXPECT_THAT(TrimMessages(),
                ElementsAre("@TrimLogFiles|Active size = 0 bytes (0.000000 MB)",
                            "@TrimLogFiles|Completed 60 files, size = 62914560 bytes (60.000000 MB)",
                            "@TrimLogFiles|quotaInMB = 50, sizeToKeepInMB = 25",
                            "@TrimLogFiles|Size to retain is 26214400 bytes (25.000000 MB)",
                            "@TrimLogFiles|Number of files to be deleted - 35",
                            "@TrimLogFiles|Reference time - " + Reference(34)));
    EXPECT_EQ(fake::FileContents(kReference), Reference(34));
    auto create = fake::CallsTo("CreateFileA");
    ASSERT_EQ(create.size(), 1u);
    // Write access, no sharing, and disposition 2 (CREATE_ALWAYS), which empties a file that
    // already exists.
    EXPECT_THAT(create[0].args, ElementsAre(std::string("\"") + kReference + "\"", "0x40000000", "0x0", "NULL", "2",
                                            "0x80", "NULL"));
    auto search = fake::CallsTo("FindFirstFileA");
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(search[0].args[0], std::string("\"") + kDirectory + "*.etl\"");
}

// Active bytes use up part of the size to keep: 25 MiB less 3 leaves room for 22 completed files,
// 38 to 59, so 38 go. The size to retain in the message includes the active files.
TEST_F(RetentionTest, WorkedExampleWithActiveBytesDeletes38) {
    AddCompletedFiles(60);
    fake::AddFile(kDirectory, Active("other-1.etl", kMiB));
    fake::AddFile(kDirectory, Active("other-2.etl", 2 * kMiB));
    TrimLogFiles();
    EXPECT_THAT(DeletedNames(), ElementsAreArray(Names(0, 38)));
    auto messages = TrimMessages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], "@TrimLogFiles|Active size = 3145728 bytes (3.000000 MB)");
    EXPECT_EQ(messages[3], "@TrimLogFiles|Size to retain is 26214400 bytes (25.000000 MB)");
    EXPECT_EQ(fake::FileContents(kReference), Reference(37));
}

// One total close to the quota of 52428800 bytes, and whether it must start the trimming.
struct QuotaCase {
    const char* name;
    DWORD completedBytes;  // spread over 50 files, the last one taking the rest
    // 0 means that no active file is listed at all.
    DWORD activeBytes;
    bool trims;
};

class QuotaBoundaryTest : public RetentionTest, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(QuotaBoundaryTest, ReachingTheQuotaExactlyStartsTheTrimming) {
    const QuotaCase& c = GetParam();
    std::vector<fake::FileEntry> entries;
    DWORD left = c.completedBytes;
    for (int i = 0; i < 50; ++i) {
        // The first 49 files take 1 MiB each and the last takes what is left, so the sum is exact
        // to the byte: 52428799 leaves 1048575 for file 49.
        DWORD size = i < 49 ? std::min<DWORD>(left, kMiB) : left;
        entries.push_back(Completed(Name(i), At(static_cast<std::uint64_t>(i)), size));
        left -= size;
    }
    fake::AddFiles(kDirectory, std::move(entries));
    if (c.activeBytes != 0) fake::AddFile(kDirectory, Active("active.etl", c.activeBytes));
    TrimLogFiles();

    auto messages = TrimMessages();
    // The third message is where the two outcomes part; the two before it report the active and
    // completed sizes in both.
    ASSERT_GE(messages.size(), 3u);
    if (c.trims) {
        EXPECT_EQ(messages[2], "@TrimLogFiles|quotaInMB = 50, sizeToKeepInMB = 25");
        EXPECT_FALSE(fake::DeletedFiles().empty());
    } else {
        // Exactly three: below the quota the run ends with this line and neither deletes a file
        // nor writes the reference.
        EXPECT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[2], "@TrimLogFiles|Quota of 50 MB not reached");
        EXPECT_TRUE(fake::DeletedFiles().empty());
        EXPECT_FALSE(fake::FileContents(kReference).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuotaBoundaryTest,
                         ::testing::Values(QuotaCase{"one_byte_short", 52428799, 0, false},
                                           QuotaCase{"exactly_the_quota", 52428800, 0, true},
                                           QuotaCase{"active_files_count_toward_it", 52428799, 1, true},
                                           QuotaCase{"active_one_byte_short", 52428798, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Half of 11 is kept as 5, not 5.5 or 6. Files 8 to 12 fill the 5 MiB, which leaves 0 to 7 to
// delete.
TEST_F(RetentionTest, OddQuotaKeepsHalfRoundedDown) {
    SetQuota(11);
    AddCompletedFiles(13);
    TrimLogFiles();
    auto messages = TrimMessages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[2], "@TrimLogFiles|quotaInMB = 11, sizeToKeepInMB = 5");
    EXPECT_EQ(messages[3], "@TrimLogFiles|Size to retain is 5242880 bytes (5.000000 MB)");
    EXPECT_THAT(DeletedNames(), ElementsAreArray(Names(0, 8)));
}

// The four newest files make 4 MiB and the fifth MiB falls inside the group of three. The whole
// group is kept, so 7 MiB stay although 5 were asked for, and only the six older files go.
TEST_F(RetentionTest, GroupOfEqualTimesIsNeverSplit) {
    SetQuota(10);  // keep 5 MB
    // Four newest with distinct times, then three sharing one time, then six older ones.
    std::vector<fake::FileEntry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back(Completed(Name(i), At(static_cast<std::uint64_t>(i))));
    for (int i = 6; i < 9; ++i) entries.push_back(Completed(Name(i), At(50)));
    for (int i = 9; i < 13; ++i) entries.push_back(Completed(Name(i), At(static_cast<std::uint64_t>(100 + i))));
    // Newest first, so the expected order of deletion can come only from sorting.
    std::reverse(entries.begin(), entries.end());
    fake::AddFiles(kDirectory, std::move(entries));
    TrimLogFiles();

    EXPECT_THAT(DeletedNames(), ElementsAreArray(Names(0, 6)));
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|Size to retain is 7340032 bytes (7.000000 MB)"), 1u);
    EXPECT_EQ(fake::FileContents(kReference), Reference(5));
}

// The newest file gives 1 MiB and the fifth MiB falls among ten files of equal time. Keeping that
// group whole leaves nothing older, so all 11 files stay although the quota of 10 MB is exceeded.
TEST_F(RetentionTest, GroupReachingBackToTheOldestRetainsEverything) {
    SetQuota(10);
    // A text that no run here would write, to show that the reference is left as it was when
    // nothing is deleted.
    fake::SetFileContents(kReference, "2020-01-01 00:00:00.0");
    std::vector<fake::FileEntry> entries;
    entries.push_back(Completed(Name(99), At(500)));
    for (int i = 0; i < 10; ++i) entries.push_back(Completed(Name(i), At(7)));
    fake::AddFiles(kDirectory, std::move(entries));
    TrimLogFiles();

    EXPECT_TRUE(fake::DeletedFiles().empty());
    auto messages = TrimMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "@TrimLogFiles|All completed files are retained");
    EXPECT_EQ(fake::FileContents(kReference), "2020-01-01 00:00:00.0");
    EXPECT_EQ(fake::CountCalls("CreateFileA"), 0u);
}

TEST_F(RetentionTest, ActiveFilesAloneAtTheSizeToKeepDeleteEveryCompletedFileInSearchOrder) {
    SetQuota(10);  // keep 5 MB
    // 5 MiB active and 5 MiB completed just reach the quota, and the active files alone fill the
    // size to keep, so no completed file is retained.
    fake::AddFile(kDirectory, Active("busy.etl", 5 * kMiB));
    // Search order differs from time order; the newest is neither first nor last.
    const int order[] = {3, 0, 4, 1, 2};
    for (int n : order) fake::AddFile(kDirectory, Completed(Name(n), At(static_cast<std::uint64_t>(n * 10))));
    TrimLogFiles();

    EXPECT_THAT(DeletedNames(), ElementsAre(Name(3), Name(0), Name(4), Name(1), Name(2)));
    // No retained size is worked out on this path, so that message must be missing.
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|Size to retain"), 0u);
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|Number of files to be deleted - 5"), 1u);
    // Unsorted, the reference still records the newest file deleted, not the last one listed.
    EXPECT_EQ(fake::FileContents(kReference), Reference(40));
}

// A failed deletion neither stops the run nor changes the selection: 33 of the 35 files go, and
// the reference time is still that of file 34, although it remains on disk.
TEST_F(RetentionTest, FileThatCannotBeDeletedIsSkippedAndStillGivesTheReferenceTime) {
    AddCompletedFiles(60);
    fake::FailDeleteOf(Name(34), ERROR_SHARING_VIOLATION);  // the newest selected
    fake::FailDeleteOf(Name(3), ERROR_ACCESS_DENIED);
    TrimLogFiles();

    std::vector<std::string> expected = Names(0, 34);
    // Works as an index because the names start at 0, so element 3 is Name(3).
    expected.erase(expected.begin() + 3);
    EXPECT_THAT(DeletedNames(), ElementsAreArray(expected));
    EXPECT_EQ(fake::CountMessagesStartingWith(
                  WithStatus("@TrimLogFiles|Failed to delete completed file - " + Name(3), Win32Hr(ERROR_ACCESS_DENIED))),
              1u);
    EXPECT_EQ(fake::CountMessagesStartingWith(WithStatus("@TrimLogFiles|Failed to delete completed file - " + Name(34),
                                                         Win32Hr(ERROR_SHARING_VIOLATION))),
              1u);
    EXPECT_EQ(fake::FileContents(kReference), Reference(34));
}

TEST_F(RetentionTest, PathThatDoesNotFitSkipsThatFile) {
    SetQuota(10);
    AddCompletedFiles(11);
    const std::string longName(250, 'x');
    // The name of 254 characters fits a directory entry, but with the 24 of the directory the path
    // is longer than MAX_PATH. Its time puts it between files 0 and 1, so the run has to carry on
    // past it to delete 1 to 5.
    fake::AddFile(kDirectory, Completed(longName + ".etl", At(0, 500)));
    TrimLogFiles();
    EXPECT_EQ(fake::CountMessagesStartingWith(
                  WithStatus("@TrimLogFiles|StringCchPrintfEx returned.", STRSAFE_E_INSUFFICIENT_BUFFER)),
              1u);
    EXPECT_THAT(DeletedNames(), ElementsAreArray(Names(0, 6)));
    EXPECT_THAT(fake::ListedFiles(kDirectory), ::testing::Contains(longName + ".etl"));
}

// The same moment with different milliseconds, and the exact text the reference file must then
// hold.
struct ReferenceTextCase {
    const char* name;
    int millisecond;
    const char* text;
};

class ReferenceTextTest : public RetentionTest, public ::testing::WithParamInterface<ReferenceTextCase> {};

TEST_P(ReferenceTextTest, LocalTimeWithMillisecondsWithoutLeadingZeros) {
    // The newest file deleted was written at 13:07:09 UTC; local time is one hour ahead.
    fake::SetLocalFileTimeOffset(3600 * static_cast<std::int64_t>(kSecond));
    SetQuota(10);  // keep 5 MB: the five newest files of 1 MiB
    std::vector<fake::FileEntry> entries;
    const FILETIME newestDeleted = fake::MakeFileTime(2024, 3, 5, 13, 7, 9, GetParam().millisecond);
    // These two files make 5 MiB and the five newer ones another 5, which just reaches the quota.
    // The newer five fill the size to keep, so file 1 is the newest one deleted and gives the
    // time.
    entries.push_back(Completed(Name(0), fake::MakeFileTime(2024, 3, 5, 12, 0, 0), 2 * kMiB));
    entries.push_back(Completed(Name(1), newestDeleted, 3 * kMiB));
    for (int i = 2; i < 7; ++i) entries.push_back(Completed(Name(i), fake::MakeFileTime(2024, 3, 5, 14, i, 0)));
    fake::AddFiles(kDirectory, std::move(entries));
    TrimLogFiles();

    EXPECT_THAT(DeletedNames(), ElementsAre(Name(0), Name(1)));
    EXPECT_EQ(fake::FileContents(kReference), std::string(GetParam().text));
    auto writes = fake::CallsTo("WriteFile");
    ASSERT_EQ(writes.size(), 1u);
    // The second argument kept for WriteFile is the byte count, 22 for the text ending in ".45".
    EXPECT_EQ(writes[0].args[1], std::to_string(std::strlen(GetParam().text))) << "no terminator, no line end";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceTextTest,
                         ::testing::Values(ReferenceTextCase{"ms_45_is_22_bytes", 45, "2024-03-05 14:07:09.45"},
                                           ReferenceTextCase{"ms_5", 5, "2024-03-05 14:07:09.5"},
                                           ReferenceTextCase{"ms_450", 450, "2024-03-05 14:07:09.450"},
                                           ReferenceTextCase{"ms_0", 0, "2024-03-05 14:07:09.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, LaterRunReplacesTheReferenceWhole) {
    // Longer than the new text (39 characters against 21), so its tail would show if the file were
    // overwritten without being emptied first.
    fake::SetFileContents(kReference, "an older and much longer reference text");
    AddCompletedFiles(60);
    TrimLogFiles();
    EXPECT_EQ(fake::FileContents(kReference), Reference(34));
}

// One step of writing the reference file that is made to fail. The steps come in the order
// conversion to local time, conversion to calendar time, create, write.
struct ReferenceFailureCase {
    const char* name;
    // The platform function's name, as FailNextCall takes it.
    const char* op;
    DWORD error;
    const char* message;
    bool created;  // the reference file was created (and closed) before the failure
};

class ReferenceFailureTest : public RetentionTest, public ::testing::WithParamInterface<ReferenceFailureCase> {};

TEST_P(ReferenceFailureTest, ReportsAndEndsTheRun) {
    const ReferenceFailureCase& c = GetParam();
    AddCompletedFiles(60);
    // Set after the files are listed and just before the run, so the failure hits the first such
    // call that TrimLogFiles makes.
    fake::FailNextCall(c.op, c.error);
    TrimLogFiles();
    EXPECT_EQ(DeletedNames().size(), 35u) << "the deletions are done first";
    auto messages = TrimMessages();
    ASSERT_FALSE(messages.empty());
    // The failure is the last message, so no later step is tried. A failed conversion therefore
    // leaves an existing reference file untouched.
    EXPECT_EQ(messages.back(), WithStatus(c.message, Win32Hr(c.error)));
    EXPECT_EQ(fake::FileCreateCount(kReference), c.created ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReferenceFailureTest,
    ::testing::Values(
        ReferenceFailureCase{"to_local_time", "FileTimeToLocalFileTime", ERROR_INVALID_PARAMETER,
                             "@TrimLogFiles|Failed to convert file time to local file time", false},
        ReferenceFailureCase{"to_calendar", "FileTimeToSystemTime", ERROR_INVALID_PARAMETER,
                             "@TrimLogFiles|Failed to convert local file time to system time", false},
        ReferenceFailureCase{"create", "CreateFileA", ERROR_ACCESS_DENIED,
                             "@TrimLogFiles|Failed to create reference file.", false},
        ReferenceFailureCase{"write", "WriteFile", ERROR_DISK_FULL, "@TrimLogFiles|Failed to write reference file.",
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, NoMatchingFileGivesOneLineWithFileNotFound) {
    fake::SetFileContents(kReference, "x");  // a file, but no trace file
    fake::AddFile(kDirectory, Completed("notes.txt", At(1)));
    TrimLogFiles();
    // Compares all messages, not just those of TrimLogFiles, so any extra line from elsewhere
    // would fail the test.
    EXPECT_THAT(fake::Messages(), ElementsAre(WithStatus("@TrimLogFiles|FindFirstFile returned INVALID_HANDLE_VALUE",
                                                         Win32Hr(ERROR_FILE_NOT_FOUND))));
}

// 101.5 MiB is far over the quota, yet without a completed file the run ends before it looks at
// the quota. Active files count toward the total but are not deleted.
TEST_F(RetentionTest, OnlyActiveFilesDeleteNothing) {
    fake::AddFile(kDirectory, Active("a.etl", 3 * kMiB / 2));
    fake::AddFile(kDirectory, Active("b.etl", 100 * kMiB));
    TrimLogFiles();
    EXPECT_THAT(TrimMessages(), ElementsAre("@TrimLogFiles|Active size = 106430464 bytes (101.500000 MB)",
                                            "@TrimLogFiles|No completed files found"));
    EXPECT_TRUE(fake::DeletedFiles().empty());
}

TEST_F(RetentionTest, ListingThatFailsMidwayGoesOnWithWhatItHas) {
    AddCompletedFiles(60);
    // The first file comes from FindFirstFileA, so failing the first FindNextFileA leaves a list
    // of one. Its 1 MiB is below the quota, so nothing is deleted on the strength of a partial
    // listing.
    fake::FailNextCall("FindNextFileA", ERROR_ACCESS_DENIED);
    TrimLogFiles();
    auto messages = TrimMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "@TrimLogFiles|Completed 1 files, size = 1048576 bytes (1.000000 MB)");
    EXPECT_EQ(messages.back(), "@TrimLogFiles|Quota of 50 MB not reached");
}

// ---- Sums beyond 32 bits ---------------------------------------------------------------

TEST_F(RetentionTest, SumsDoNotWrapAt4GiB) {
    // Two files of 2 GiB: a 32-bit sum would be 0 and report the quota as not reached.
    SetQuota(2048);
    // The newest file is kept although its 2 GiB are twice the size to keep: files are retained
    // until that size is reached, and the one that reaches it stays.
    fake::AddFile(kDirectory, Completed(Name(0), At(0), 0x80000000u));
    fake::AddFile(kDirectory, Completed(Name(1), At(1), 0x80000000u));
    TrimLogFiles();
    EXPECT_THAT(TrimMessages(),
                ElementsAre("@TrimLogFiles|Active size = 0 bytes (0.000000 MB)",
                            "@TrimLogFiles|Completed 2 files, size = 4294967296 bytes (4096.000000 MB)",
                            "@TrimLogFiles|quotaInMB = 2048, sizeToKeepInMB = 1024",
                            "@TrimLogFiles|Size to retain is 2147483648 bytes (2048.000000 MB)",
                            "@TrimLogFiles|Number of files to be deleted - 1", "@TrimLogFiles|Reference time - " + Reference(0)));
    EXPECT_THAT(DeletedNames(), ElementsAre(Name(0)));
}

TEST_F(RetentionTest, ActivePlusCompletedBeyond4GiBReachesTheQuota) {
    SetQuota(2048);
    fake::AddFile(kDirectory, Active("a.etl", 0xFFFFFFFFu));
    fake::AddFile(kDirectory, Active("b.etl", 0xFFFFFFFFu));
    // The 2 bytes are chosen to bring the total to 8589934592, exactly twice 2^32, so a sum of 32
    // bits would come out as 0 and miss the quota.
    fake::AddFile(kDirectory, Completed(Name(0), At(0), 2));
    TrimLogFiles();
    // Active alone reaches the size to keep: the completed file goes.
    EXPECT_THAT(DeletedNames(), ElementsAre(Name(0)));
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|Active size = 8589934590 bytes (8191.999998 MB)"), 1u);
}

TEST_F(RetentionTest, OnlyTheLow32BitsOfASizeCount) {
    fake::FileEntry big = Completed(Name(0), At(0), 5);
    // One unit of the high part stands for 4 GiB, so the entry describes 4294967301 bytes, of
    // which the message reports 5.
    big.sizeHigh = 1;
    fake::AddFile(kDirectory, big);
    TrimLogFiles();
    EXPECT_EQ(fake::CountMessagesStartingWith("@TrimLogFiles|Completed 1 files, size = 5 bytes (0.000005 MB)"), 1u);
}

// ---- The list cannot grow ----------------------------------------------------------------

TEST_F(RetentionTest, ListThatCannotGrowEndsTheRunCleanly) {
    AddCompletedFiles(101);
    fake::SetCallLogEnabled(false);  // only the list's own growth is to fail
    // The list's storage reaches this size only when it grows past 32 records.
    {
        // The scope ends right after the run, so the checks below can allocate again.
        testing::ScopedFailingAllocations failing(64 * sizeof(WIN32_FIND_DATAA));
        TrimLogFiles();
    }

    // The whole output is this one line. Unlike a listing that breaks off, a list that cannot grow
    // ends the run before any size is reported or file deleted.
    EXPECT_THAT(TrimMessages(),
                ElementsAre(WithStatus("@TrimLogFiles|Not enough memory to list the completed files", E_OUTOFMEMORY)));
    EXPECT_TRUE(fake::DeletedFiles().empty());
    // The search must be closed on this path too. CallCount still gives the number here although
    // the call log is off.
    EXPECT_EQ(fake::CallCount("FindClose"), 1);
}

}  // namespace
}  // namespace vorlog
