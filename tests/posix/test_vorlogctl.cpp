// vorlogctl as its users run it: `config` and `status` over real hive files
// and a real trace directory, the exit codes, JSON, help, version, man page,
// completion and a closed standard output. The settings each case expects
// are also what the library itself loads in this process from the same
// files, so the tool shows what the library does.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "io_test_util.h"
#include "../unit/settings_edges.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/settings.h"

namespace vorlog {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using ::testing::HasSubstr;

const std::string kVorlogctl = std::string(VORLOG_BINARY_DIR) + "/vorlogctl";

// vorlogctl with `args` split at spaces: its stdout, then its stderr. A tool
// that hangs is killed after 30 s and fails its test.
std::string RunVorlogctl(const std::string& args, int* pStatus = nullptr) {
    std::vector<std::string> argv = testing::Words(args);
    argv.insert(argv.begin(), kVorlogctl);
    testing::ChildOptions o;
    o.timeout = std::chrono::seconds(30);
    const testing::ChildResult r = testing::RunChild(argv, o);
    if (pStatus != nullptr) *pStatus = r.signal == 0 && !r.timedOut ? r.exitCode : -1;
    return r.out + r.err;
}

// The "Setting Value Source" rows of `vorlogctl config`, by setting name.
std::map<std::string, std::pair<std::string, std::string>> ConfigRows(const std::string& out) {
    // Splits each line into a first word, a second word and the rest, so a source may contain
    // spaces. "QuotaInMB 100 /tmp/x/system.reg:4" gives the name QuotaInMB with the pair "100" and
    // "/tmp/x/system.reg:4". Lines that are not settings produce entries too, and a repeated first
    // word keeps the last line, so tests look up the names they know.
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, value, source;
        fields >> name >> value;
        std::getline(fields, source);
        if (!source.empty() && source[0] == ' ') source = source.substr(source.find_first_not_of(' '));
        rows[name] = {value, source};
    }
    return rows;
}

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n";
constexpr const char* kPolicyM = "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Halvane\\KVA Client\\VORLOG]\n";
constexpr const char* kSettingsM = "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\n";
constexpr const char* kSettingsU = "[HKEY_CURRENT_USER\\Software\\Halvane\\KVA Client\\VORLOG]\n";

// The texts of the two hives come without their header, which the tests put in front. expected is
// the whole record, not just the settings a case touches.
struct SettingsCase {
    const char* label;
    std::string machine;
    std::string user;
    VorlogCfgData expected;
    const char* header = kHeader;
};

// Makes a failing case print its label instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.label; }

// Starts from the built-in record and changes the named fields through member pointers.
// With({{&C::Level, 3}}) expects Level 3 and the built-in value everywhere else, so a case also
// states what must not change.
VorlogCfgData With(std::initializer_list<std::pair<DWORD VorlogCfgData::*, DWORD>> changes) {
    VorlogCfgData cfg = kBuiltInCfgData;
    for (auto [field, value] : changes) cfg.*field = value;
    return cfg;
}

using C = VorlogCfgData;

