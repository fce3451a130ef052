// vorlogctl.exe beside real hosts of vorlog.dll: flush reaches a running host
// and says when nobody listens, status shows the real trace directory
// against the quota, and config shows the real registry with its reasons and
// the shared-configuration decision, as the library in a host decides it.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "command_line.h"
#include "wine_support.h"

namespace vorlog::wine {
namespace {

// The exit code starts at 0xFFFFFFFF, a value none of the tests expects, so a tool that could not
// be started fails the expectations instead of passing for an exit with 0.
struct ToolRun {
    DWORD exitCode = ~0u;
    std::string out;  // standard output; standard error is left out
};

// Runs the program to its end and collects its standard output through an anonymous pipe. If the
// pipe or the process cannot be created, the result keeps its initial exit code and empty output.
ToolRun RunTool(const std::string& exe, const std::vector<std::string>& args) {
    ToolRun run;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // The child reads end of file from NUL and its standard error vanishes there, so diagnostics
    // never mix with the output the tests parse as JSON.
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                             0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdError = nul;
    si.hStdOutput = writeEnd;
    std::string cmdline = QuoteArg(exe);
    for (const std::string& a : args) cmdline += " " + QuoteArg(a);
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent's copy of the write end must go before reading starts: while it is open the pipe
    // never reports its end and the loop below would block forever.
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (created) {
        char buf[4096];
        // Reading comes before waiting, because a child that fills the pipe blocks until someone
        // drains it. ReadFile fails once the child's write end is closed, and that ends the loop.
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) run.out.append(buf, n);
        // If this wait times out, the exit code reads 259 (STILL_ACTIVE), which no test expects.
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

ToolRun Vorlogctl(const std::vector<std::string>& args) { return RunTool(BuildDir() + "vorlogctl.exe", args); }

// Output that is not valid JSON gives a discarded value instead of an exception, so callers assert
// is_discarded() before they index into it.
nlohmann::json Json(const ToolRun& run) { return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false); }

const char kSettingsKey[] = "Software\\Halvane\\KVA Client\\VORLOG";

// The root must end in a backslash: "C:\Temp\" in session 1 gives "C:\Temp\HVNAmbrelLogs\1\". The
// result ends in one too, so file names can be appended directly.
std::string TraceDirOf(const std::string& root) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return root + "HVNAmbrelLogs\\" + std::to_string(session) + "\\";
}

std::string TempRoot() {
    char buf[MAX_PATH + 1] = {};
    // The buffer holds 260 characters and the terminator. A larger result is the size GetTempPathA
    // would need, not a length written, so it yields an empty string, as does the 0 of a failure.
    const DWORD n = GetTempPathA(sizeof buf, buf);
    return std::string(buf, n <= MAX_PATH ? n : 0);
}

class VorlogctlExe : public ::testing::Test {
protected:
    static void ClearRegistry() {
        RegDeleteKey("HKLM\\Software\\Policies\\Halvane");
        RegDeleteKey("HKLM\\Software\\Halvane");
        RegDeleteKey("HKCU\\Software\\Halvane");
    }
    void SetUp() override { ClearRegistry(); }
    void TearDown() override { ClearRegistry(); }
};

TEST_F(VorlogctlExe, VersionAndHelpNameTheTraceToolsOfThePlatform) {
    const ToolRun version = Vorlogctl({"--version"});
    EXPECT_EQ(version.exitCode, 0u);
    EXPECT_EQ(version.out.rfind("vorlogctl ", 0), 0u) << version.out;
    const ToolRun help = Vorlogctl({"--help"});
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_NE(help.out.find("tracerpt"), std::string::npos) << help.out;
    for (const char* cmd : {"flush", "status", "config"}) EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;
    EXPECT_EQ(Vorlogctl({"dump", "x.etl"}).exitCode, 2u) << "decoding is left to the platform's tools";
}

TEST_F(VorlogctlExe, FlushReachesARunningHostAndSaysWhenNobodyListens) {
    ToolRun run = Vorlogctl({"flush"});
    EXPECT_EQ(run.exitCode, 3u) << run.out;
    EXPECT_NE(run.out.find("no tracing process in session"), std::string::npos) << run.out;

    // The first event tells the test that the host's start has returned; the second holds the host
    // before its stop until the test has seen the flush.
    NamedEvent started("ctl_started"), go("ctl_go");
    HarnessProcess host(StageHost("ctl_flush"), {"start", "signal:" + started.name(), "wait:" + go.name(), "stop"});
    // Without this wait the tool could look for a listener before the host has created one and end
    // with 3 again.
    ASSERT_TRUE(started.Wait());
    run = Vorlogctl({"flush"});
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    EXPECT_NE(run.out.find("flush requested in session"), std::string::npos) << run.out;
    // Exit code 0 shows only that the request was made. The host runs no flush command itself, so
    // this line can come only from its listener.
    EXPECT_TRUE(host.WaitForMessage(WithStatus("@HvnVorlogFlush|Returned", 0)));
    go.Set();
    const HostRun hostRun = host.Finish();
    EXPECT_TRUE(hostRun.exited);
    EXPECT_EQ(hostRun.exitCode, 0u);

    // The host has stopped: its listener closed the event, so nobody listens again.
    EXPECT_EQ(Vorlogctl({"flush"}).exitCode, 3u);
}

TEST_F(VorlogctlExe, StatusShowsTheTraceDirectoryAgainstTheQuota) {
    ASSERT_TRUE(RegAdd("HKLM\\" + std::string(kSettingsKey), "QuotaInMB", "REG_DWORD", "10"));
    const std::string dir = TraceDirOf(TempRoot());
    ASSERT_TRUE(RemoveTree(dir));
    // Missing parents are created as well, and success means the directory is new: a leftover one
    // would give ERROR_ALREADY_EXISTS.
    ASSERT_EQ(SHCreateDirectoryExA(nullptr, dir.c_str(), nullptr), ERROR_SUCCESS);
    // Together the files hold 2097152 + 1000 = 2098152 bytes; the extra 1000 disappear in the
    // text's rounding to 2.0 MiB but must show in the JSON total.
    ASSERT_TRUE(WriteSizedFile(dir + "host.exe-20240305-091502-1-42-1.etl", 2 * 1048576));
    ASSERT_TRUE(WriteSizedFile(dir + "host.exe-20240305-091502-1-42-2.etl", 1000));
    ASSERT_TRUE(WriteTextFile(dir + "reference", "2024-03-05 14:07:09.45"));

    const ToolRun text = Vorlogctl({"status"});
    EXPECT_EQ(text.exitCode, 0u);
    EXPECT_NE(text.out.find("QuotaInMB 10 (HKLM\\Software\\Halvane\\KVA Client\\VORLOG\\QuotaInMB); times in UTC"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Temporary root: " + dir), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("2.0 MiB"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("of the quota of 10 MiB"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("reference: 2024-03-05 14:07:09.45 (local time"), std::string::npos) << text.out;

    const nlohmann::json j = Json(Vorlogctl({"status", "--json"}));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["quota_mb"], 10);
    const nlohmann::json& root = j["roots"][0];
    EXPECT_EQ(root["directory"], dir);
    // The reference file lies in the same directory but is reported apart, so only the two trace
    // files count here.
    ASSERT_EQ(root["files"].size(), 2u);
    std::uint64_t total = 0;
    for (const nlohmann::json& f : root["files"]) {
        total += f["size"].get<std::uint64_t>();
        const std::string when = f["last_write"];
        EXPECT_EQ(when.back(), 'Z') << when;
    }
    EXPECT_EQ(total, 2u * 1048576 + 1000);
    EXPECT_EQ(root["total_bytes"], 2 * 1048576 + 1000);
    EXPECT_EQ(root["reference"]["text"], "2024-03-05 14:07:09.45");
    EXPECT_TRUE(RemoveTree(dir));
}

TEST_F(VorlogctlExe, ConfigShowsTheRealRegistryWithReasons) {
    const std::string machine = "HKLM\\" + std::string(kSettingsKey), user = "HKCU\\" + std::string(kSettingsKey);
    // The 9 is one above the level's upper bound and the 16 is valid; the user hive gets a
    // misspelled name and a number stored as a string. Three complaints are expected, none of them
    // for Class.
    ASSERT_TRUE(RegAdd(machine, "Level", "REG_DWORD", "9"));
    ASSERT_TRUE(RegAdd(machine, "Class", "REG_DWORD", "16"));
    ASSERT_TRUE(RegAdd(user, "Levle", "REG_DWORD", "3"));
    ASSERT_TRUE(RegAdd(user, "QuotaInMB", "REG_SZ", "64"));

    const ToolRun check = Vorlogctl({"config", "--check"});
    EXPECT_EQ(check.exitCode, 1u) << check.out;
    for (const std::string& expected :
         {machine + "\\Level: Level = 9: outside 0..8",
          user + "\\Levle: value \"Levle\" is not a value the library reads in this key; did you mean \"Level\"?",
          user + "\\QuotaInMB: QuotaInMB: REG_SZ, not REG_DWORD"}) {
        EXPECT_NE(check.out.find(expected), std::string::npos) << expected << "\n" << check.out;
    }
    const nlohmann::json j = Json(Vorlogctl({"config", "--json"}));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["settings"]["Class"]["value"], 16);
    EXPECT_EQ(j["settings"]["Class"]["source"], machine + "\\Class");
    // The refused 9 is not shown as the value in force; the level reads 8.
    EXPECT_EQ(j["settings"]["Level"]["value"], 8);

    // This removes both faulty user values at once; with the level back in range and Class still
    // 16, the check has nothing left to report.
    RegDeleteKey("HKCU\\Software\\Halvane");
    ASSERT_TRUE(RegAdd(machine, "Level", "REG_DWORD", "3"));
    EXPECT_EQ(Vorlogctl({"config", "--check"}).exitCode, 0u);
}

// The tool and a host in one directory with the sibling library, whose
// settings turn tracing off: both take the shared configuration's word over
// the registry's EnableTracing 1.
TEST_F(VorlogctlExe, ConfigShowsTheSharedConfigurationDecisionAsTheHostTakesIt) {
    ASSERT_TRUE(RegAdd("HKLM\\" + std::string(kSettingsKey), "EnableTracing", "REG_DWORD", "1"));
    const std::string dir = StageHost("ctl_shared");
    ASSERT_TRUE(CopyFromBuild("vorlogctl.exe", dir));
    ASSERT_TRUE(CopyFromBuild("NoltClientServiceDll.dll", dir));
    ASSERT_TRUE(WriteTextFile(dir + "NoltClientServiceDll.ini",
                              "[Features]\nQXAConfigManagerLd=1\n[Analytics]\nvorwakeTracing=0\n"));

    // The staged copy is run here, since Vorlogctl() would start the one in the build directory,
    // away from the sibling library.
    const ToolRun text = RunTool(dir + "vorlogctl.exe", {"config"});
    EXPECT_EQ(text.exitCode, 0u);
    EXPECT_NE(text.out.find("Shared configuration: NoltClientServiceDll.dll at "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("it decides, EnableTracing 0, and the registry is not read"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("EnableTracing: not read, the shared configuration decides"), std::string::npos) << text.out;
    const nlohmann::json j = Json(RunTool(dir + "vorlogctl.exe", {"config", "--json"}));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["shared_configuration"]["decides"], true);
    EXPECT_EQ(j["settings"]["EnableTracing"]["value"], 0);

    const HostRun host = RunHost(dir, {"start"});
    ASSERT_TRUE(host.exited);
    EXPECT_EQ(host.MessagesWithPrefix("@GetVorlogCfgData|"), std::vector<std::string>{"@GetVorlogCfgData|EnableTracing = 0"});
}

}  // namespace
}  // namespace vorlog::wine
