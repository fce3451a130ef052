// `vorlogctl config` and `vorlogctl status` over real hive files and a real
// trace directory. The settings each case expects are also what the
// library itself loads in this process from the same files, so the tool
// shows what the library does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "io_test_util.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/settings.h"

namespace vorlog {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using ::testing::HasSubstr;

const std::string kVorlogctl = std::string(VORLOG_BINARY_DIR) + "/vorlogctl";

std::string RunVorlogctl(const std::string& args, int* pStatus = nullptr) {
    std::FILE* p = popen((kVorlogctl + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    if (pStatus != nullptr) *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The "Setting Value Source" rows of `vorlogctl config`, by setting name.
std::map<std::string, std::pair<std::string, std::string>> ConfigRows(const std::string& out) {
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

struct SettingsCase {
    const char* label;
    std::string machine;
    std::string user;
    VorlogCfgData expected;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.label; }

VorlogCfgData With(std::initializer_list<std::pair<DWORD VorlogCfgData::*, DWORD>> changes) {
    VorlogCfgData cfg = kBuiltInCfgData;
    for (auto [field, value] : changes) cfg.*field = value;
    return cfg;
}

using C = VorlogCfgData;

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
    testing::WriteTextFile(dir_ / "system.reg", kHeader + c.machine);
    testing::WriteTextFile(dir_ / "user.reg", kHeader + c.user);
    ScopedFreshModuleForTesting fresh;
    const VorlogCfgData loaded = *GetVorlogCfgData();
    EXPECT_EQ(std::memcmp(&loaded, &c.expected, sizeof loaded), 0);
}

TEST_P(ConfigTest, ShowsWhatTheLibraryLoads) {
    const SettingsCase& c = GetParam();
    testing::WriteTextFile(dir_ / "system.reg", kHeader + c.machine);
    testing::WriteTextFile(dir_ / "user.reg", kHeader + c.user);
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    int status = -1;
    const std::string out = RunVorlogctl("config", &status);
    EXPECT_EQ(status, 0);
    const auto rows = ConfigRows(out);
    const DWORD expected[8] = {c.expected.EnableTracing,     c.expected.QuotaInMB,      c.expected.Level,
                               c.expected.Class,             c.expected.LogMgmtTimerInSec, c.expected.BufferSizeInKB,
                               c.expected.MinBuffers,        c.expected.MaxBuffers};
    const char* names[8] = {"EnableTracing",     "QuotaInMB",      "Level",      "Class",
                            "LogMgmtTimerInSec", "BufferSizeInKB", "MinBuffers", "MaxBuffers"};
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(rows.count(names[i]), 1u) << names[i] << "\n" << out;
        char value[16];
        std::snprintf(value, sizeof value, i == 3 ? "0x%08X" : "%u", expected[i]);
        EXPECT_EQ(rows.at(names[i]).first, value) << names[i] << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ConfigTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Config, NamesTheSourceAndTheReasonOfEveryValueWithFileAndLine) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir dir;
    ScopedEnv registry("VORLOG_REGISTRY_DIR", dir.path());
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
    EXPECT_EQ(rows.at("Level").second, "built-in") << out;
    EXPECT_THAT(out, HasSubstr(sys + ":3: Level = 9: outside 0..8"));
    EXPECT_THAT(out, HasSubstr(sys + ":5: Class: REG_SZ, not REG_DWORD"));
    EXPECT_THAT(out, HasSubstr(user + ":3: QuotaInMB: not read, the machine hive holds it (" + sys + ":4)"));
    EXPECT_THAT(out, HasSubstr(user + ":4: dword data"));
}

TEST(Config, HelpDescribesTheCommand) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    for (const char* cmd : {"config", "status", "dbgview"}) {
        int status = -1;
        const std::string out = RunVorlogctl(std::string(cmd) + " --help", &status);
        EXPECT_EQ(status, 0) << cmd;
        EXPECT_THAT(out, HasSubstr(std::string("usage: vorlogctl ") + cmd)) << cmd;
        RunVorlogctl(std::string(cmd) + " --bogus", &status);
        EXPECT_EQ(status, 2) << cmd;
    }
}

// ---- vorlogctl status ---------------------------------------------------------------

TEST(Status, ShowsActiveAndCompletedFilesTheQuotaAndTheReference) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    TempDir tmp, pf, reg;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    ScopedEnv programFiles("VORLOG_PROGRAM_FILES_DIR", pf.path());
    ScopedEnv registry("VORLOG_REGISTRY_DIR", reg.path());
    testing::WriteTextFile(reg / "system.reg", std::string(kHeader) + kSettingsM + "\"QuotaInMB\"=dword:0000000a\n");

    char temp[MAX_PATH + 1];
    ASSERT_GT(os::GetTempPathA(sizeof temp, temp), 0u);
    DWORD session = 0;
    ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session));
    const std::string traceDir = std::string(temp) + "HVNAmbrelLogs/" + std::to_string(session) + "/";
    std::filesystem::create_directories(traceDir);

    const std::string completed = traceDir + "host-20240305-091502-1-42-1.etl";
    const std::string active = traceDir + "host-20240305-091502-1-42-2.etl";
    testing::WriteTextFile(completed, std::string(3000, 'c'));
    testing::WriteTextFile(active, std::string(1000, 'a'));
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, active.c_str(), 0, STATX_BTIME, &stx), 0);
    if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
    const timespec same[2] = {{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec}, {stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, active.c_str(), same, 0), 0);
    const timespec later[2] = {{stx.stx_btime.tv_sec + 100, 0}, {stx.stx_btime.tv_sec + 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, completed.c_str(), later, 0), 0);
    testing::WriteTextFile(traceDir + "reference", "2024-03-05 14:07:09.45");
    // Active means held by a living writer, as the trace engine holds its file.
    const int writer = open(active.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);

    int status = -1;
    const std::string out = RunVorlogctl("status", &status);
    close(writer);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("Temporary root: " + traceDir));
    EXPECT_THAT(out, ::testing::ContainsRegex("active +1000 .*host-20240305-091502-1-42-2.etl"));
    EXPECT_THAT(out, ::testing::ContainsRegex("completed +3000 .*host-20240305-091502-1-42-1.etl"));
    EXPECT_THAT(out, HasSubstr("1 active file(s), 1000 bytes"));
    EXPECT_THAT(out, HasSubstr("1 completed file(s), 3000 bytes"));
    EXPECT_THAT(out, HasSubstr("of the quota of 10 MB: not reached"));
    EXPECT_THAT(out, HasSubstr("reference: 2024-03-05 14:07:09.45"));
    EXPECT_THAT(out, HasSubstr("Program-files root: " + pf.path() + "/Halvane/Logs/HVNAmbrelLogs/" +
                               std::to_string(session) + "/\n  (not present)"));
}

}  // namespace
}  // namespace vorlog
