// NoltClientServiceDll as a host sees it: loaded by path with dlopen, its
// exports found by name, its answers read from a settings file.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nolt_service.h"

namespace fs = std::filesystem;

namespace {

// Tests the library purely through its exported C functions, looked up by name after dlopen. The
// fixture gives each test a temporary directory, and UseSettings writes a settings file there and
// names it in the environment variable that the exports consult. Load must succeed before Flag,
// Setting or Symbol is used, since they go through the handle and pointers it fills in. Checks for
// failing calls start the out value at kUntouched, which no settings text here contains, so that a
// stray write becomes visible. The environment variable is process-wide state, so the fixture
// saves it first and restores it at the end.
constexpr int kUntouched = 0x5A5A5A5A;

using FlagFn = int (*)(int*);
using BoolSettingFn = int (*)(const char*, const char*, int*);

// Binary mode keeps "\r\n" and embedded NUL bytes exactly as the case states them, and truncation
// drops older contents. The stream closes on return, so the text is in the file before the library
// is asked. A failed ASSERT leaves only this helper, not the calling test.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A private directory, the library loaded from a given path, and the
// settings-file variable restored afterwards.
class NoltLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nolt-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // oldEnv_ stays empty when the variable was unset, which TearDown needs in order to tell
        // "unset" from "set to an empty text".
        if (const char* old = getenv(NOLT_SETTINGS_FILE_ENV)) oldEnv_ = old;
    }

    // Runs after failed tests too, so it copes with a library that was never loaded. After dlclose
    // the stored function pointers must not be called again.
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
        if (oldEnv_) {
            setenv(NOLT_SETTINGS_FILE_ENV, oldEnv_->c_str(), 1);
        } else {
            unsetenv(NOLT_SETTINGS_FILE_ENV);
        }
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Call it once per test: a second call would overwrite handle_, and TearDown closes just the
    // last one. The ASSERTs return from Load alone, which is why tests wrap it in
    // ASSERT_NO_FATAL_FAILURE before they use the pointers.
    void Load(const fs::path& library = NOLT_LIBRARY_PATH) {
        // RTLD_NOW makes unresolved functions fail here rather than at a first call, and
        // RTLD_LOCAL keeps the library's symbols from serving other loaded objects. The exports
        // are therefore reached through dlsym.
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        flag_ = reinterpret_cast<FlagFn>(dlsym(handle_, "NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled"));
        setting_ = reinterpret_cast<BoolSettingFn>(dlsym(handle_, "NoltDll_GetBoolSetting"));
        ASSERT_NE(flag_, nullptr);
        ASSERT_NE(setting_, nullptr);
    }

    // Returns null for an unknown name, which the export test uses as its check.
    void* Symbol(const char* name) { return dlsym(handle_, name); }

    // Rewrites the same settings.ini on each call, so later text replaces earlier text. It may be
    // called after Load, because the exports look at the variable when they are called.
    fs::path UseSettings(const std::string& text) {
        const fs::path path = dir_ / "settings.ini";
        WriteFile(path, text);
        setenv(NOLT_SETTINGS_FILE_ENV, path.c_str(), 1);
        return path;
    }

    int Flag(int* value) { return flag_(value); }
    int Setting(const char* category, const char* name, int* value) { return setting_(category, name, value); }

    fs::path dir_;
    // Owned by the fixture; null means there is nothing to close.
    void* handle_ = nullptr;
    FlagFn flag_ = nullptr;
    BoolSettingFn setting_ = nullptr;
    std::optional<std::string> oldEnv_;
};

// ---- The settings file, through both answered exports ----------------------

enum class Query { kFlag, kVorwakeTracing };

struct FileCase {
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // A std::string rather than a C string, so that a case can contain a NUL byte.
    std::string text;
    Query query;
    int rc;
    int value;  // kUntouched when the out value must be left alone
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class SettingsFileTest : public NoltLibrary, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileTest, AnswersFromTheFile) {
    const FileCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    UseSettings(c.text);
    int value = kUntouched;
    // The flag export takes no names and the setting export takes a section and a key; both are
    // checked against the same kind of case.
    const int rc = c.query == Query::kFlag ? Flag(&value) : Setting("Analytics", "vorwakeTracing", &value);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(value, c.value);
}