// Dword data is hexadecimal: 64 means 100, 800 means 2048 and 3b means 59. A machine value of the
// right type hides the user's value even when it is out of range, but one of the wrong type or
// length does not. MaxBuffers counts only after MinBuffers was accepted and must not be below it.
// The bytes of hex(4) are stored lowest first, so 08,00,00,00 is 8.
const SettingsCase kSettingsCases[] = {
    {"no_keys", "", "", kBuiltInCfgData},
    {"policy_disables_and_nothing_else_is_read",
     std::string(kPolicyM) + "\"EnableTracing\"=dword:0\n" + kSettingsM + "\"Level\"=dword:3\n", "",
     With({{&C::EnableTracing, 0}})},
    {"policy_enables_ahead_of_the_settings_key",
     std::string(kPolicyM) + "\"EnableTracing\"=dword:1\n" + kSettingsM + "\"EnableTracing\"=dword:0\n\"Level\"=dword:3\n",
     "", With({{&C::Level, 3}})},
    {"policy_as_string_is_passed_over",
     std::string(kPolicyM) + "\"EnableTracing\"=\"0\"\n" + kSettingsM + "\"EnableTracing\"=dword:0\n", "",
     With({{&C::EnableTracing, 0}})},
    {"user_hive_only_disables", "", std::string(kSettingsU) + "\"EnableTracing\"=dword:0\n",
     With({{&C::EnableTracing, 0}})},
    {"machine_nonzero_wins_over_user_zero", std::string(kSettingsM) + "\"EnableTracing\"=dword:5\n",
     std::string(kSettingsU) + "\"EnableTracing\"=dword:0\n\"QuotaInMB\"=dword:64\n", With({{&C::QuotaInMB, 100}})},
    {"ranges_at_their_edges",
     std::string(kSettingsM) + "\"Level\"=dword:0\n\"QuotaInMB\"=dword:800\n\"LogMgmtTimerInSec\"=dword:20c49b\n"
                               "\"BufferSizeInKB\"=dword:1\n\"Class\"=dword:0\n",
     "", With({{&C::Level, 0}, {&C::QuotaInMB, 2048}, {&C::LogMgmtTimerInSec, 2147483}, {&C::BufferSizeInKB, 1},
               {&C::Class, 0}})},
    {"ranges_just_outside",
     std::string(kSettingsM) + "\"Level\"=dword:9\n\"QuotaInMB\"=dword:9\n\"LogMgmtTimerInSec\"=dword:3b\n"
                               "\"BufferSizeInKB\"=dword:0\n",
     "", kBuiltInCfgData},
    {"quota_above_range", std::string(kSettingsM) + "\"QuotaInMB\"=dword:801\n\"LogMgmtTimerInSec\"=dword:20c49c\n",
     "", kBuiltInCfgData},
    {"min_buffers_refused_so_max_not_read", std::string(kSettingsM) + "\"MinBuffers\"=dword:1\n\"MaxBuffers\"=dword:a\n",
     "", kBuiltInCfgData},
    {"max_below_min", std::string(kSettingsM) + "\"MinBuffers\"=dword:4\n\"MaxBuffers\"=dword:3\n", "",
     With({{&C::MinBuffers, 4}})},
    {"max_equal_min", std::string(kSettingsM) + "\"MinBuffers\"=dword:4\n", std::string(kSettingsU) + "\"MaxBuffers\"=dword:4\n",
     With({{&C::MinBuffers, 4}, {&C::MaxBuffers, 4}})},
    {"max_without_min", std::string(kSettingsM) + "\"MaxBuffers\"=dword:4\n", "", kBuiltInCfgData},
    {"machine_string_then_user_dword", std::string(kSettingsM) + "\"Level\"=\"2\"\n",
     std::string(kSettingsU) + "\"Level\"=dword:2\n", With({{&C::Level, 2}})},
    {"machine_dword_too_long_then_user", std::string(kSettingsM) + "\"Level\"=hex(4):01,00,00,00,00\n",
     std::string(kSettingsU) + "\"Level\"=dword:3\n", With({{&C::Level, 3}})},
    {"machine_out_of_range_still_shadows_user", std::string(kSettingsM) + "\"Level\"=dword:9\n",
     std::string(kSettingsU) + "\"Level\"=dword:3\n", kBuiltInCfgData},
    {"malformed_lines_leave_the_rest",
     std::string(kSettingsM) + "\"Level\"=dword:zz\nnonsense\n\"QuotaInMB\"=dword:64\n",
     std::string(kSettingsU) + "\"Level\"=dword:1\n", With({{&C::Level, 1}, {&C::QuotaInMB, 100}})},
    // What administrators write: the older header, abbreviated roots, comments after the data.
    {"regedit4_header_and_abbreviated_roots", "[HKLM\\Software\\Halvane\\KVA Client\\VORLOG]\n\"Level\"=dword:3\n",
     "[hkcu\\Software\\Halvane\\KVA Client\\VORLOG]\n\"QuotaInMB\"=dword:40\n",
     With({{&C::Level, 3}, {&C::QuotaInMB, 64}}), "REGEDIT4\n"},
    {"trailing_comments",
     "[HKLM\\Software\\Halvane\\KVA Client\\VORLOG] ; the settings\n\"Level\"=dword:00000002 ; errors only\n"
     "\"MinBuffers\"=dword:4;four\n\"MaxBuffers\"=hex(4):08,00,\\ ; low bytes\n  00,00 ; high bytes\n",
     "", With({{&C::Level, 2}, {&C::MinBuffers, 4}, {&C::MaxBuffers, 8}})},
    {"policy_with_a_comment_disables", std::string("[HKLM\\Software\\Policies\\Halvane\\KVA Client\\VORLOG];policy\n") +
                                           "\"EnableTracing\"=dword:0 ; off\n",
     "", With({{&C::EnableTracing, 0}})},
};

class ConfigTest : public ::testing::TestWithParam<SettingsCase> {
protected:
    TempDir dir_;
    ScopedEnv registry_{"VORLOG_REGISTRY_DIR", dir_.path()};
    // No shared-configuration settings file: the override declines and the
    // registry decides, in the library as in the tool.
    ScopedEnv nolt_{"NOLT_SETTINGS_FILE", dir_ / "no-nolt-settings"};
    ScopedEnv dbwin_{"VORLOG_DBWIN_SOCKET", dir_ / "nobody-listens.sock"};
};

TEST_P(ConfigTest, TheLibraryLoadsTheExpectedRecord) {
    const SettingsCase& c = GetParam();
    // Both hives must be in place before the fresh module state loads its settings from them.
    testing::WriteTextFile(dir_ / "system.reg", c.header + c.machine);
    testing::WriteTextFile(dir_ / "user.reg", c.header + c.user);
    ScopedFreshModuleForTesting fresh;
    const VorlogCfgData loaded = *GetVorlogCfgData();
    // Compares the complete record, so a setting that a case does not mention must still hold its
    // built-in value.
    EXPECT_EQ(std::memcmp(&loaded, &c.expected, sizeof loaded), 0);
}

