// The Wine suite: vorlog.dll in real processes on Wine's implementation of
// the Windows API. Each test runs our test host under the debugger harness
// and asserts the exact debugger-output lines per thread.
//
// Wine's trace-session functions (StartTraceA, ControlTraceA, EnableTraceEx2)
// are stubs that succeed and write nothing, neither files nor the properties
// block. These tests rely on them for success only; where a line shows what
// the session was given, it shows what the library passed in.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "wine_support.h"

namespace vorlog::wine {
namespace {

using Lines = std::vector<std::string>;

constexpr std::int32_t kOk = 0;
// The top bit is clear, so SUCCEEDED() holds for this code although the call did nothing; the
// tests therefore compare the exact value.
constexpr std::int32_t kDisabled = 0x20040001;
// Win32 error 183 (0xB7), ERROR_ALREADY_EXISTS, as an HRESULT. The unsigned literal lies above the
// range of a signed 32-bit integer, hence the explicit cast.
constexpr std::int32_t kAlreadyExists = static_cast<std::int32_t>(0x800700B7u);
constexpr std::int32_t kFileNotFound = static_cast<std::int32_t>(0x80070002u);

const char kGuidArg[] = "00000001-0002-0003-0405-060708090a0b";
// The library prints the last eight bytes as one run of digits, without the hyphen that stands
// after 0405 in the argument, so this text cannot be built by appending kGuidArg.
const char kProviderLine[] = "@HvnVorlogEnableProvider|Provider=00000001-0002-0003-0405060708090a0b";

const char kSettingsKey[] = "Software\\Halvane\\KVA Client\\VORLOG";
const char kPolicyKey[] = "HKLM\\Software\\Policies\\Halvane\\KVA Client\\VORLOG";
const char kModulesKey[] = "Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll";

std::string Hklm(const std::string& key) { return "HKLM\\" + key; }
std::string Hkcu(const std::string& key) { return "HKCU\\" + key; }

// The line the test host writes for a command's result. For "start" and kDisabled it is
// "HOST|start|0x20040001"; the command is repeated with its prefix and argument, as in
// "#start2:2". The ten characters of the number and the terminator fit the buffer.
std::string HostResult(const std::string& cmd, std::int32_t hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return "HOST|" + cmd + "|" + buf;
}

// Each export is resolved by name and by ordinal, and the pairing is part of the interface:
// renumbering an export breaks these lines. They are also expected from hosts whose commands do
// not begin with "load", such as {"start", "stop"}.
Lines HostLoadLines() {
    return {"HOST|load|vorlog.dll|ok",
            "HOST|resolve|HvnVorlogEnableProvider|@1|same",
            "HOST|resolve|HvnVorlogFlush|@2|same",
            "HOST|resolve|HvnVorlogStart|@3|same",
            "HOST|resolve|HvnVorlogStart2|@4|same",
            "HOST|resolve|HvnVorlogStop|@5|same"};
}

// What varies between successful starts. The defaults describe the first process on a system
// without settings, so such a test gives only the root, as in StartLines({root}).
struct StartShape {
    std::string root;             // what GetTempPath / the program-files root gave
    bool timerCreated = true;     // false: another process holds the shared timer
    bool flushEventCreated = true;
    // Milliseconds: 3600 seconds, the period when LogMgmtTimerInSec is absent or refused.
    std::string period = "3600000";
    std::string bufferLine = "BufferSize=0, MinimumBuffers=0, MaximumBuffers=0";
};

// The host thread's lines of a start that gets through.
Lines StartLines(const StartShape& s) {
    // A timer or event that exists already is reported with its status but does not fail the
    // start, so both listeners still end with kOk.
    Lines l = {WithStatus("@BuildTraceFilePath|GetTempPath returned " + s.root, kOk),
               WithStatus("@BuildTraceFilePath|Returned", kOk), "@StartLogMgmtListener|Started",
               WithStatus("@StartLogMgmtListener|On CreateWaitableTimer", s.timerCreated ? kOk : kAlreadyExists)};
    // A process that merely opened the shared timer does not set it, so no period is reported.
    if (s.timerCreated) l.push_back("@StartLogMgmtListener|Timer period = " + s.period);
    Lines rest = {WithStatus("@StartLogMgmtListener|Returned", kOk),
                  "@HvnVorlogStart|SessionProperties: " + s.bufferLine,
                  "@StartLogFlushListener|Started",
                  WithStatus("@StartLogFlushListener|On CreateEvent", s.flushEventCreated ? kOk : kAlreadyExists),
                  WithStatus("@StartLogFlushListener|Returned", kOk),
                  WithStatus("@HvnVorlogStart|Returned", kOk)};
    l.insert(l.end(), rest.begin(), rest.end());
    return l;
}

// A stop that finds a running session and gets both listener threads to end in time. Without a
// session, lines for "_hTraceSession == 0" and "_hStopEvent == 0" appear as well.
Lines StopLines() {
    return {"@StopLogListenersAndFreeMemory|Started", "@StopLogListenersAndFreeMemory|Ended",
            WithStatus("@HvnVorlogStop|Returned", kOk)};
}

Lines Concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string TraceDir(const std::string& root) { return root + "HVNAmbrelLogs\\" + std::to_string(SessionId()) + "\\"; }

std::string ProgramFilesX86() {
    char buf[MAX_PATH] = {};
    return SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, buf)) ? buf : "";
}

// Position of the first line with this message on this thread, or npos.
std::size_t SeqOf(const HostRun& run, DWORD tid, const std::string& message) {
    for (const auto& l : run.lines)
        if (l.tid == tid && l.message == message) return l.seq;
    return std::string::npos;
}