// Holds an answer for each of the two exports, so tests of refusals can rule out missing data as
// the cause.
const std::string kBoth = "[Features]\nQXAConfigManagerLd=1\n[Analytics]\nvorwakeTracing=1\n";

// Each case pairs a file text with the expected return code and out value. The integer limits are
// met exactly: 2147483648 is one above the largest int and is malformed, while the smallest int is
// accepted and is written as -2147483647 - 1 because 2147483648 is no int literal. EmbeddedNul
// passes its length, since a plain literal would end at the NUL: 12 characters for the section
// line, 16 for the key and value, then the NUL and the newline make 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileTest,
    ::testing::Values(
        FileCase{"FlagOn", kBoth, Query::kFlag, NOLT_OK, 1},
        FileCase{"FlagOff", "[Features]\nQXAConfigManagerLd=0\n", Query::kFlag, NOLT_OK, 0},
        FileCase{"SettingOn", kBoth, Query::kVorwakeTracing, NOLT_OK, 1},
        FileCase{"SettingZero", "[Analytics]\nvorwakeTracing=0\n", Query::kVorwakeTracing, NOLT_OK, 0},
        FileCase{"SettingFiveKeptAsIs", "[Analytics]\nvorwakeTracing=5\n", Query::kVorwakeTracing, NOLT_OK, 5},
        FileCase{"ExplicitPlus", "[Analytics]\nvorwakeTracing=+7\n", Query::kVorwakeTracing, NOLT_OK, 7},
        FileCase{"SmallestInt", "[Analytics]\nvorwakeTracing=-2147483648\n", Query::kVorwakeTracing, NOLT_OK,
                 -2147483647 - 1},
        FileCase{"WindowsFileWithBomCommentsAndBlanks",
                 "\xEF\xBB\xBF; written by an editor\r\n\r\n# note\r\n  [ Analytics ]  \r\n"
                 "\t vorwakeTracing \t=\t 3 \r\n",
                 Query::kVorwakeTracing, NOLT_OK, 3},
        FileCase{"LastLineWithoutNewline", "[Analytics]\nvorwakeTracing=1", Query::kVorwakeTracing, NOLT_OK, 1},
        FileCase{"LastOfTwoWins", "[Analytics]\nvorwakeTracing=1\n[Other]\nx=2\n[Analytics]\nvorwakeTracing=0\n",
                 Query::kVorwakeTracing, NOLT_OK, 0},
        // Absent settings leave the caller's value alone.
        FileCase{"EmptyFile", "", Query::kVorwakeTracing, NOLT_E_NOT_FOUND, kUntouched},
        FileCase{"FlagMissingWhileSettingPresent", "[Analytics]\nvorwakeTracing=1\n", Query::kFlag,
                 NOLT_E_NOT_FOUND, kUntouched},
        FileCase{"KeyOnlyInAnotherSection", "[Features]\nvorwakeTracing=1\n", Query::kVorwakeTracing,
                 NOLT_E_NOT_FOUND, kUntouched},
        FileCase{"NamesAreCaseSensitive", "[analytics]\nVorwakeTracing=1\n", Query::kVorwakeTracing,
                 NOLT_E_NOT_FOUND, kUntouched},
        // A malformed line fails every lookup, wherever it stands.
        FileCase{"KeyBeforeAnySection", "vorwakeTracing=1\n[Analytics]\n", Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"BadLineAfterTheKey", "[Analytics]\nvorwakeTracing=1\njunk\n", Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"BadLineInOtherSection", "[Other]\nx=on\n[Features]\nQXAConfigManagerLd=1\n", Query::kFlag,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"WordValue", "[Analytics]\nvorwakeTracing=true\n", Query::kVorwakeTracing, NOLT_E_MALFORMED,
                 kUntouched},
        FileCase{"EmptyValue", "[Analytics]\nvorwakeTracing=\n", Query::kVorwakeTracing, NOLT_E_MALFORMED,
                 kUntouched},
        FileCase{"TrailingText", "[Analytics]\nvorwakeTracing=1 ; on\n", Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"DoubleSign", "[Analytics]\nvorwakeTracing=+-1\n", Query::kVorwakeTracing, NOLT_E_MALFORMED,
                 kUntouched},
        FileCase{"Overflow", "[Analytics]\nvorwakeTracing=2147483648\n", Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"HexNotAccepted", "[Analytics]\nvorwakeTracing=0x1\n", Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched},
        FileCase{"EmptyKey", "[Analytics]\n=1\n", Query::kVorwakeTracing, NOLT_E_MALFORMED, kUntouched},
        FileCase{"UnclosedSection", "[Analytics\nvorwakeTracing=1\n", Query::kVorwakeTracing, NOLT_E_MALFORMED,
                 kUntouched},
        FileCase{"EmptySectionName", "[ ]\nvorwakeTracing=1\n", Query::kVorwakeTracing, NOLT_E_MALFORMED,
                 kUntouched},
        FileCase{"EmbeddedNul", std::string("[Analytics]\nvorwakeTracing=1\0\n", 30), Query::kVorwakeTracing,
                 NOLT_E_MALFORMED, kUntouched}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Pads a valid file of 29 bytes with newlines, 65507 of them for the limit of 65536 and one more
// for the next size. Blank lines are accepted, so the size alone decides between NOLT_OK and
// NOLT_E_MALFORMED.
TEST_F(NoltLibrary, SizeLimitIsInclusive) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const std::string body = "[Analytics]\nvorwakeTracing=1\n";
    const std::size_t limit = 64 * 1024;
    for (const std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        UseSettings(body + std::string(size - body.size(), '\n'));
        // Set anew in each round; otherwise the 1 read at the limit would remain and spoil the
        // check for the oversized file.
        int value = kUntouched;
        const int rc = Setting("Analytics", "vorwakeTracing", &value);
        EXPECT_EQ(rc, size == limit ? NOLT_OK : NOLT_E_MALFORMED);
        EXPECT_EQ(value, size == limit ? 1 : kUntouched);
    }
}