// Writes the same files as the test above and compares the tool's table with the same record.
// Together the two tests tie the tool's answer to the library's.
TEST_P(ConfigTest, ShowsWhatTheLibraryLoads) {
    const SettingsCase& c = GetParam();
    testing::WriteTextFile(dir_ / "system.reg", c.header + c.machine);
    testing::WriteTextFile(dir_ / "user.reg", c.header + c.user);
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    int status = -1;
    const std::string out = RunVorlogctl("config", &status);
    EXPECT_EQ(status, 0);
    const auto rows = ConfigRows(out);
    // Pairs up with names by index, so the two arrays must keep the same order.
    const DWORD expected[8] = {c.expected.EnableTracing,     c.expected.QuotaInMB,      c.expected.Level,
                               c.expected.Class,             c.expected.LogMgmtTimerInSec, c.expected.BufferSizeInKB,
                               c.expected.MinBuffers,        c.expected.MaxBuffers};
    const char* names[8] = {"EnableTracing",     "QuotaInMB",      "Level",      "Class",
                            "LogMgmtTimerInSec", "BufferSizeInKB", "MinBuffers", "MaxBuffers"};
    for (int i = 0; i < 8; ++i) {
        // Checked first because at() would throw on a missing row, and the output would not be
        // shown.
        ASSERT_EQ(rows.count(names[i]), 1u) << names[i] << "\n" << out;
        char value[16];
        // Index 3 is Class, which the tool prints as eight hex digits; the others are decimal. The
        // longest results have ten characters, so 16 bytes are enough.
        std::snprintf(value, sizeof value, i == 3 ? "0x%08X" : "%u", expected[i]);
        EXPECT_EQ(rows.at(names[i]).first, value) << names[i] << "\n" << out;
    }
    // Every line of the administrators' forms counts.
    if (std::string(c.label).find("malformed") == std::string::npos) {
        EXPECT_EQ(out.find("Malformed lines"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ConfigTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Each row of the library's settings table at the edges of what it accepts:
// the tool shows the value the library loads from the same file, and refuses
// with the row's own range what the library passes over.
using EdgeParam = testing::EdgeCase;

class SettingsEdgeToolTest : public ::testing::TestWithParam<EdgeParam> {
protected:
    TempDir dir_;
    ScopedEnv registry_{"VORLOG_REGISTRY_DIR", dir_.path()};
    ScopedEnv nolt_{"NOLT_SETTINGS_FILE", dir_ / "no-nolt-settings"};
    ScopedEnv dbwin_{"VORLOG_DBWIN_SOCKET", dir_ / "nobody-listens.sock"};
};

TEST_P(SettingsEdgeToolTest, ToolAndLibraryAgree) {
    const EdgeParam& c = GetParam();
    const bool needsMin = c.row->rule == SettingRule::kAtLeastMinBuffers;
    char text[160];
    std::snprintf(text, sizeof text, "%s\"%s\"=dword:%x\n", needsMin ? "\"MinBuffers\"=dword:4\n" : "", c.row->name,
                  c.value);
    static_assert(testing::kEdgeMinBuffers == 4);
    testing::WriteTextFile(dir_ / "system.reg", std::string(kHeader) + kSettingsM + text);
    testing::WriteTextFile(dir_ / "user.reg", kHeader);
    DWORD loaded = 0;
    {
        ScopedFreshModuleForTesting fresh;
        loaded = GetVorlogCfgData()->*c.row->field;
    }
    EXPECT_EQ(loaded, c.stored ? c.value : c.row->builtIn);

    int status = -1;
    const std::string out = RunVorlogctl("config --json", &status);
    ASSERT_EQ(status, 0) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["settings"][c.row->name]["value"], loaded) << out;
    const std::string refused = j["refused"].dump();
    if (c.row->rule == SettingRule::kRange) {
        const std::string range = "outside " + std::to_string(c.row->min) + ".." + std::to_string(c.row->max);
        EXPECT_EQ(refused.find(range) != std::string::npos, !c.stored) << refused;
    } else if (c.row->rule == SettingRule::kAtLeastMinBuffers) {
        EXPECT_EQ(refused.find("less than MinBuffers (4)") != std::string::npos, !c.stored) << refused;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsEdgeToolTest, ::testing::ValuesIn(testing::SettingEdgeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Config, NamesTheSourceAndTheReasonOfEveryValueWithFileAndLine) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir dir;
    ScopedEnv registry("VORLOG_REGISTRY_DIR", dir.path());
    // The numbers at the ends of the lines are the file lines expected in the output. The three
    // machine values give a refusal for range, an accepted value and a refusal for type.
    testing::WriteTextFile(dir / "system.reg", std::string(kHeader) + kSettingsM +  // line 2
                                                   "\"Level\"=dword:9\n"            // 3
                                                   "\"QuotaInMB\"=dword:64\n"       // 4
                                                   "\"Class\"=\"text\"\n");         // 5
    testing::WriteTextFile(dir / "user.reg", std::string(kHeader) + kSettingsU +    // 2
                                                 "\"QuotaInMB\"=dword:20\n"         // 3
                                                 "\"MinBuffers\"=dword:zz\n");      // 4
    const std::string out = RunVorlogctl("config");
    const std::string sys = dir / "system.reg", user = dir / "user.reg";
    const auto rows = ConfigRows(out);
    EXPECT_EQ(rows.at("QuotaInMB").second, sys + ":4") << out;
    // The refused 9 does not count as the source: the value in force is the built-in one.
    EXPECT_EQ(rows.at("Level").second, "built-in") << out;
    EXPECT_THAT(out, HasSubstr(sys + ":3: Level = 9: outside 0..8"));
    EXPECT_THAT(out, HasSubstr(sys + ":5: Class: REG_SZ, not REG_DWORD"));
    EXPECT_THAT(out, HasSubstr(user + ":3: QuotaInMB: not read, the machine hive holds it (" + sys + ":4)"));
    EXPECT_THAT(out, HasSubstr(user + ":4: dword data"));
}

TEST(Config, AHiveThatIsNoRegularFileIsReportedWithoutWaiting) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir dir;
    ScopedEnv registry("VORLOG_REGISTRY_DIR", dir.path());
    testing::WriteTextFile(dir / "system.reg", std::string(kHeader) + kSettingsM + "\"Level\"=dword:3\n");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A tool
    // that opened the hive in the ordinary way would hang until the limit in RunVorlogctl ends it.
    testing::ScopedFifo fifo(dir / "user.reg");
    ASSERT_TRUE(fifo.made());
    int status = -1;
    const std::string out = RunVorlogctl("config", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("  " + (dir / "user.reg") + ": not a regular file; it is ignored\n"));
    // The unusable user hive must not cost the settings of the machine hive.
    EXPECT_EQ(ConfigRows(out).at("Level").first, "3") << out;
}

// user.reg where other users may add files decides nothing, and the report
// says why, beside the value that the library then takes.
TEST(Config, AUserHiveOthersCouldHaveWrittenIsRefusedWithTheReason) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir dir;
    ScopedEnv noDir("VORLOG_REGISTRY_DIR", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    const std::string hiveDir = dir / "config/vorlog";
    std::filesystem::create_directories(hiveDir);
    testing::WriteTextFile(hiveDir + "/user.reg", std::string(kHeader) + kSettingsU + "\"QuotaInMB\"=dword:20\n");
    ASSERT_EQ(chmod(hiveDir.c_str(), 01777), 0);
    int status = -1;
    const std::string out = RunVorlogctl("config", &status);
    EXPECT_THAT(out, HasSubstr(hiveDir + "/user.reg: refused, directory " + hiveDir +
                               " may be written by other users (mode 1777); the file is ignored"));
    EXPECT_NE(ConfigRows(out).at("QuotaInMB").second, hiveDir + "/user.reg:3") << out;
    chmod(hiveDir.c_str(), 0700);
}

// ---- Checks of what an administrator wrote ------------------------------------------

class ConfigCheck : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests of this fixture need no
    // check of their own.
    void SetUp() override { ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built"; }
    void Write(const std::string& machine, const std::string& user) {
        testing::WriteTextFile(dir_ / "system.reg", kHeader + machine);
        testing::WriteTextFile(dir_ / "user.reg", kHeader + user);
    }
    // Without exceptions a parse failure gives a discarded value, which callers test for. Standard
    // error is part of the text, so a stray message there makes the parse fail as well.
    nlohmann::json Json(int* pStatus = nullptr) {
        const std::string out = RunVorlogctl("config --json", pStatus);
        return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    }
    // Built the same way as the path the files are written to, so it can be compared with what the
    // tool prints.
    std::string sys() const { return dir_ / "system.reg"; }
    std::string user() const { return dir_ / "user.reg"; }

    TempDir dir_;
    ScopedEnv registry_{"VORLOG_REGISTRY_DIR", dir_.path()};
    ScopedEnv nolt_{"NOLT_SETTINGS_FILE", dir_ / "no-nolt-settings"};
    // The library in this process reports its load; nobody listens there.
    ScopedEnv dbwin_{"VORLOG_DBWIN_SOCKET", dir_ / "nobody-listens.sock"};
};

TEST_F(ConfigCheck, CleanSettingsPassTheCheck) {
    // The two settings come from different hives and lie within their ranges: 4 within 0..8 and
    // hex 20, which is 32, within 10..2048.
    Write(std::string(kSettingsM) + "\"Level\"=dword:4\n", std::string(kSettingsU) + "\"QuotaInMB\"=dword:20\n");
    int status = -1;
    const std::string out = RunVorlogctl("config --check", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("check: every value is known and accepted"));
}

struct CheckCase {
    const char* label;
    std::string machine, user;
    std::string expected;  // "file:line: text" with SYS and USER for the two files
};

std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.label; }

// ConfigCheck is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ConfigCheckFails : public ConfigCheck, public ::testing::WithParamInterface<CheckCase> {};

// Puts the real paths in place of the two tokens. The search starts from the beginning after each
// replacement, so the paths must not contain SYS or USER themselves, and neither word may appear
// in an expected text for another purpose.
std::string Expand(std::string text, const std::string& sys, const std::string& user) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"SYS", sys}, {"USER", user}}) {
        for (std::size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
    }
    return text;
}