// The threads that wrote lines, in the order of their first line.
std::vector<DWORD> ThreadsWithLines(const HostRun& run) {
    std::vector<DWORD> out;
    for (const auto& l : run.lines)
        if (std::find(out.begin(), out.end(), l.tid) == out.end()) out.push_back(l.tid);
    return out;
}

// Every process of the suite shares the prefix's registry: each test starts
// from a registry without any of the library's keys.
class WineSuite : public ::testing::Test {
protected:
    // The keys are removed at vendor level, so settings, policy and module paths go together,
    // including those left by a test that was aborted before its TearDown.
    static void ClearRegistry() {
        RegDeleteKey("HKLM\\Software\\Policies\\Halvane");
        RegDeleteKey("HKLM\\Software\\Halvane");
        RegDeleteKey("HKCU\\Software\\Halvane");
    }
    void SetUp() override { ClearRegistry(); }
    void TearDown() override { ClearRegistry(); }
};

// ---- Export table and calls through names and ordinals ------------------------

struct SessionCase {
    // Becomes part of the test's name and of its staging directory, so it must be unique and
    // consist of letters, digits or underscores.
    const char* label;
    const char* prefix;    // "" calls through the names, "#" through the ordinals
    const char* startCmd;  // "start" or "start2:2"
    // Must agree with startCmd: the cases pair "start" with the temporary root and "start2:2" with
    // the program-files root.
    bool programFiles;
};

class SessionTest : public WineSuite, public ::testing::WithParamInterface<SessionCase> {};