// Points the variable at a path that was never created, then at the directory itself. Both must
// give the same code as each other, and the missing file must not change the out value through
// either export.
TEST_F(NoltLibrary, MissingFileIsReportedAndLeavesTheValue) {
    ASSERT_NO_FATAL_FAILURE(Load());
    setenv(NOLT_SETTINGS_FILE_ENV, (dir_ / "absent.ini").c_str(), 1);
    int value = kUntouched;
    EXPECT_EQ(Flag(&value), NOLT_E_NO_FILE);
    EXPECT_EQ(Setting("Analytics", "vorwakeTracing", &value), NOLT_E_NO_FILE);
    EXPECT_EQ(value, kUntouched);
    // A directory is not a settings file either.
    setenv(NOLT_SETTINGS_FILE_ENV, dir_.c_str(), 1);
    EXPECT_EQ(Flag(&value), NOLT_E_NO_FILE);
}

// A FIFO or a device named as the settings file is no settings file, and
// must not hold the host's start waiting for a writer.
TEST_F(NoltLibrary, ASettingsFileThatIsNoRegularFileCountsAsAbsentWithoutWaiting) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const fs::path fifo = dir_ / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The two paths fail differently if opened and read blindly: a FIFO blocks until a writer
    // appears, and /dev/zero never reaches an end.
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        setenv(NOLT_SETTINGS_FILE_ENV, path.c_str(), 1);
        int value = kUntouched;
        // The call runs on its own thread so that the test can notice a hang. std::launch::async
        // is needed, because a deferred task would not start until get().
        std::future<int> rc = std::async(std::launch::async, [&] { return Flag(&value); });
        // The future's destructor waits for the task, so a thread stuck in the call has to be
        // released before the test can leave this scope.
        if (rc.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "waited on the file";
            // A writer that comes and goes releases the open.
            while (rc.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while no reader has it
                // open, hence the repeated attempts. Once it succeeds, the blocked reader's open
                // completes, and closing the descriptor gives that reader an end of file.
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) close(fd);
            }
        }
        EXPECT_EQ(rc.get(), NOLT_E_NO_FILE);
        EXPECT_EQ(value, kUntouched);
    }
}

TEST_F(NoltLibrary, NullArgumentsAreRejected) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // A valid file is in place, so NOLT_E_INVALID_ARG can come only from the null argument and not
    // from a missing setting.
    UseSettings(kBoth);
    int value = kUntouched;
    EXPECT_EQ(Flag(nullptr), NOLT_E_INVALID_ARG);
    EXPECT_EQ(Setting(nullptr, "vorwakeTracing", &value), NOLT_E_INVALID_ARG);
    EXPECT_EQ(Setting("Analytics", nullptr, &value), NOLT_E_INVALID_ARG);
    EXPECT_EQ(Setting("Analytics", "vorwakeTracing", nullptr), NOLT_E_INVALID_ARG);
    EXPECT_EQ(value, kUntouched);
}