// Runs the tool three times on the same files: with --check the exit code is 1, without it 0, and
// the JSON carries the verdict as a field.
TEST_P(ConfigCheckFails, NamesTheProblemAndFailsTheCheck) {
    const CheckCase& c = GetParam();
    Write(c.machine, c.user);
    int status = -1;
    const std::string out = RunVorlogctl("config --check", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr(Expand(c.expected, sys(), user()))) << out;
    // Without --check the same report exits with 0.
    RunVorlogctl("config", &status);
    EXPECT_EQ(status, 0);
    const nlohmann::json j = Json();
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["check_passed"], false);
}

const CheckCase kCheckCases[] = {
    {"misspelt_value_name", std::string(kSettingsM) + "\"Levle\"=dword:3\n", "",
     "SYS:3: value \"Levle\" is not a value the library reads in this key; did you mean \"Level\"?"},
    {"misspelt_key", "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLG]\n\"Level\"=dword:3\n", "",
     "SYS:2: key \"Software\\Halvane\\KVA Client\\VORLG\" is not read by the library; did you mean "
     "\"Software\\Halvane\\KVA Client\\VORLOG\"?"},
    {"policy_key_in_the_user_hive", "",
     "[HKEY_CURRENT_USER\\Software\\Policies\\Halvane\\KVA Client\\VORLOG]\n\"EnableTracing\"=dword:0\n",
     "USER:2: key \"Software\\Policies\\Halvane\\KVA Client\\VORLOG\" is not read: the policy key counts in the "
     "machine hive only"},
    {"value_in_a_key_above", "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client]\n\"Level\"=dword:3\n", "",
     "SYS:3: value \"Level\" in key \"Software\\Halvane\\KVA Client\", where the library reads no value"},
    {"value_set_twice", std::string(kSettingsM) + "\"Level\"=dword:3\n\"level\"=dword:4\n", "",
     "SYS:4: the value is set again; this entry replaces the one of line 3"},
    {"value_out_of_range", std::string(kSettingsM) + "\"QuotaInMB\"=dword:5\n", "", "SYS:3: QuotaInMB = 5: outside 10..2048"},
    {"value_of_the_wrong_type", "", std::string(kSettingsU) + "\"Level\"=\"3\"\n", "USER:3: Level: REG_SZ, not REG_DWORD"},
    {"max_buffers_alone", std::string(kSettingsM) + "\"MaxBuffers\"=dword:8\n", "",
     "SYS:3: MaxBuffers: not read, MinBuffers was not stored"},
    {"malformed_line", std::string(kSettingsM) + "\"Level\"=dword:\n", "", "SYS:3: dword data"},
};

