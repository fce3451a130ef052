// BuildTraceFilePath: both roots, the directories, the three module-wide
// strings and every failure with its status and what it leaves behind.
#include "vorlog/trace_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit_support.h"
#include "vorlog/module_state.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using testing::CoreTest;
using testing::Win32Hr;
using testing::WithStatus;

constexpr std::size_t kDiagLineSizeForTest = 256;
constexpr const char* kWorkedExample = "C:\\Temp\\HVNAmbrelLogs\\1\\hostapp.exe-20240305-091502-1-4242-%d.etl";

class TracePathTest : public CoreTest {
protected:
    HRESULT Build(int flag) {
        std::memset(m_path, 0, sizeof m_path);
        return BuildTraceFilePath(m_path, sizeof m_path, flag);
    }
    std::string Path() const { return m_path; }

    static std::string Str(const char* p) { return p == nullptr ? std::string("<null>") : std::string(p); }

    static void ExpectStrings(const std::string& directory) {
        EXPECT_EQ(Str(_pszLogDirectory), directory);
        EXPECT_EQ(Str(_pszReferenceFile), directory + "reference");
        EXPECT_EQ(Str(_pszLogFileSearchPattern), directory + "*.etl");
        // Each block exactly fits its text and terminator.
        EXPECT_EQ(fake::BlockSize(_pszLogDirectory), directory.size() + 1);
        EXPECT_EQ(fake::BlockSize(_pszReferenceFile), directory.size() + 10);
        EXPECT_EQ(fake::BlockSize(_pszLogFileSearchPattern), directory.size() + 6);
    }

    char m_path[261];
};

TEST_F(TracePathTest, WorkedExampleToTheCharacter) {
    fake::SetModuleBaseName("hostapp.exe");
    fake::SetProcessId(4242);
    fake::SetSessionId(1);
    fake::SetLocalTimeOffsetSeconds(3600);
    fake::SetLocalTime(2024, 3, 5, 9, 15, 2);
    fake::SetTempPath("C:\\Temp\\");

    ASSERT_EQ(Build(0), S_OK);
    EXPECT_EQ(Path(), kWorkedExample);
    ExpectStrings("C:\\Temp\\HVNAmbrelLogs\\1\\");
    EXPECT_THAT(HostMessages(), ElementsAre(WithStatus("@BuildTraceFilePath|GetTempPath returned C:\\Temp\\", 0),
                                            WithStatus("@BuildTraceFilePath|Returned", 0)));
    EXPECT_THAT(fake::CreatedDirectories(), ElementsAre("C:\\Temp\\HVNAmbrelLogs\\", "C:\\Temp\\HVNAmbrelLogs\\1\\"));
    auto temp = fake::CallsTo("GetTempPathA");
    ASSERT_EQ(temp.size(), 1u);
    EXPECT_EQ(temp[0].args[0], "261");
}

TEST_F(TracePathTest, ExistingDirectoriesAreNoError) {
    fake::AddDirectory("C:\\Temp\\HVNAmbrelLogs");
    fake::AddDirectory("C:\\Temp\\HVNAmbrelLogs\\1");
    ASSERT_EQ(Build(0), S_OK);
    EXPECT_EQ(Path(), kWorkedExample);
    EXPECT_TRUE(fake::CreatedDirectories().empty());
}

TEST_F(TracePathTest, SessionZeroNamesItsDirectoryZero) {
    fake::SetSessionId(0);
    ASSERT_EQ(Build(0), S_OK);
    EXPECT_EQ(Path(), "C:\\Temp\\HVNAmbrelLogs\\0\\hostapp.exe-20240305-091502-0-4242-%d.etl");
}

struct RootCase {
    const char* name;
    int flag;
    const char* folder;
    const char* root;  // what the "GetTempPath returned" line shows
    std::vector<std::string> created;
};