// Both exports read the file on every call, so a changed file shows at once.
TEST_F(NoltLibrary, ReadsTheFileOnEveryCall) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // The path is kept so that the file can be changed behind the loaded library: the answers must
    // go from 1 to 0 and then to NOLT_E_NO_FILE, which a cached value or cached text would not do.
    const fs::path path = UseSettings("[Analytics]\nvorwakeTracing=1\n");
    int value = 0;
    ASSERT_EQ(Setting("Analytics", "vorwakeTracing", &value), NOLT_OK);
    EXPECT_EQ(value, 1);
    WriteFile(path, "[Analytics]\nvorwakeTracing=0\n");
    ASSERT_EQ(Setting("Analytics", "vorwakeTracing", &value), NOLT_OK);
    EXPECT_EQ(value, 0);
    fs::remove(path);
    EXPECT_EQ(Setting("Analytics", "vorwakeTracing", &value), NOLT_E_NO_FILE);
}

// Without the variable (or with it empty) the file beside the library counts.
TEST_F(NoltLibrary, DefaultFileSitsBesideTheLibrary) {
    // Loading a copy from the private directory puts the default file under the test's control and
    // leaves the directory of the built library alone.
    const fs::path copy = dir_ / "NoltClientServiceDll.dll";
    fs::copy_file(NOLT_LIBRARY_PATH, copy);
    // The value 4 differs from the 0 set through the variable below, so the answer tells which
    // file was read.
    WriteFile(dir_ / NOLT_SETTINGS_FILE_NAME, "[Features]\nQXAConfigManagerLd=4\n");
    ASSERT_NO_FATAL_FAILURE(Load(copy));

    // The library stays loaded across both rounds, so this also shows that the variable is looked
    // at per call.
    for (const bool emptyVariable : {false, true}) {
        SCOPED_TRACE(emptyVariable ? "empty variable" : "no variable");
        if (emptyVariable) {
            setenv(NOLT_SETTINGS_FILE_ENV, "", 1);
        } else {
            unsetenv(NOLT_SETTINGS_FILE_ENV);
        }
        int value = 0;
        EXPECT_EQ(Flag(&value), NOLT_OK);
        EXPECT_EQ(value, 4);
    }

    // The variable wins over the file beside the library.
    UseSettings("[Features]\nQXAConfigManagerLd=0\n");
    // The file beside the library still says 4 at this point, so a 0 proves that the variable took
    // precedence.
    int value = kUntouched;
    EXPECT_EQ(Flag(&value), NOLT_OK);
    EXPECT_EQ(value, 0);
}

// Uses the same copied library but writes no settings file next to it. The variable is removed as
// well, since one inherited from the caller's environment could name a real file.
TEST_F(NoltLibrary, NoDefaultFileBesideTheLibrary) {
    const fs::path copy = dir_ / "NoltClientServiceDll.dll";
    fs::copy_file(NOLT_LIBRARY_PATH, copy);
    ASSERT_NO_FATAL_FAILURE(Load(copy));
    unsetenv(NOLT_SETTINGS_FILE_ENV);
    int value = kUntouched;
    EXPECT_EQ(Flag(&value), NOLT_E_NO_FILE);
    EXPECT_EQ(value, kUntouched);
}

// ---- The exports that are not implemented ------------------------------------