INSTANTIATE_TEST_SUITE_P(Problems, ConfigCheckFails, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfigCheck, JsonCarriesEverySettingWithItsSourceAndExactValues) {
    // fffffffe is 4294967294, which does not fit a signed 32-bit number, so it shows whether the
    // JSON keeps the value unsigned. Level 9 is out of range and supplies the refused entry.
    Write(std::string(kSettingsM) + "\"Class\"=dword:fffffffe\n\"Level\"=dword:9\n", "");
    int status = -1;
    const nlohmann::json j = Json(&status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["settings"]["Class"]["value"], 0xFFFFFFFEu);
    EXPECT_EQ(j["settings"]["Class"]["source"], sys() + ":3");
    EXPECT_EQ(j["settings"]["Level"]["value"], 8);
    EXPECT_EQ(j["settings"]["Level"]["source"], "built-in");
    ASSERT_EQ(j["refused"].size(), 1u);
    EXPECT_EQ(j["refused"][0]["where"], sys() + ":4");
    EXPECT_EQ(j["hives"][0]["location"], sys());
    EXPECT_EQ(j["shared_configuration"]["decides"], false);
    // The refused Level fails the check, although the exit code is 0 because --check was not
    // given.
    EXPECT_EQ(j["check_passed"], false);
}

// The tool sits beside NoltClientServiceDll.dll in the build root, as an
// installed host sits beside it: it finds the library by its bare name.
TEST_F(ConfigCheck, ShowsTheSharedConfigurationWhenItDecides) {
    Write(std::string(kSettingsM) + "\"EnableTracing\"=dword:1\n\"QuotaInMB\"=dword:40\n", "");
    const std::string ini = dir_ / "nolt.ini";
    ScopedEnv settings("NOLT_SETTINGS_FILE", ini);
    struct Case {
        const char* text;  // nullptr: no settings file
        bool decides;
        DWORD enable;
        std::string summary;
    };
    const Case cases[] = {
        {"[Features]\nQXAConfigManagerLd=1\n\n[Analytics]\nvorwakeTracing=0\n", true, 0,
         "feature flag on, Analytics/vorwakeTracing = 0: it decides, EnableTracing 0, and the registry is not read"},
        {"[Features]\nQXAConfigManagerLd=1\n\n[Analytics]\nvorwakeTracing=5\n", true, 1, "it decides, EnableTracing 1"},
        {"[Features]\nQXAConfigManagerLd=0\n", false, 1, "feature flag off: the registry decides"},
        {"[Features]\nQXAConfigManagerLd=1\n", false, 1,
         "feature flag on, but Analytics/vorwakeTracing is not in the settings file " + ini + ": the registry decides"},
        {"[Analytics]\nvorwakeTracing=0\n", false, 1,
         "the feature flag Features/QXAConfigManagerLd is not in the settings file " + ini},
        {"[Features\n", false, 1, "the settings file " + ini + " is malformed: the registry decides"},
        {nullptr, false, 1, "no settings file at " + ini + ": the registry decides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        if (c.text != nullptr) {
            testing::WriteTextFile(ini, c.text);
        } else {
            std::remove(ini.c_str());
        }
        const std::string text = RunVorlogctl("config");
        EXPECT_THAT(text, HasSubstr("Shared configuration: NoltClientServiceDll.dll at " VORLOG_BINARY_DIR
                                    "/NoltClientServiceDll.dll: "));
        EXPECT_THAT(text, HasSubstr(c.summary)) << text;
        const nlohmann::json j = Json();
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["shared_configuration"]["found"], true);
        EXPECT_EQ(j["shared_configuration"]["decides"], c.decides);
        EXPECT_EQ(j["settings"]["EnableTracing"]["value"], c.enable);
        // The library in this process agrees.
        ScopedFreshModuleForTesting fresh;
        EXPECT_EQ(GetVorlogCfgData()->EnableTracing, c.enable);
        EXPECT_EQ(GetVorlogCfgData()->QuotaInMB, c.decides ? 50u : 64u);
        EXPECT_EQ(j["settings"]["QuotaInMB"]["value"], c.decides ? 50u : 64u);
        if (c.decides) {
            EXPECT_THAT(text, HasSubstr(sys() + ":3: EnableTracing: not read, the shared configuration decides"));
        }
    }
}

// ---- Help, version, man page, completion -------------------------------------------

TEST(Vorlogctl, HelpSaysWhatEachCommandIsForWithAnExample) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    int status = -1;
    const std::string top = RunVorlogctl("--help", &status);
    EXPECT_EQ(status, 0);
    for (const char* cmd : {"dbgview", "flush", "config", "status", "dump", "ps"}) {
        EXPECT_THAT(top, ::testing::ContainsRegex(std::string("\n  ") + cmd + "(, [a-z]+)? +[A-Z]")) << cmd;
        const std::string out = RunVorlogctl(std::string(cmd) + " --help", &status);
        EXPECT_EQ(status, 0) << cmd;
        EXPECT_THAT(out, HasSubstr(std::string("Usage: vorlogctl ") + cmd)) << cmd;
        EXPECT_THAT(out, ::testing::ContainsRegex("Examples?:\n  vorlogctl " + std::string(cmd))) << out;
        EXPECT_THAT(out, HasSubstr("Exit status:")) << cmd;
        RunVorlogctl(std::string(cmd) + " --bogus", &status);
        EXPECT_EQ(status, 2) << cmd;
    }
    EXPECT_THAT(RunVorlogctl("frobnicate", &status), HasSubstr("unknown command 'frobnicate'"));
    EXPECT_EQ(status, 2);
    RunVorlogctl("", &status);
    EXPECT_EQ(status, 2);
    RunVorlogctl("dbgview --count 0", &status);
    EXPECT_EQ(status, 2);
}

// A timeout that reads as a number but is no time to wait for would listen
// until killed; one in range still ends the viewer.
TEST(Vorlogctl, DbgviewTimeoutIsAFiniteNumberOfSecondsInRange) {
    TempDir dir;
    const struct {
        const char* value;
        int exitCode;
    } cases[] = {{"nan", 2}, {"1e300", 2}, {"inf", 2}, {"-1", 2}, {"2147484", 2}, {"5s", 2}, {"''", 2},
                 {"0", 0},   {"0.2", 0}};
    for (const auto& c : cases) {
        int status = -1;
        const std::string out =
            RunVorlogctl("dbgview --socket " + dir.path() + "/s.sock --timeout " + c.value, &status);
        EXPECT_EQ(status, c.exitCode) << c.value << ": " << out;
        if (c.exitCode == 2) {
            EXPECT_THAT(out, HasSubstr("--timeout: not a number of seconds from 0 to 2147483"));
        }
    }
}