// A start, an enable, a flush, a second start and a stop: every line of each
// thread, with its status, and the trace directory created below its root.
TEST_P(SessionTest, StartEnableFlushStopLinesPerThread) {
    const SessionCase& c = GetParam();
    std::string root;
    if (c.programFiles) {
        ASSERT_EQ(ProgramFilesX86(), "C:\\Program Files") << "a win32 prefix's 32-bit program-files folder";
        ASSERT_TRUE(RemoveTree("C:\\Program Files\\Halvane"));
        root = "C:\\Program Files\\Halvane\\Logs\\";
    } else {
        root = TempPath();
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(RemoveTree(root + "HVNAmbrelLogs"));
    }

    const std::string dir = StageHost(std::string("session_") + c.label);
    NamedEvent go("go");
    const std::string p = c.prefix;
    const std::string enable = p + "enable:" + kGuidArg;
    HarnessProcess host(dir, {"load", p + c.startCmd, enable, p + "flush", p + "start2:1", "wait:" + go.name(),
                              p + "stop"});
    ASSERT_TRUE(host.started());
    // The log-management listener's first run comes at once; let it finish
    // before the stop so that its thread's lines are fixed.
    ASSERT_TRUE(host.WaitForLine([](const DebugLine& l) { return StartsWith(l.message, "@TrimLogFiles|"); }));
    go.Set();
    const HostRun run = host.Finish();

    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);

    // A running session keeps its handle: Wine's StartTraceA gives a handle
    // on success, so the second start finds the session running.
    const Lines expectedHost = Concat({HostLoadLines(), StartLines({root}), {HostResult(p + c.startCmd, kOk)},
                                       {kProviderLine, WithStatus("@HvnVorlogEnableProvider|Returned", kOk),
                                        HostResult(enable, kOk)},
                                       {WithStatus("@HvnVorlogFlush|Returned", kOk), HostResult(p + "flush", kOk)},
                                       {WithStatus("@HvnVorlogStart|_hTraceSession != 0", kOk),
                                        HostResult(p + "start2:1", kOk)},
                                       StopLines(), {HostResult(p + "stop", kOk)}});
    EXPECT_EQ(run.MessagesOf(run.mainTid), expectedHost);

    const DWORD mgmt = run.ThreadStartingWith("@LogMgmtListener|Started");
    const DWORD flush = run.ThreadStartingWith("@LogFlushListener|Started");
    ASSERT_NE(mgmt, 0u);
    ASSERT_NE(flush, 0u);
    EXPECT_EQ(run.MessagesOf(mgmt),
              (Lines{"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                     WithStatus("@TrimLogFiles|FindFirstFile returned INVALID_HANDLE_VALUE", kFileNotFound),
                     "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                     "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"}));
    EXPECT_EQ(run.MessagesOf(flush),
              (Lines{"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                     "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"}));
    // Which listener writes its first line first is the scheduler's choice.
    std::vector<DWORD> listeners(ThreadsWithLines(run));
    ASSERT_FALSE(listeners.empty());
    EXPECT_EQ(listeners.front(), run.mainTid);
    listeners.erase(listeners.begin());
    std::sort(listeners.begin(), listeners.end());
    std::vector<DWORD> expected{mgmt, flush};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listeners, expected);

    // Across threads only what the sequences order: each listener starts after
    // its creation was decided, and the stop ends both before its teardown ends
    // (no time-out line: both ended within the teardown's waits).
    EXPECT_LT(SeqOf(run, run.mainTid, WithStatus("@StartLogMgmtListener|On CreateWaitableTimer", kOk)),
              SeqOf(run, mgmt, "@LogMgmtListener|Started"));
    EXPECT_LT(SeqOf(run, run.mainTid, WithStatus("@StartLogFlushListener|On CreateEvent", kOk)),
              SeqOf(run, flush, "@LogFlushListener|Started"));
    const std::size_t teardownStarted = SeqOf(run, run.mainTid, "@StopLogListenersAndFreeMemory|Started");
    const std::size_t teardownEnded = SeqOf(run, run.mainTid, "@StopLogListenersAndFreeMemory|Ended");
    for (const auto& [tid, first, last] :
         {std::tuple{mgmt, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001", "@LogMgmtListener|Ended"},
          std::tuple{flush, "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                     "@LogFlushListener|Ended"}}) {
        EXPECT_LT(teardownStarted, SeqOf(run, tid, first));
        EXPECT_LT(SeqOf(run, tid, last), teardownEnded);
        EXPECT_NE(std::find(run.exitedThreads.begin(), run.exitedThreads.end(), tid), run.exitedThreads.end());
    }

    EXPECT_TRUE(DirectoryExists(TraceDir(root))) << TraceDir(root);
}

// Two ways of calling times two roots. The ordinal cases must give the same library lines as their
// named counterparts; only the HOST lines carry the "#".
INSTANTIATE_TEST_SUITE_P(Wine, SessionTest,
                         ::testing::Values(SessionCase{"TempByName", "", "start", false},
                                           SessionCase{"TempByOrdinal", "#", "start", false},
                                           SessionCase{"ProgramFilesByName", "", "start2:2", true},
                                           SessionCase{"ProgramFilesByOrdinal", "#", "start2:2", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Loading and unloading start and stop nothing: the entry point reports no
// line, and a library loaded again starts from its state at load.
TEST_F(WineSuite, LoadingAndUnloadingStartNothing) {
    const HostRun run = RunHost(StageHost("load_unload"), {"load", "unload", "load", "stop"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);
    // A stop without a start is no error: it reports that neither session nor stop event exists,
    // goes through the teardown and returns kOk. The repeated load lines show that the first
    // unload did not disturb the second load.
    EXPECT_EQ(run.MessagesOf(run.mainTid),
              Concat({HostLoadLines(), {"HOST|unload|ok"}, HostLoadLines(),
                      {WithStatus("@HvnVorlogStop|_hTraceSession == 0", kOk), "@StopLogListenersAndFreeMemory|Started",
                       "@StopLogListenersAndFreeMemory|_hStopEvent == 0", "@StopLogListenersAndFreeMemory|Ended",
                       WithStatus("@HvnVorlogStop|Returned", kOk), HostResult("stop", kOk)}}));
    EXPECT_EQ(ThreadsWithLines(run), std::vector<DWORD>{run.mainTid});
}

// A host linked against the import library with the public header.
TEST_F(WineSuite, HostLinkedAgainstTheImportLibrary) {
    const std::string dir = StageHost("linked");
    ASSERT_TRUE(CopyFromBuild("vorlog_linked_host.exe", dir));
    // This host is given no commands and no current directory; the last argument names the
    // executable to run in place of the usual host.
    const HostRun run = RunHost(dir, {}, "", "vorlog_linked_host.exe");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_NE(run.Find(WithStatus("@HvnVorlogStart|Returned", kOk)), nullptr);
    EXPECT_NE(run.Find("HOST|linked|start=0x00000000|stop=0x00000000"), nullptr);
}

// ---- Tracing disabled by the policy value ---------------------------------------

TEST_F(WineSuite, PolicyDisablesEveryExportByNameAndByOrdinal) {
    ASSERT_TRUE(RegAdd(kPolicyKey, "EnableTracing", "REG_DWORD", "0"));
    // The settings key would enable tracing; the policy is read first.
    ASSERT_TRUE(RegAdd(Hklm(kSettingsKey), "EnableTracing", "REG_DWORD", "1"));
    // Both possible roots are emptied so that the checks at the end can show that no refused start
    // created a directory.
    ASSERT_TRUE(RemoveTree("C:\\Program Files\\Halvane"));
    ASSERT_TRUE(RemoveTree(TempPath() + "HVNAmbrelLogs"));

    const std::string dir = StageHost("policy");
    const std::string enable = std::string("enable:") + kGuidArg;
    // Names and ordinals share one process, so the settings loaded by the first call serve all ten
    // calls and are reported only once.
    const HostRun run = RunHost(dir, {"load", enable, "flush", "start", "start2:2", "stop", "#" + enable, "#flush",
                                      "#start", "#start2:2", "#stop"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);

    Lines expected = HostLoadLines();
    // Appends the lines of one round of five calls. Only the enable writes something before its
    // check of the settings, the provider line; the settings are then loaded inside that first
    // call, which is why the EnableTracing line sits between provider and status.
    auto calls = [&](const std::string& p, bool first) {
        expected.push_back(kProviderLine);
        if (first) expected.push_back("@GetVorlogCfgData|EnableTracing = 0");  // loaded once per process
        Lines rest = {WithStatus("@HvnVorlogEnableProvider|EnableTracing == FALSE", kDisabled),
                      HostResult(p + enable, kDisabled),
                      WithStatus("@HvnVorlogFlush|EnableTracing == FALSE", kDisabled),
                      HostResult(p + "flush", kDisabled),
                      WithStatus("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
                      HostResult(p + "start", kDisabled),
                      WithStatus("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
                      HostResult(p + "start2:2", kDisabled),
                      WithStatus("@HvnVorlogStop|EnableTracing == FALSE", kDisabled),
                      HostResult(p + "stop", kDisabled)};
        expected.insert(expected.end(), rest.begin(), rest.end());
    };
    calls("", true);
    calls("#", false);
    EXPECT_EQ(run.MessagesOf(run.mainTid), expected);
    EXPECT_EQ(ThreadsWithLines(run), std::vector<DWORD>{run.mainTid});
    // Nothing was started: no directory below either root.
    EXPECT_FALSE(DirectoryExists("C:\\Program Files\\Halvane"));
    EXPECT_FALSE(DirectoryExists(TempPath() + "HVNAmbrelLogs"));
}

// The status text arrives byte for byte, the system text's "\r\n" included.
TEST_F(WineSuite, StatusTextsArriveWithTheirLineEnd) {
    ASSERT_TRUE(RegAdd(kPolicyKey, "EnableTracing", "REG_DWORD", "0"));
    const HostRun disabled = RunHost(StageHost("texts_disabled"), {"stop"});
    ASSERT_TRUE(RegAdd(kPolicyKey, "EnableTracing", "REG_DWORD", "1"));
    const HostRun enabled = RunHost(StageHost("texts_enabled"), {"flush"});

    // Checks the premise first: if the system text had no line end, the last expectation would
    // fail for a reason outside the library.
    ASSERT_EQ(SystemText(kOk).substr(SystemText(kOk).size() - 2), "\r\n");
    const DebugLine* guard = disabled.Find(WithStatus("@HvnVorlogStop|EnableTracing == FALSE", kDisabled));
    ASSERT_NE(guard, nullptr);
    // The message that Find() matched begins at the "@"; raw still has the "LINE " prefix in front
    // of it.
    EXPECT_TRUE(guard->hasLinePrefix);
    EXPECT_TRUE(StartsWith(guard->raw, "LINE "));
    const std::string disabledTail = "|HRESULT=0x20040001: Vorwake Logging feature is disabled.";
    ASSERT_GT(guard->raw.size(), disabledTail.size());
    // The library's own text ends with its full stop, without a line end; the system text used for
    // kOk keeps its "\r\n".
    EXPECT_EQ(guard->raw.substr(guard->raw.size() - disabledTail.size()), disabledTail);
    const DebugLine* flushed = enabled.Find(WithStatus("@HvnVorlogFlush|Returned", kOk));
    ASSERT_NE(flushed, nullptr);
    EXPECT_EQ(flushed->raw.substr(flushed->raw.size() - 2), "\r\n");
}

// ---- Settings from the real registry ----------------------------------------------

struct RegValue {
    const char* hive;  // "HKLM" or "HKCU"; "POLICY" for the machine policy key
    const char* name;
    const char* type;
    // Text as RegAdd takes it, numbers in decimal: "305419896" for Class is reported by the
    // library as 0x12345678.
    const char* data;
};

struct SettingsCase {
    const char* label;
    std::vector<RegValue> values;
    // A value refused for its type or range leaves no line. From the registry, EnableTracing is
    // reported only when it switches tracing off, and nothing further is reported after that: the
    // Level 3 in UserHiveAloneDisables produces no line.
    Lines cfgLines;  // every "@GetVorlogCfgData|" line, in order
    // Also selects the checks in the test: with kOk the session's numbers are compared, otherwise
    // the main thread's complete output.
    std::int32_t startResult;
    // Seconds from the registry times 1000: 60 gives 60000 and 2147483 gives 2147483000, just
    // below the signed 32-bit limit of 2147483647. One second more would pass that limit, and
    // 2147484 is refused.
    std::string period;      // the timer period line's number; empty when tracing is off
    std::string bufferLine;  // what the session was given (Wine's stub leaves the block as passed)
};

class SettingsTest : public WineSuite, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, LoadedOnceFromBothHives) {
    const SettingsCase& c = GetParam();
    // The values must be in the registry before the host starts, because nothing rereads them
    // later.
    for (const auto& v : c.values) {
        const std::string hive = v.hive;
        // "POLICY" is no hive: it picks a full key, while the others are joined with the settings
        // key, as in "HKCU\Software\Halvane\KVA Client\VORLOG".
        const std::string key = hive == "POLICY" ? std::string(kPolicyKey) : hive + "\\" + kSettingsKey;
        ASSERT_TRUE(RegAdd(key, v.name, v.type, v.data)) << key << " " << v.name;
    }
    const HostRun run = RunHost(StageHost(std::string("settings_") + c.label), {"start", "stop", "start"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);

    // Two starts: the settings are loaded by the first call only.
    EXPECT_EQ(run.MessagesWithPrefix("@GetVorlogCfgData|"), c.cfgLines);
    EXPECT_NE(run.Find(HostResult("start", c.startResult)), nullptr);
    if (c.startResult == kOk) {
        EXPECT_EQ(run.MessagesWithPrefix("@StartLogMgmtListener|Timer period = ").at(0),
                  "@StartLogMgmtListener|Timer period = " + c.period);
        EXPECT_EQ(run.MessagesWithPrefix("@HvnVorlogStart|SessionProperties: ").at(0),
                  "@HvnVorlogStart|SessionProperties: " + c.bufferLine);
    } else {
        // With tracing off the whole main thread is fixed: the settings lines come once, before
        // the first refusal, and the three calls each end with kDisabled.
        EXPECT_EQ(run.MessagesOf(run.mainTid),
                  Concat({HostLoadLines(), c.cfgLines,
                          {WithStatus("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
                           HostResult("start", kDisabled), WithStatus("@HvnVorlogStop|EnableTracing == FALSE", kDisabled),
                           HostResult("stop", kDisabled),
                           WithStatus("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
                           HostResult("start", kDisabled)}}));
    }
}

// The line when none of the three buffer values was accepted: they go to the session as 0.
const char kDefaultBuffers[] = "BufferSize=0, MinimumBuffers=0, MaximumBuffers=0";

// The cases try bounds from both sides: QuotaInMB takes 10 and 2048 and refuses 9 and 2049.
// MaxBuffers is taken only beside an accepted MinBuffers and not below it: 4 with 3 gives minimum
// 4 and maximum 0, and 8 beside an absent or refused MinBuffers gives 0 for both. The hive cases
// show the order policy, machine, user, in which a value of the wrong type is passed over in
// favour of the next place.
INSTANTIATE_TEST_SUITE_P(
    Wine, SettingsTest,
    ::testing::Values(
        SettingsCase{"NoKeys", {}, {}, kOk, "3600000", kDefaultBuffers},
        SettingsCase{"LowerBoundsInMachineHive",
                     {{"HKLM", "Level", "REG_DWORD", "0"},
                      {"HKLM", "Class", "REG_DWORD", "0"},
                      {"HKLM", "QuotaInMB", "REG_DWORD", "10"},
                      {"HKLM", "LogMgmtTimerInSec", "REG_DWORD", "60"},
                      {"HKLM", "BufferSizeInKB", "REG_DWORD", "1"},
                      {"HKLM", "MinBuffers", "REG_DWORD", "2"},
                      {"HKLM", "MaxBuffers", "REG_DWORD", "2"}},
                     {"@GetVorlogCfgData|Level = 0", "@GetVorlogCfgData|Class = 0x00000000",
                      "@GetVorlogCfgData|QuotaInMB = 10", "@GetVorlogCfgData|LogMgmtTimerInSec = 60",
                      "@GetVorlogCfgData|BufferSizeInKB = 1", "@GetVorlogCfgData|MinBuffers = 2",
                      "@GetVorlogCfgData|MaxBuffers = 2"},
                     kOk,
                     "60000",
                     "BufferSize=1, MinimumBuffers=2, MaximumBuffers=2"},
        SettingsCase{"UpperBoundsInUserHive",
                     {{"HKCU", "Level", "REG_DWORD", "8"},
                      {"HKCU", "Class", "REG_DWORD", "305419896"},
                      {"HKCU", "QuotaInMB", "REG_DWORD", "2048"},
                      {"HKCU", "LogMgmtTimerInSec", "REG_DWORD", "2147483"},
                      {"HKCU", "BufferSizeInKB", "REG_DWORD", "1024"},
                      {"HKCU", "MinBuffers", "REG_DWORD", "4"},
                      {"HKCU", "MaxBuffers", "REG_DWORD", "4"}},
                     {"@GetVorlogCfgData|Level = 8", "@GetVorlogCfgData|Class = 0x12345678",
                      "@GetVorlogCfgData|QuotaInMB = 2048", "@GetVorlogCfgData|LogMgmtTimerInSec = 2147483",
                      "@GetVorlogCfgData|BufferSizeInKB = 1024", "@GetVorlogCfgData|MinBuffers = 4",
                      "@GetVorlogCfgData|MaxBuffers = 4"},
                     kOk,
                     "2147483000",
                     "BufferSize=1024, MinimumBuffers=4, MaximumBuffers=4"},
        SettingsCase{"OutsideTheRangesBelow",
                     {{"HKLM", "Level", "REG_DWORD", "9"},
                      {"HKLM", "QuotaInMB", "REG_DWORD", "9"},
                      {"HKLM", "LogMgmtTimerInSec", "REG_DWORD", "59"},
                      {"HKLM", "BufferSizeInKB", "REG_DWORD", "0"},
                      {"HKLM", "MinBuffers", "REG_DWORD", "1"},
                      {"HKLM", "MaxBuffers", "REG_DWORD", "8"}},
                     {},
                     kOk,
                     "3600000",
                     kDefaultBuffers},
        SettingsCase{"OutsideTheRangesAbove",
                     {{"HKLM", "QuotaInMB", "REG_DWORD", "2049"},
                      {"HKLM", "LogMgmtTimerInSec", "REG_DWORD", "2147484"},
                      {"HKLM", "MinBuffers", "REG_DWORD", "4"},
                      {"HKLM", "MaxBuffers", "REG_DWORD", "3"}},
                     {"@GetVorlogCfgData|MinBuffers = 4"},
                     kOk,
                     "3600000",
                     "BufferSize=0, MinimumBuffers=4, MaximumBuffers=0"},
        SettingsCase{"MaxBuffersWithoutMinBuffers",
                     {{"HKLM", "MaxBuffers", "REG_DWORD", "8"}}, {}, kOk, "3600000", kDefaultBuffers},
        SettingsCase{"StringInMachineHivePassedOverForUserDword",
                     {{"HKLM", "Level", "REG_SZ", "3"},
                      {"HKCU", "Level", "REG_DWORD", "5"},
                      {"HKLM", "QuotaInMB", "REG_SZ", "100"},
                      {"HKLM", "LogMgmtTimerInSec", "REG_EXPAND_SZ", "120"}},
                     {"@GetVorlogCfgData|Level = 5"},
                     kOk,
                     "3600000",
                     kDefaultBuffers},
        SettingsCase{"MachineHiveWinsOverUserHive",
                     {{"HKLM", "QuotaInMB", "REG_DWORD", "100"}, {"HKCU", "QuotaInMB", "REG_DWORD", "200"}},
                     {"@GetVorlogCfgData|QuotaInMB = 100"},
                     kOk,
                     "3600000",
                     kDefaultBuffers},
        SettingsCase{"UserHiveAloneDisables",
                     {{"HKCU", "EnableTracing", "REG_DWORD", "0"}, {"HKCU", "Level", "REG_DWORD", "3"}},
                     {"@GetVorlogCfgData|EnableTracing = 0"},
                     kDisabled,
                     "",
                     ""},
        SettingsCase{"MachineFiveBeatsUserZero",
                     {{"HKLM", "EnableTracing", "REG_DWORD", "5"}, {"HKCU", "EnableTracing", "REG_DWORD", "0"}},
                     {},
                     kOk,
                     "3600000",
                     kDefaultBuffers},
        SettingsCase{"PolicyOneBeatsSettingsZero",
                     {{"POLICY", "EnableTracing", "REG_DWORD", "1"},
                      {"HKLM", "EnableTracing", "REG_DWORD", "0"},
                      {"HKLM", "Level", "REG_DWORD", "2"}},
                     {"@GetVorlogCfgData|Level = 2"},
                     kOk,
                     "3600000",
                     kDefaultBuffers},
        SettingsCase{"PolicyStringPassedOver",
                     {{"POLICY", "EnableTracing", "REG_SZ", "1"}, {"HKLM", "EnableTracing", "REG_DWORD", "0"}},
                     {"@GetVorlogCfgData|EnableTracing = 0"},
                     kDisabled,
                     "",
                     ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A retention run at the start, in the real trace directory ----------------------

TEST_F(WineSuite, RetentionRunAtStartSeesOnlyActiveFiles) {
    const std::string dir = TraceDir(TempPath());
    ASSERT_TRUE(RemoveTree(dir));
    ASSERT_EQ(SHCreateDirectoryExA(nullptr, dir.c_str(), nullptr), ERROR_SUCCESS);
    const std::string first = dir + "older-1.etl";
    const std::string second = dir + "older-2.etl";
    const std::string other = dir + "notes.txt";
    ASSERT_TRUE(WriteSizedFile(first, 1000));
    ASSERT_TRUE(WriteSizedFile(second, 2000000));
    // Not a trace file: its 500 bytes must not enter the active size, which is 1000 + 2000000 =
    // 2001000.
    ASSERT_TRUE(WriteSizedFile(other, 500));

    // Try to make the first file look completed. Wine reports the modification
    // time as the creation time, so both times end up equal: every file there
    // is active. The test depends on that, so it checks it.
    HANDLE h = CreateFileA(first.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME created{0x69050000u, 0x01D5C036u};  // 2020-01-01
    FILETIME written{0x0C358000u, 0x01D6DFD1u};  // 2021-01-01
    EXPECT_TRUE(SetFileTime(h, &created, nullptr, &written));
    CloseHandle(h);
    WIN32_FIND_DATAA fd;
    // The times are read back through a directory search, the call the library's trim reports as
    // well, so the check sees what the retention run sees.
    HANDLE find = FindFirstFileA(first.c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    ASSERT_EQ(CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime), 0)
        << "this Wine keeps creation and last-write times apart; the active-only expectation no longer holds";

    NamedEvent go("go");
    HarnessProcess host(StageHost("retention"), {"start", "wait:" + go.name(), "stop"});
    ASSERT_TRUE(host.WaitForMessage("@TrimLogFiles|No completed files found"));
    go.Set();
    const HostRun run = host.Finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);

    const DWORD mgmt = run.ThreadStartingWith("@LogMgmtListener|Started");
    ASSERT_NE(mgmt, 0u);
    EXPECT_EQ(run.MessagesOf(mgmt),
              (Lines{"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                     "@TrimLogFiles|Active size = 2001000 bytes (" + Megabytes(2001000) + " MB)",
                     "@TrimLogFiles|No completed files found",
                     "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                     "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"}));
    EXPECT_TRUE(FileExists(first));
    EXPECT_TRUE(FileExists(second));
    EXPECT_TRUE(FileExists(other));
    // A run that finds no completed files leaves no reference file behind either.
    EXPECT_FALSE(FileExists(dir + "reference"));
    EXPECT_TRUE(RemoveTree(dir));
}

// ---- Two processes: the shared timer and the shared flush event -----------------------

TEST_F(WineSuite, SecondProcessOpensTheTimerAndAnotherProcessRequestsAFlush) {
    ASSERT_TRUE(RemoveTree(TempPath() + "HVNAmbrelLogs"));
    const std::string dir = StageHost("two_processes");
    // Each host gets a pair: one event it sets once its start has returned and one that releases
    // it to stop.
    NamedEvent aStarted("a_started"), aGo("a_go"), bStarted("b_started"), bGo("b_go");
    HarnessProcess a(dir, {"start", "signal:" + aStarted.name(), "wait:" + aGo.name(), "stop"});
    // The first host must have finished its start before the second is launched, or it would be
    // open which of them creates the timer and the event.
    ASSERT_TRUE(aStarted.Wait());
    // The first expiry of the new timer belongs to the first process.
    ASSERT_TRUE(a.WaitForLine([](const DebugLine& l) { return StartsWith(l.message, "@TrimLogFiles|"); }));
    // Launched only after that expiry was used up, so this host's log-management listener has
    // nothing to wake it but the stop.
    HarnessProcess b(dir, {"start", "signal:" + bStarted.name(), "wait:" + bGo.name(), "stop"});
    ASSERT_TRUE(bStarted.Wait());

    // This test is the other process: it sets the event by its name.
    HANDLE flushEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Hvn_Vorlog_Flush_Event");
    // OpenEventA never creates the event, so a null handle can mean that no process holds it.
    // "Local\" is the session's own namespace: the test and its hosts must run in the same
    // session.
    ASSERT_NE(flushEvent, nullptr) << "the flush listeners' event is not there by its name";
    ASSERT_TRUE(SetEvent(flushEvent));
    // Closed at once, since an open handle would keep the named event alive after both hosts have
    // closed theirs.
    CloseHandle(flushEvent);
    // Neither host has a flush command, so this line can come only from a flush listener serving
    // the request.
    const std::string flushed = WithStatus("@HvnVorlogFlush|Returned", kOk);
    EXPECT_TRUE(a.WaitForMessage(flushed));
    EXPECT_TRUE(b.WaitForMessage(flushed));
    aGo.Set();
    bGo.Set();
    const HostRun runA = a.Finish();
    const HostRun runB = b.Finish();
    ASSERT_TRUE(runA.exited && runB.exited);
    EXPECT_EQ(runA.exitCode, 0u);
    EXPECT_EQ(runB.exitCode, 0u);

    const std::string root = TempPath();
    EXPECT_EQ(runA.MessagesOf(runA.mainTid),
              Concat({HostLoadLines(), StartLines({root}), {HostResult("start", kOk)}, StopLines(),
                      {HostResult("stop", kOk)}}));
    // The second process opens both named objects and keeps the creator's schedule.
    StartShape opened{root};
    opened.timerCreated = false;
    opened.flushEventCreated = false;
    EXPECT_EQ(runB.MessagesOf(runB.mainTid),
              Concat({HostLoadLines(), StartLines(opened), {HostResult("start", kOk)}, StopLines(),
                      {HostResult("stop", kOk)}}));
    EXPECT_TRUE(runB.MessagesWithPrefix("@StartLogMgmtListener|Timer period").empty());

    // Both flush listeners flushed their own session on the one request.
    const Lines flushListener = {"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000001",
                                 flushed, "@LogFlushListener|WaitForMultipleObjects returned 0x00000000",
                                 "@LogFlushListener|Thread is exiting ...", "@LogFlushListener|Ended"};
    // One request gives one wake-up per listener: index 1 stands once in the list, then index 0
    // for the stop.
    EXPECT_EQ(runA.MessagesOf(runA.ThreadStartingWith("@LogFlushListener|Started")), flushListener);
    EXPECT_EQ(runB.MessagesOf(runB.ThreadStartingWith("@LogFlushListener|Started")), flushListener);
    // The second process's log-management listener got no expiry of the shared timer.
    EXPECT_EQ(runB.MessagesOf(runB.ThreadStartingWith("@LogMgmtListener|Started")),
              (Lines{"@LogMgmtListener|Started", "@LogMgmtListener|WaitForMultipleObjects returned 0x00000001",
                     "@LogMgmtListener|Thread is exiting ...", "@LogMgmtListener|Ended"}));
}

// ---- A host that unloads the library under a running session --------------------------

// The first successful start pinned the library: the host's FreeLibrary
// leaves it mapped, so the listeners keep running in their own code and a
// flush request from another process is still served.
TEST_F(WineSuite, UnloadUnderARunningSessionLeavesTheListenersRunning) {
    const std::string dir = StageHost("unload_running");
    NamedEvent go("unload_go");
    // The list has no stop: the process ends with its session running and the listeners alive.
    HarnessProcess host(dir, {"load", "start", "unload", "wait:" + go.name()});
    ASSERT_TRUE(host.WaitForMessage("HOST|unload|ok"));

    // This test is the other process that asks for a flush.
    HANDLE flushEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Hvn_Vorlog_Flush_Event");
    ASSERT_NE(flushEvent, nullptr) << "the flush listener's event is gone";
    ASSERT_TRUE(SetEvent(flushEvent));
    CloseHandle(flushEvent);
    const std::string flushed = WithStatus("@HvnVorlogFlush|Returned", kOk);
    // The line is written by the library's code after the host has let go of it: had it been
    // unmapped, the listener thread would have crashed instead.
    EXPECT_TRUE(host.WaitForMessage(flushed));
    go.Set();
    const HostRun run = host.Finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u) << "the host did not survive its own FreeLibrary";

    const Lines main = run.MessagesOf(run.mainTid);
    EXPECT_NE(std::find(main.begin(), main.end(), HostResult("start", kOk)), main.end());
    EXPECT_NE(std::find(main.begin(), main.end(), "HOST|unload|ok"), main.end());
    const Lines listener = run.MessagesOf(run.ThreadStartingWith("@LogFlushListener|Started"));
    ASSERT_GE(listener.size(), 3u);
    // Only the beginning is fixed. Without a stop the process exit ends the thread, so no lines of
    // an orderly end are expected.
    EXPECT_EQ(Lines(listener.begin(), listener.begin() + 3),
              (Lines{"@LogFlushListener|Started", "@LogFlushListener|WaitForMultipleObjects returned 0x00000001",
                     flushed}));
}

// ---- The shared-configuration override with the real sibling library --------------------

enum class Sibling { AppDir, CurrentDirOnly, UserRegistryPath, UserRegistryRelativePath, MachineEmptyUserPath };

// One place for the sibling library and what comes of it. With AppDir the copy lies beside the
// host; in the other cases it lies in a separate directory that only the current directory or a
// registry value leads to.
struct OverrideCase {
    const char* label;
    Sibling where;
    // The sibling decides only if QXAConfigManagerLd is 1 and vorwakeTracing is present; otherwise
    // the registry is read.
    const char* ini;      // the sibling's settings file
    bool registryOff;     // the registry also holds EnableTracing = 0
    Lines cfgLines;
    std::int32_t startResult;
};

class OverrideTest : public WineSuite, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideTest, SiblingLibraryDecidesOrDeclines) {
    const OverrideCase& c = GetParam();
    // The registry sets a level (and may disable tracing): its lines show that it was read.
    ASSERT_TRUE(RegAdd(Hklm(kSettingsKey), "Level", "REG_DWORD", "3"));
    // The opposite of the sibling's answer, so a result of kOk shows that the registry's 0 was not
    // applied.
    if (c.registryOff) {
        ASSERT_TRUE(RegAdd(Hklm(kSettingsKey), "EnableTracing", "REG_DWORD", "0"));
    }

    const std::string host = StageHost(std::string("override_") + c.label);
    // Separate from the host's directory, so that the sibling can be reached only by the route
    // under test.
    const std::string elsewhere = FreshDir(std::string("override_") + c.label + "_sibling");
    std::string cwd;
    const std::string siblingDir = c.where == Sibling::AppDir ? host : elsewhere;
    ASSERT_TRUE(CopyFromBuild("NoltClientServiceDll.dll", siblingDir));
    // The settings file goes beside the library in each case. Where the copy must not be loaded it
    // says tracing off, so loading it by mistake would show as "EnableTracing = 0" in place of
    // "Level = 3".
    ASSERT_TRUE(WriteTextFile(siblingDir + "NoltClientServiceDll.ini", c.ini));
    switch (c.where) {
    case Sibling::AppDir:
        break;
    case Sibling::CurrentDirOnly:
        cwd = elsewhere;  // planted where the default search order would find it
        break;
    case Sibling::UserRegistryPath:
        ASSERT_TRUE(RegAdd(Hkcu(kModulesKey), "X86", "REG_SZ", elsewhere + "NoltClientServiceDll.dll"));
        break;
    case Sibling::UserRegistryRelativePath:
        // A relative path would be resolved against the current directory, where a copy waits.
        cwd = elsewhere;
        ASSERT_TRUE(RegAdd(Hkcu(kModulesKey), "X86", "REG_SZ", "NoltClientServiceDll.dll"));
        break;
    case Sibling::MachineEmptyUserPath:
        // The machine value exists but is empty. It is looked at first and ends the search, so the
        // valid user path on the next line has no effect.
        ASSERT_TRUE(RegAdd(Hklm(kModulesKey), "X86", "REG_SZ", ""));
        ASSERT_TRUE(RegAdd(Hkcu(kModulesKey), "X86", "REG_SZ", elsewhere + "NoltClientServiceDll.dll"));
        break;
    }

    const HostRun run = RunHost(host, {"start", "stop"}, cwd);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u);
    // This list tells the outcomes apart: an EnableTracing line alone means that the sibling
    // decided, "Level = 3" that it was not loaded or declined.
    EXPECT_EQ(run.MessagesWithPrefix("@GetVorlogCfgData|"), c.cfgLines);
    EXPECT_NE(run.Find(HostResult("start", c.startResult)), nullptr);
}

const char kFlagOnTracingOff[] = "[Features]\nQXAConfigManagerLd=1\n[Analytics]\nvorwakeTracing=0\n";
const char kFlagOnTracingOn[] = "[Features]\nQXAConfigManagerLd=1\n[Analytics]\nvorwakeTracing=1\n";

// A feature flag of 0 declines without a line, whereas an absent setting is reported with result=5
// before the registry is read. The shared configuration's EnableTracing is reported for 1 as well
// as for 0, unlike a value from the registry.
INSTANTIATE_TEST_SUITE_P(
    Wine, OverrideTest,
    ::testing::Values(
        OverrideCase{"AppDirTurnsTracingOff", Sibling::AppDir, kFlagOnTracingOff, false,
                     {"@GetVorlogCfgData|EnableTracing = 0"}, kDisabled},
        OverrideCase{"AppDirTurnsTracingOnWithoutRegistry", Sibling::AppDir, kFlagOnTracingOn, true,
                     {"@GetVorlogCfgData|EnableTracing = 1"}, kOk},
        OverrideCase{"FeatureFlagOffDeclinesSilently", Sibling::AppDir,
                     "[Features]\nQXAConfigManagerLd=0\n[Analytics]\nvorwakeTracing=0\n", false,
                     {"@GetVorlogCfgData|Level = 3"}, kOk},
        OverrideCase{"SettingMissingReportsAndDeclines", Sibling::AppDir, "[Features]\nQXAConfigManagerLd=1\n", false,
                     {"@GetVorlogCfgData|Error occurred while reading shared config for vorwakeTracing: result=5",
                      "@GetVorlogCfgData|Level = 3"},
                     kOk},
        OverrideCase{"CopyInCurrentDirectoryIsNotLoaded", Sibling::CurrentDirOnly, kFlagOnTracingOff, false,
                     {"@GetVorlogCfgData|Level = 3"}, kOk},
        OverrideCase{"UserRegistryPathIsLoaded", Sibling::UserRegistryPath, kFlagOnTracingOff, false,
                     {"@GetVorlogCfgData|EnableTracing = 0"}, kDisabled},
        OverrideCase{"RelativeRegistryPathIsNotLoaded", Sibling::UserRegistryRelativePath, kFlagOnTracingOff, false,
                     {"@GetVorlogCfgData|Level = 3"}, kOk},
        OverrideCase{"EmptyMachinePathEndsTheSearch", Sibling::MachineEmptyUserPath, kFlagOnTracingOff, false,
                     {"@GetVorlogCfgData|Level = 3"}, kOk}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorlog::wine