TEST_F(NoltLibrary, AllEighteenExportsResolveAndTheOthersAreNotSupported) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // The file holds the very settings asked for below, so a refusal cannot be mistaken for a
    // failed lookup.
    UseSettings(kBoth);
    const char* const names[] = {
        "NoltDll_Init", "NoltDll_IsCommonNoltLibraryFlowEnabled", "NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled",
        "NoltDll_IsAnalyticsEnabled", "NoltDll_GetFeatureFlagBool", "NoltDll_GetBoolSetting",
        "NoltDll_GetBoolSettingAttribute", "NoltDll_GetIntSetting", "NoltDll_GetIntSettingAttribute",
        "NoltDll_GetStringSetting", "NoltDll_GetStringSettingAttribute", "NoltDll_GetJsonSetting",
        "NoltDll_GetJsonSettingAttribute", "NoltDll_GetAnySettingByPath", "NoltDll_VerifyCertChainV2",
        "NoltDll_AddHybridConfiguration", "NoltDll_RemoveConfiguration", "NoltDll_CloseHandle"};
    // EXPECT rather than ASSERT lets one run report every missing name.
    for (const char* name : names) EXPECT_NE(Symbol(name), nullptr) << name;

    // Called with plausible arguments: they must not touch them and must refuse.
    int v = kUntouched;
    // The buffer, its size, the integer and the handle are shared by the calls below and compared
    // once at the end, so a write by one of them is caught there.
    char buf[8] = "keep";
    unsigned int size = sizeof buf;
    void* handle = &v;
    // dlsym yields an untyped pointer, so each cast below must repeat the export's real parameter
    // list; the compiler cannot notice a mismatch.
    auto fn = [&](const char* name) { return Symbol(name); };
    EXPECT_EQ(reinterpret_cast<int (*)()>(fn("NoltDll_Init"))(), NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(int*)>(fn("NoltDll_IsCommonNoltLibraryFlowEnabled"))(&v),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(const char*, int*)>(fn("NoltDll_IsAnalyticsEnabled"))("Analytics", &v),
              NOLT_E_NOT_SUPPORTED);
    using Cat3 = int (*)(const char*, const char*, int*);
    using Cat4 = int (*)(const char*, const char*, const char*, int*);
    using Str4 = int (*)(const char*, const char*, char*, unsigned int*);
    using Str5 = int (*)(const char*, const char*, const char*, char*, unsigned int*);
    // Asks for the flag that the file sets to 1 and that the dedicated flag export does answer;
    // this general form must still refuse.
    EXPECT_EQ(reinterpret_cast<Cat3>(fn("NoltDll_GetFeatureFlagBool"))("Features", "QXAConfigManagerLd", &v),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<Cat4>(fn("NoltDll_GetBoolSettingAttribute"))("Analytics", "vorwakeTracing", "a", &v),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<Cat3>(fn("NoltDll_GetIntSetting"))("Analytics", "vorwakeTracing", &v),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<Cat4>(fn("NoltDll_GetIntSettingAttribute"))("Analytics", "vorwakeTracing", "a", &v),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<Str4>(fn("NoltDll_GetStringSetting"))("Analytics", "vorwakeTracing", buf, &size),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(
        reinterpret_cast<Str5>(fn("NoltDll_GetStringSettingAttribute"))("Analytics", "vorwakeTracing", "a", buf, &size),
        NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<Str4>(fn("NoltDll_GetJsonSetting"))("Analytics", "vorwakeTracing", buf, &size),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(
        reinterpret_cast<Str5>(fn("NoltDll_GetJsonSettingAttribute"))("Analytics", "vorwakeTracing", "a", buf, &size),
        NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(const char*, int*, char*, unsigned int*)>(fn("NoltDll_GetAnySettingByPath"))(
                  "Analytics/vorwakeTracing", &v, buf, &size),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(const void*, unsigned int)>(fn("NoltDll_VerifyCertChainV2"))(buf, 4),
              NOLT_E_NOT_SUPPORTED);
    // The address of handle is passed as an output argument, and the later comparison with &v
    // shows that it was not overwritten.
    EXPECT_EQ(reinterpret_cast<int (*)(const char*, const char*, const void*, unsigned int, unsigned int, void*,
                                       void**)>(fn("NoltDll_AddHybridConfiguration"))("n", "s", buf, 4, 0, nullptr,
                                                                                       &handle),
              NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(void*)>(fn("NoltDll_RemoveConfiguration"))(handle), NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<int (*)(void*)>(fn("NoltDll_CloseHandle"))(handle), NOLT_E_NOT_SUPPORTED);
    EXPECT_EQ(v, kUntouched);
    EXPECT_STREQ(buf, "keep");
    // The size argument is in and out for the text exports; it must still be 8, not a required
    // length.
    EXPECT_EQ(size, sizeof buf);
    EXPECT_EQ(handle, &v);
}

}  // namespace