TEST(Vorlogctl, VersionIsTheProjectVersion) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    int status = -1;
    // An exact comparison of both output streams, so an extra line or a warning would fail it.
    EXPECT_EQ(RunVorlogctl("--version", &status), "vorlogctl " VORLOG_PROJECT_VERSION "\n");
    EXPECT_EQ(status, 0);
}

// A file that cannot be opened gives an empty string, so callers check for text and not for an
// error.
std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Vorlogctl, ManPageIsGeneratedFromTheHelp) {
    // Read from the build tree as roff source, where a literal hyphen is written as a backslash
    // and a hyphen. That is why the expected options look like "\-\-check".
    const std::string man = Slurp(std::string(VORLOG_BINARY_DIR) + "/tools/vorlogctl/vorlogctl.1");
    ASSERT_FALSE(man.empty()) << "vorlogctl.1 not built";
    EXPECT_THAT(man, HasSubstr(".SH NAME"));
    EXPECT_THAT(man, HasSubstr("vorlogctl \\- control and inspect vorlog tracing"));
    EXPECT_THAT(man, HasSubstr(VORLOG_PROJECT_VERSION));
    for (const char* word : {"dbgview", "flush", "status", "config", "dump", "\\-\\-check", "\\-\\-pid", "EXIT STATUS",
                             "Hvn_Vorlog_Flush_Event", "Examples",
                             "VORLOG_REGISTRY_DIR"}) {
        EXPECT_THAT(man, HasSubstr(word)) << word;
    }
}

std::string Complete(const std::string& words) {
    const std::string script = std::string(VORLOG_SOURCE_DIR) + "/tools/vorlogctl/vorlogctl.bash";
    // The word being completed is the last one; an empty last word is "".
    // The words are bash's to parse, as on a command line; the script is $1.
    const std::string code = "source \"$1\" && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _vorlogctl && echo \"${COMPREPLY[*]}\"";
    const testing::ChildResult r = testing::RunChild({"bash", "-c", code, "complete", script});
    EXPECT_EQ(r.Ending(), "exit 0") << r.err;
    return r.out;
}

TEST(Vorlogctl, BashCompletionCompletesCommandsAndTheirOptions) {
    EXPECT_EQ(Complete("vorlogctl fl"), "flush\n");
    EXPECT_EQ(Complete("vorlogctl d"), "dbgview dump\n");
    EXPECT_EQ(Complete("vorlogctl config --"), "--json --check --help\n");
    EXPECT_EQ(Complete("vorlogctl dbgview --p"), "--pid\n");
    EXPECT_EQ(Complete("vorlogctl dbgview --count \"\""), "\n") << "a number follows --count";
    EXPECT_EQ(Complete("vorlogctl p"), "ps\n");
    EXPECT_EQ(Complete("vorlogctl dump --color \"\""), "auto always never\n");
    EXPECT_EQ(Complete("vorlogctl dump --since y"), "yesterday\n");
    EXPECT_EQ(Complete("vorlogctl dump --re"), "--reverse\n");
    EXPECT_EQ(Complete("vorlogctl flush --v"), "--verbose\n");
}

TEST(Vorlogctl, InstallPutsTheToolItsManPageAndCompletionInThePrefix) {
    TempDir prefix;
    testing::ChildOptions o;
    o.timeout = std::chrono::seconds(120);
    const testing::ChildResult r = testing::RunChild({"cmake", "--install", VORLOG_BINARY_DIR, "--prefix", prefix.path()}, o);
    ASSERT_EQ(r.Ending(), "exit 0") << r.out << r.err;
    for (const char* file : {"bin/vorlogctl", "share/man/man1/vorlogctl.1", "share/bash-completion/completions/vorlogctl"}) {
        EXPECT_EQ(access((prefix / file).c_str(), R_OK), 0) << file;
    }
    EXPECT_EQ(access((prefix / "bin/vorlogctl").c_str(), X_OK), 0);
}

// ---- Standard output closed or failing ---------------------------------------------

// Runs vorlogctl with its standard output on a pipe whose reader has gone:
// the first write fails as under `| head`.
int RunWithClosedStdout(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    close(fds[0]);
    std::vector<std::string> argv{kVorlogctl};
    argv.insert(argv.end(), args.begin(), args.end());
    // SIGPIPE at its default, whatever the test ignores: the tool must not rely on it being ignored.
    testing::ChildOptions o;
    o.stdoutFd = fds[1];
    const testing::ChildResult r = testing::RunChild(argv, o);
    close(fds[1]);
    return r.signal != 0 ? 128 + r.signal : r.exitCode;
}

TEST(Vorlogctl, AClosedStandardOutputIsANormalEnd) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir reg;
    ScopedEnv registry("VORLOG_REGISTRY_DIR", reg.path());
    EXPECT_EQ(RunWithClosedStdout({"config"}), 0) << "141 would be death by SIGPIPE";
    EXPECT_EQ(RunWithClosedStdout({"status", "--json"}), 0);
    EXPECT_EQ(RunWithClosedStdout({"--help"}), 0);
}

TEST(Vorlogctl, AFailingStandardOutputIsReported) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir reg;
    ScopedEnv registry("VORLOG_REGISTRY_DIR", reg.path());
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    testing::ChildOptions o;
    o.stdoutFd = full;
    const testing::ChildResult r = testing::RunChild({kVorlogctl, "config"}, o);
    close(full);
    EXPECT_EQ(r.Ending(), "exit 1");
    EXPECT_THAT(r.err, HasSubstr("error writing to standard output"));
}