class ProgramFilesRootTest : public TracePathTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(ProgramFilesRootTest, JoinsCreatesAndNames) {
    const RootCase& c = GetParam();
    fake::SetProgramFilesPath(c.folder);
    ASSERT_EQ(Build(c.flag), S_OK);
    const std::string directory = std::string(c.root) + "HVNAmbrelLogs\\1\\";
    EXPECT_EQ(Path(), directory + "hostapp.exe-20240305-091502-1-4242-%d.etl");
    ExpectStrings(directory);
    EXPECT_EQ(HostMessages().front(), WithStatus(std::string("@BuildTraceFilePath|GetTempPath returned ") + c.root, 0));
    EXPECT_THAT(fake::CreatedDirectories(), ::testing::ElementsAreArray(c.created));
    auto folder = fake::CallsTo("SHGetFolderPathA");
    ASSERT_EQ(folder.size(), 1u);
    EXPECT_EQ(folder[0].args[1], "0x2A");
    EXPECT_EQ(folder[0].args[3], "0") << "the current path, not the default one";
    EXPECT_EQ(fake::CountCalls("GetTempPathA"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFilesRootTest,
    ::testing::Values(
        RootCase{"flag_one", 1, "C:\\Program Files (x86)", "C:\\Program Files (x86)\\Halvane\\Logs\\",
                 {"C:\\Program Files (x86)\\Halvane", "C:\\Program Files (x86)\\Halvane\\Logs",
                  "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\",
                  "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"}},
        RootCase{"flag_two_like_one", 2, "C:\\Program Files (x86)", "C:\\Program Files (x86)\\Halvane\\Logs\\",
                 {"C:\\Program Files (x86)\\Halvane", "C:\\Program Files (x86)\\Halvane\\Logs",
                  "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\",
                  "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"}},
        RootCase{"negative_flag_like_one", -1, "D:\\PF", "D:\\PF\\Halvane\\Logs\\",
                 {"D:\\PF\\Halvane", "D:\\PF\\Halvane\\Logs", "D:\\PF\\Halvane\\Logs\\HVNAmbrelLogs\\",
                  "D:\\PF\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"}},
        RootCase{"trailing_backslash_not_doubled", 1, "D:\\PF\\", "D:\\PF\\Halvane\\Logs\\",
                 {"D:\\PF\\Halvane", "D:\\PF\\Halvane\\Logs", "D:\\PF\\Halvane\\Logs\\HVNAmbrelLogs\\",
                  "D:\\PF\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TracePathTest, FolderLookupThatWritesNothingGivesARelativeRoot) {
    fake::SetFolderPathUnwritten(S_OK);
    ASSERT_EQ(Build(1), S_OK);
    EXPECT_EQ(Path(), "Halvane\\Logs\\HVNAmbrelLogs\\1\\hostapp.exe-20240305-091502-1-4242-%d.etl");
    EXPECT_EQ(HostMessages().front(), WithStatus("@BuildTraceFilePath|GetTempPath returned Halvane\\Logs\\", 0));
    EXPECT_TRUE(fake::DirectoryExists("Halvane\\Logs\\HVNAmbrelLogs\\1"));
}

TEST_F(TracePathTest, ExistingProgramFilesRootIsNoError) {
    fake::AddDirectory("C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\1");
    fake::AddDirectory("C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs");
    fake::AddDirectory("C:\\Program Files (x86)\\Halvane\\Logs");
    fake::AddDirectory("C:\\Program Files (x86)\\Halvane");
    ASSERT_EQ(Build(1), S_OK);
    EXPECT_TRUE(fake::CreatedDirectories().empty());
}

// ---- Failures ------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    int flag;
    void (*arrange)();
    HRESULT status;
    const char* message;  // without its status part
    bool stringsReplaced;  // all three hold the new directory afterwards
};

// The earlier strings, from a first call in session 7.
constexpr const char* kEarlierDirectory = "C:\\Temp\\HVNAmbrelLogs\\7\\";

std::vector<FailureCase> FailureCases() {
    return {
        {"step1_temp_path_fails", 0, [] { fake::FailNextCall("GetTempPathA", ERROR_ACCESS_DENIED); },
         Win32Hr(ERROR_ACCESS_DENIED), "@BuildTraceFilePath|On GetTempPath", false},
        {"step1_temp_path_longer_than_the_buffer", 0, [] { fake::SetTempPath("C:\\" + std::string(300, 't') + "\\"); },
         Win32Hr(ERROR_INSUFFICIENT_BUFFER), "@BuildTraceFilePath|On GetTempPath", false},
        {"step2_folder_lookup_fails", 1, [] { fake::FailNextCall("SHGetFolderPathA", ERROR_ACCESS_DENIED); },
         Win32Hr(ERROR_ACCESS_DENIED), "@BuildTraceFilePath|On SHGetFolderPath", false},
        {"step4_root_creation_refused", 1, [] { fake::FailNextCall("CreateDirectoryA", ERROR_ACCESS_DENIED); },
         Win32Hr(ERROR_ACCESS_DENIED), "@BuildTraceFilePath|Failed to create directory: Access is denied.", false},
        {"step7_no_room_for_product_directory", 0,
         [] { fake::SetTempPath("C:\\" + std::string(250, 't') + "\\"); }, STRSAFE_E_INSUFFICIENT_BUFFER,
         "@BuildTraceFilePath|On StringCchPrintfEx", false},
        {"step8_product_directory_refused", 0, [] { fake::FailNextCall("CreateDirectoryA", ERROR_ACCESS_DENIED); },
         Win32Hr(ERROR_ACCESS_DENIED), "@BuildTraceFilePath|On CreateDirectory", false},
        {"step9_session_id_fails", 0, [] { fake::FailNextCall("ProcessIdToSessionId", ERROR_INVALID_PARAMETER); },
         Win32Hr(ERROR_INVALID_PARAMETER), "@BuildTraceFilePath|On ProcessIdToSessionId", false},
        {"step10_no_room_for_session_directory", 0,
         [] { fake::SetTempPath("C:\\" + std::string(241, 't') + "\\"); },  // 245 characters: 2 left after step 7
         STRSAFE_E_INSUFFICIENT_BUFFER, "@BuildTraceFilePath|On StringCchPrintfEx", false},
        {"step11_trace_directory_refused", 0,
         [] { fake::FailCall("CreateDirectoryA", fake::CallCount("CreateDirectoryA") + 2, ERROR_DISK_FULL); },
         Win32Hr(ERROR_DISK_FULL), "@BuildTraceFilePath|On CreateDirectory", false},
        {"step13_module_name_fails", 0, [] { fake::FailNextCall("K32GetModuleBaseNameA", ERROR_ACCESS_DENIED); },
         Win32Hr(ERROR_ACCESS_DENIED), "@BuildTraceFilePath|On GetModuleBaseName", true},
        {"step14_no_local_time", 0, [] { fake::FailNextCall("_localtime64", ERROR_INVALID_PARAMETER); }, E_INVALIDARG,
         "@BuildTraceFilePath|On _localtime64", true},
        {"step14_suffix_does_not_fit", 0, [] { fake::SetModuleBaseName(std::string(230, 'n')); },
         STRSAFE_E_INSUFFICIENT_BUFFER, "@BuildTraceFilePath|On StringCchPrintfEx", true},
        {"step14_name_used_all_room", 0, [] { fake::SetModuleBaseName(std::string(237, 'n')); },
         STRSAFE_E_INVALID_PARAMETER, "@BuildTraceFilePath|On StringCchPrintfEx", true},
    };
}

class TracePathFailureTest : public TracePathTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TracePathFailureTest, ReportsOnceReturnsStatusAndLeavesTheStrings) {
    const FailureCase& c = GetParam();
    fake::SetSessionId(7);
    ASSERT_EQ(Build(0), S_OK);
    fake::SetSessionId(1);
    fake::ClearDebugLines();
    c.arrange();

    EXPECT_EQ(Build(c.flag), c.status);
    std::vector<std::string> messages = HostMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), WithStatus(c.message, c.status));
    for (const std::string& m : messages) {
        // A line cut at its 256-byte buffer has no room left for the status.
        if (m.size() + std::strlen("LINE 1234|") < kDiagLineSizeForTest - 1) {
            EXPECT_NE(m.find("|HRESULT=0x"), std::string::npos) << "every message carries a status: " << m;
        }
        EXPECT_EQ(m.find("@BuildTraceFilePath|Returned"), std::string::npos);
    }
    const std::string newDirectory = "C:\\Temp\\HVNAmbrelLogs\\1\\";
    ExpectStrings(c.stringsReplaced ? newDirectory : kEarlierDirectory);
    EXPECT_EQ(fake::OutstandingBlocks(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Steps, TracePathFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TracePathTest, FolderLookupFailureTouchesNothing) {
    fake::FailNextCall("SHGetFolderPathA", ERROR_ACCESS_DENIED);
    std::memset(m_path, '#', sizeof m_path);
    EXPECT_EQ(BuildTraceFilePath(m_path, sizeof m_path, 1), Win32Hr(ERROR_ACCESS_DENIED));
    EXPECT_EQ(m_path[0], '#');
    EXPECT_TRUE(fake::CreatedDirectories().empty());
    EXPECT_EQ(_pszLogDirectory, nullptr);
    EXPECT_EQ(fake::MallocCount(), 0);
}

// The directory line carries the system's own text for the error, asked for
// in the system's default language; the status part of the same line uses
// DiagTrace's neutral language.
TEST_F(TracePathTest, DirectoryFailureTextIsInTheSystemDefaultLanguage) {
    fake::FailNextCall("CreateDirectoryA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Build(1), Win32Hr(ERROR_ACCESS_DENIED));
    std::vector<fake::Call> texts = fake::CallsTo("FormatMessageA");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].args[0], "0x1200");
    EXPECT_EQ(texts[0].args[2], "0x5");  // the Windows error itself, not its HRESULT
    EXPECT_EQ(texts[0].args[3], "0x800");
    EXPECT_EQ(texts[1].args[2], "0x80070005");
    EXPECT_EQ(texts[1].args[3], "0x400");
}

TEST_F(TracePathTest, SuffixThatDoesNotFitLeavesTheDestinationCutAndTerminated) {
    fake::SetModuleBaseName(std::string(230, 'n'));
    EXPECT_EQ(Build(0), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::strlen(m_path), 260u);
}

struct MallocCase {
    const char* name;
    int failing;  // 1: directory, 2: reference file, 3: search pattern
    const char* message;
};

class TracePathMallocTest : public TracePathTest, public ::testing::WithParamInterface<MallocCase> {};

TEST_P(TracePathMallocTest, StringsBeforeAreNewTheFailingOneNullTheRestUnchanged) {
    const MallocCase& c = GetParam();
    fake::SetSessionId(7);
    ASSERT_EQ(Build(0), S_OK);
    fake::SetSessionId(1);
    fake::ClearDebugLines();
    fake::FailMalloc(fake::MallocCount() + c.failing);

    EXPECT_EQ(Build(0), E_OUTOFMEMORY);
    EXPECT_EQ(HostMessages().back(), WithStatus(c.message, E_OUTOFMEMORY));

    const std::string fresh = "C:\\Temp\\HVNAmbrelLogs\\1\\";
    const std::string old = kEarlierDirectory;
    char* const* strings[] = {&_pszLogDirectory, &_pszReferenceFile, &_pszLogFileSearchPattern};
    const char* suffixes[] = {"", "reference", "*.etl"};
    for (int i = 0; i < 3; ++i) {
        if (i + 1 < c.failing) {
            EXPECT_EQ(Str(*strings[i]), fresh + suffixes[i]);
        } else if (i + 1 == c.failing) {
            EXPECT_EQ(*strings[i], nullptr);
        } else {
            EXPECT_EQ(Str(*strings[i]), old + suffixes[i]);
        }
    }
    EXPECT_EQ(fake::OutstandingBlocks(), 2u) << "the failing string's old block was freed, nothing leaked";
}

INSTANTIATE_TEST_SUITE_P(Cases, TracePathMallocTest,
                         ::testing::Values(MallocCase{"directory", 1, "@BuildTraceFilePath|On malloc."},
                                           MallocCase{"reference_file", 2, "@BuildTraceFilePath|On malloc"},
                                           MallocCase{"search_pattern", 3, "@BuildTraceFilePath|On malloc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TracePathTest, SecondCallFreesEachStringBeforeItsReplacement) {
    ASSERT_EQ(Build(0), S_OK);
    const void* first[] = {_pszLogDirectory, _pszReferenceFile, _pszLogFileSearchPattern};
    fake::ClearCallLog();
    fake::SetProgramFilesPath("E:\\Apps");

    ASSERT_EQ(Build(1), S_OK);
    ExpectStrings("E:\\Apps\\Halvane\\Logs\\HVNAmbrelLogs\\1\\");
    // The old blocks are the ones freed (an address may be handed out again at once).
    auto frees = fake::CallsTo("free");
    ASSERT_EQ(frees.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "0x%llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(first[i])));
        EXPECT_EQ(frees[i].args[0], expected);
    }
    EXPECT_EQ(fake::OutstandingBlocks(), 3u);
    EXPECT_THAT(fake::CallNames({"malloc", "free"}), ElementsAre("free", "malloc", "free", "malloc", "free", "malloc"));
}

TEST_F(TracePathTest, TwoHundredSixtyCharactersFitTheBuffer) {
    const std::size_t directory = std::strlen("C:\\Temp\\HVNAmbrelLogs\\1\\");
    const std::size_t suffix = std::strlen("-20240305-091502-1-4242-%d.etl");
    fake::SetModuleBaseName(std::string(260 - directory - suffix, 'n'));
    ASSERT_EQ(Build(0), S_OK);
    EXPECT_EQ(std::strlen(m_path), 260u);
}

// A second start within the same second gets the same name; where the trace
// facility would replace that file, the path waits for the next second.
TEST_F(TracePathTest, ARestartWithinTheSecondWaitsOnlyWhereTheFacilityReplacesFiles) {
    struct Case {
        bool replaces;
        bool sameSecond;
        std::vector<DWORD> sleeps;
        bool namesDiffer;
    };
    const Case cases[] = {
        {true, true, {1000}, true},
        {true, false, {}, true},
        {false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "replaces=" << c.replaces << " sameSecond=" << c.sameSecond);
        _tLastTraceFileTime = -1;  // as at load
        fake::SetTraceFacilityReplacesFiles(c.replaces);
        fake::SetLocalTime(2024, 3, 5, 9, 15, 2);
        ASSERT_EQ(Build(0), S_OK);
        const std::string first = Path();
        if (!c.sameSecond) fake::SetLocalTime(2024, 3, 5, 9, 15, 3);
        // The clock moves on while the path waits, as a real one would.
        fake::SetHook("Sleep", [] { fake::SetLocalTime(2024, 3, 5, 9, 15, 3); });
        const std::size_t sleptBefore = fake::SleepDurations().size();
        ASSERT_EQ(Build(0), S_OK);
        fake::ClearHook("Sleep");
        const std::vector<DWORD> all = fake::SleepDurations();
        EXPECT_EQ(std::vector<DWORD>(all.begin() + static_cast<std::ptrdiff_t>(sleptBefore), all.end()), c.sleeps);
        EXPECT_EQ(Path() != first, c.namesDiffer) << first << " / " << Path();
    }
}

}  // namespace
}  // namespace vorlog