// ---- vorlogctl status ---------------------------------------------------------------

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
        testing::WriteTextFile(reg_ / "system.reg", std::string(kHeader) + kSettingsM + "\"QuotaInMB\"=dword:0000000a\n");
        char temp[MAX_PATH + 1];
        // The environment members were built before SetUp runs, so this path lies in the test's
        // own temporary directory and not in the real one. The subdirectory is appended directly
        // because the path ends with a separator.
        ASSERT_GT(os::GetTempPathA(sizeof temp, temp), 0u);
        // Trace files are kept in one directory per session, so the test needs the number that the
        // tool will work out for itself.
        ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session_));
        traceDir_ = std::string(temp) + "HVNAmbrelLogs/" + std::to_string(session_) + "/";
        std::filesystem::create_directories(traceDir_);
    }

    // A file with both times equal (active) or a last-write time `age`
    // seconds after its creation (completed).
    void MakeFile(const std::string& name, std::size_t size, bool active, long lastWrite) {
        const std::string path = traceDir_ + name;
        testing::WriteTextFile(path, std::string(size, 'x'));
        // A program can set the last-write time but not the birth time. The birth time is
        // therefore read back, and an active file gets its last-write time set equal to it.
        struct statx stx {};
        ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx), 0);
        if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
        const timespec t = active ? timespec{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec} : timespec{lastWrite, 0};
        const timespec times[2] = {t, t};
        // Done after the content is written, because writing would move the last-write time again.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        if (active) {
            // Active means held by a living writer, as the trace engine holds its file.
            const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            // Recorded before the lock is tried, so TearDown closes the descriptor even if the
            // locking fails.
            writers_.push_back(writer);
            // Zeroed, so start and length are 0 and the lock covers the whole file. A lock of this
            // kind belongs to the open file description and lasts until the descriptor in writers_
            // is closed, which is why the descriptor is kept and not closed here.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);
        }
    }
    // Runs after a failed test body as well. Closing the descriptors also gives up their locks.
    void TearDown() override {
        for (const int fd : writers_) close(fd);
    }

    // Declared before the environment variables, whose initialisers use these paths.
    TempDir tmp_, pf_, reg_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
    ScopedEnv programFiles_{"VORLOG_PROGRAM_FILES_DIR", pf_.path()};
    ScopedEnv registry_{"VORLOG_REGISTRY_DIR", reg_.path()};
    // In this notation the sign is reversed: CET-1 is one hour east of UTC, so 14:07 local time is
    // 13:07 UTC. A zone other than UTC is needed to show that the tool converts.
    ScopedEnv tz_{"TZ", "CET-1"};  // local time one hour ahead of UTC, no daylight saving
    DWORD session_ = 0;
    std::string traceDir_;
    std::vector<int> writers_;
};

TEST_F(StatusTest, ShowsFilesOldestFirstInHumanUnitsWithUtcTimesAndTheReference) {
    // 2024-03-05T10:00:00Z and 2024-03-05T09:00:00Z: the later one is listed last.
    MakeFile("host-20240305-110000-1-42-2.etl", 3000, false, 1709632800);
    // Created after the file that was written an hour later, so neither the order of creation nor
    // that of the calls gives the expected listing. Exactly 1048576 bytes print as 1.0 MiB, and
    // the 3000 bytes of the other file as 2.9 KiB.
    MakeFile("host-20240305-100000-1-42-1.etl", 1048576, false, 1709629200);
    MakeFile("host-20240305-120000-1-43-1.etl", 1000, true, 0);
    // The digits after the point are a count of milliseconds without leading zeros: .45 stands for
    // 45 ms, and the UTC form expected below ends in .045.
    testing::WriteTextFile(traceDir_ + "reference", "2024-03-05 14:07:09.45");

    int status = -1;
    const std::string out = RunVorlogctl("status", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("QuotaInMB 10 (" + (reg_ / "system.reg") + ":3); times in UTC"));
    EXPECT_THAT(out, HasSubstr("Temporary root: " + traceDir_));
    const std::size_t first = out.find("completed     1.0 MiB  2024-03-05T09:00:00.000Z  host-20240305-100000-1-42-1.etl");
    const std::size_t second = out.find("completed     2.9 KiB  2024-03-05T10:00:00.000Z  host-20240305-110000-1-42-2.etl");
    const std::size_t third = out.find("host-20240305-120000-1-43-1.etl");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, std::string::npos) << out;
    // Compares positions in the text: a smaller offset means the file is listed earlier.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third) << "the active file was written last";
    // A pattern, because the time of the active file is its birth time, the moment of this run.
    // The completed files have fixed times and are matched exactly above.
    EXPECT_THAT(out, ::testing::ContainsRegex("active +1000 B  20[0-9-]+T[0-9:.]+Z  host-20240305-120000-1-43-1.etl"));
    // 1048576 + 3000 = 1051576 bytes, which still rounds to 1.0 MiB.
    EXPECT_THAT(out, HasSubstr("1 active file(s), 1000 B (1000 bytes); 2 completed file(s), 1.0 MiB (1051576 bytes)"));
    EXPECT_THAT(out, HasSubstr("of the quota of 10 MiB: not reached"));
    // The library writes local time; here 14:07 CET is 13:07 UTC.
    EXPECT_THAT(out, HasSubstr("reference: 2024-03-05 14:07:09.45 (local time of the machine that wrote it; "
                               "2024-03-05T13:07:09.045Z)"));
    // The fixture sets this root to an empty directory, so the trace path below it does not exist,
    // and the tool has to say so and still exit with 0.
    EXPECT_THAT(out, HasSubstr("Program-files root: " + pf_.path() + "/Halvane/Logs/HVNAmbrelLogs/" +
                               std::to_string(session_) + "/\n  (not present)"));
}

// The engine's staging files are shown apart, never as trace files, and
// count in the space on disk but not toward retention's total.
TEST_F(StatusTest, ListsStagingFilesApartAndCountsThemOnDiskOnly) {
    MakeFile("host-20240305-100000-1-42-1.etl", 1048576, false, 1709629200);
    testing::WriteTextFile(traceDir_ + "host-20240305-100000-1-42-.vlstage", std::string(20 * 1048576, 's'));

    int status = -1;
    const std::string out = RunVorlogctl("status", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("0 active file(s), 0 B (0 bytes); 1 completed file(s), 1.0 MiB (1048576 bytes)"));
    EXPECT_THAT(out, HasSubstr("total 1.0 MiB of the quota of 10 MiB: not reached"));
    EXPECT_THAT(out, ::testing::ContainsRegex("staging files \\(the engine's buffers of running sessions; not trace "
                                              "files, never counted\n  or deleted by retention\\):\n  staging +20.0 MiB +"
                                              "[0-9.]+ [KMG]?i?B on disk  host-20240305-100000-1-42-.vlstage\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("on disk: [0-9.]+ [KM]iB in trace files \\+ 20.0 MiB in staging files = "
                                              "[0-9.]+ MiB; twice the quota or more \\(10 MiB\\)"));

    const nlohmann::json j = nlohmann::json::parse(RunVorlogctl("status --json", &status), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    const nlohmann::json& root = j["roots"][0];
    ASSERT_EQ(root["files"].size(), 1u);
    EXPECT_EQ(root["total_bytes"], 1048576);
    ASSERT_EQ(root["staging_files"].size(), 1u);
    EXPECT_EQ(root["staging_files"][0]["name"], "host-20240305-100000-1-42-.vlstage");
    EXPECT_EQ(root["staging_files"][0]["size"], 20 * 1048576);
    EXPECT_GE(root["bytes_on_disk"]["staging"].get<std::uint64_t>(), 20u * 1048576);
    EXPECT_EQ(root["bytes_on_disk"]["total"].get<std::uint64_t>(),
              root["bytes_on_disk"]["trace"].get<std::uint64_t>() + root["bytes_on_disk"]["staging"].get<std::uint64_t>());
    EXPECT_EQ(root["bytes_on_disk"]["against_quota"], "twice the quota or more");
}

// A staging file keeps a second name beside its first: one file, listed and
// counted once, under its first name; under its second where that is all it
// has left.
TEST_F(StatusTest, ListsAStagingFileWithTwoNamesOnce) {
    const std::string first = "host-20240305-100000-1-42-.vlstage", second = ".host-20240305-100000-1-42-.42.vlstage";
    testing::WriteTextFile(traceDir_ + first, std::string(4 * 1048576, 's'));
    ASSERT_EQ(link((traceDir_ + first).c_str(), (traceDir_ + second).c_str()), 0);
    testing::WriteTextFile(traceDir_ + "other.vlstage", std::string(1048576, 'o'));

    int status = -1;
    nlohmann::json j = nlohmann::json::parse(RunVorlogctl("status --json", &status), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["roots"][0]["staging_files"].size(), 2u) << j.dump();
    EXPECT_EQ(j["roots"][0]["staging_files"][0]["name"], first);
    EXPECT_EQ(j["roots"][0]["staging_files"][1]["name"], "other.vlstage");
    const std::uint64_t onDisk = j["roots"][0]["bytes_on_disk"]["staging"].get<std::uint64_t>();
    EXPECT_GE(onDisk, 5u * 1048576);
    EXPECT_LT(onDisk, 8u * 1048576) << "the file with two names counted twice";

    ASSERT_EQ(unlink((traceDir_ + first).c_str()), 0);
    j = nlohmann::json::parse(RunVorlogctl("status --json", &status), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["roots"][0]["staging_files"].size(), 2u) << j.dump();
    EXPECT_EQ(j["roots"][0]["staging_files"][0]["name"], "other.vlstage");
    EXPECT_EQ(j["roots"][0]["staging_files"][1]["name"], second);
}

TEST_F(StatusTest, JsonGivesExactBytesAndUtcTimes) {
    MakeFile("h-20240305-100000-1-42-1.etl", 1048577, false, 1709629200);
    MakeFile("h-20240305-100000-1-42-2.etl", 10 * 1048576, true, 0);
    int status = -1;
    const nlohmann::json j = nlohmann::json::parse(RunVorlogctl("status --json", &status), nullptr, false);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["session"], session_);
    EXPECT_EQ(j["quota_mb"], 10);
    EXPECT_EQ(j["time_zone"], "UTC");
    const nlohmann::json& root = j["roots"][0];
    EXPECT_EQ(root["root"], "temporary");
    EXPECT_EQ(root["directory"], traceDir_);
    ASSERT_EQ(root["files"].size(), 2u);
    EXPECT_EQ(root["files"][0]["name"], "h-20240305-100000-1-42-1.etl");
    EXPECT_EQ(root["files"][0]["size"], 1048577);
    EXPECT_EQ(root["files"][0]["state"], "completed");
    EXPECT_EQ(root["files"][0]["last_write"], "2024-03-05T09:00:00.000Z");
    EXPECT_EQ(root["files"][1]["state"], "active");
    EXPECT_EQ(root["total_bytes"], 11 * 1048576 + 1);
    EXPECT_EQ(root["quota_reached"], true);
    EXPECT_EQ(root["retention"], "reached, the next retention run trims");
    EXPECT_TRUE(root["staging_files"].empty());
    EXPECT_EQ(root["bytes_on_disk"]["against_quota"], "above the quota");
    EXPECT_TRUE(root["reference"].is_null());
    EXPECT_EQ(j["roots"][1]["root"], "program-files");
    EXPECT_EQ(j["roots"][1]["present"], false);
}

}  // namespace
}  // namespace vorlog
