// The five exports on the host's thread: the properties block byte for byte,
// the start's and the stop's failures, flush, enable, and tracing disabled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit_support.h"
#include "vorlog/diag_trace.h"
#include "vorlog/module_state.h"
#include "vorlog/session.h"
#include "vorlog/settings.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::CoreTest;
using testing::ExpectNothingHeld;
using testing::Win32Hr;
using testing::WithStatus;

using testing::kSettings;
using testing::kPolicy;
constexpr TRACEHANDLE kSessionHandle = 0x00000000C0DE0001ull;  // the fake's default handle
// 24 characters of directory, 11 of "hostapp.exe" and 30 of suffix make 65, so the block for this
// path has 65 + 145 = 210 bytes. The %d stays in the path unexpanded.
constexpr const char* kWorkedExample = "C:\\Temp\\HVNAmbrelLogs\\1\\hostapp.exe-20240305-091502-1-4242-%d.etl";
constexpr std::size_t kTraceDirectoryChars = 24;  // "C:\Temp\HVNAmbrelLogs\1\"
constexpr std::size_t kSuffixChars = 30;          // "-20240305-091502-1-4242-%d.etl"

// The handle as the start's and the stop's failure lines show it: pointer-sized, upper-case hex.
std::string HandleShown(TRACEHANDLE h) {
    // The width is 16 digits with 8-byte pointers and 8 with 4-byte ones: 0xABCDEF is shown as
    // 0000000000ABCDEF on a 64-bit build. The cast through uintptr_t drops the upper half of the
    // handle where pointers are smaller.
    char b[32];
    std::snprintf(b, sizeof b, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(static_cast<std::uintptr_t>(h)));
    return b;
}

// The messages of the host thread from the first one of `routine` on.
std::vector<std::string> From(const std::vector<std::string>& all, const std::string& first) {
    // rfind with position 0 matches only at the start of a message, so this is a prefix test.
    // Everything from the first match on is returned, including lines of other routines. Without a
    // match the result is empty, and a comparison with expected lines then fails.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind(first, 0) == 0) return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
    }
    return {};
}

class ExportsTest : public CoreTest {
protected:
    // Reads the block from the call log, so it has to run before fake::ClearCallLog and after
    // exactly one start. The empty result keeps calls[0] from being read when no call was made.
    static std::vector<BYTE> StartBlock() {
        auto calls = fake::CallsTo("StartTraceA");
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? std::vector<BYTE>() : calls[0].block;
    }

    // The block the start must hand to StartTraceA for `path` and the three buffer settings.
    static std::vector<BYTE> ExpectedBlock(const std::string& path, ULONG bufferSize, ULONG minimum, ULONG maximum) {
        // 145 is the file-name offset 134 plus 11 bytes of room: the terminator and 10 zero bytes
        // behind it. Sizes, offsets and flags are plain numbers here, so the expected bytes do not
        // follow a change of the library's constants.
        std::vector<BYTE> block(path.size() + 145, 0);
        EVENT_TRACE_PROPERTIES p;
        // Clears the padding between the fields too. The structure is copied as raw bytes and
        // compared as such, so leftover stack bytes would make the comparison fail at random.
        std::memset(&p, 0, sizeof p);
        p.Wnode.BufferSize = static_cast<ULONG>(block.size());
        p.Wnode.ClientContext = 1;
        p.Wnode.Flags = 0x00020000;
        p.BufferSize = bufferSize;
        p.MinimumBuffers = minimum;
        p.MaximumBuffers = maximum;
        p.MaximumFileSize = 1;
        // The bits of the private in-process, private logger and new-file modes together.
        p.LogFileMode = 0x00020808;
        p.LogFileNameOffset = 134;
        p.LoggerNameOffset = 120;
        std::memcpy(block.data(), &p, sizeof p);
        // The logger-name slot from 120 to 133 stays zero, because the session name reaches
        // StartTraceA as an argument of its own.
        std::memcpy(block.data() + 134, path.c_str(), path.size() + 1);
        return block;
    }

};

// ---- The session properties block ------------------------------------------------

TEST_F(ExportsTest, PropertiesBlockByteForByte) {
    // The settings go into the fake registry before the start, since the configuration is not read
    // again once it is loaded.
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettings, "BufferSizeInKB", 64);
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettings, "MinBuffers", 4);
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettings, "MaxBuffers", 16);
    ASSERT_EQ(HvnVorlogStart(), S_OK);

    const std::vector<BYTE> block = StartBlock();
    EXPECT_EQ(block, ExpectedBlock(kWorkedExample, 64, 4, 16));
    auto calls = fake::CallsTo("StartTraceA");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], "\"Private_Trace\"");
    EXPECT_EQ(_hTraceSession, kSessionHandle);
    // Compares the size of the allocation itself, 210 bytes, where the block above only shows the
    // bytes handed over. A block allocated too small would be caught here.
    EXPECT_EQ(fake::BlockSize(_pSessionProperties), std::strlen(kWorkedExample) + 145);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// With no values in the registry the three sizes are 0, and they must reach the session as 0
// instead of being replaced by numbers of the library's own.
TEST_F(ExportsTest, BufferDefaultsOfZeroGoIntoTheBlockAsZero) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(StartBlock(), ExpectedBlock(kWorkedExample, 0, 0, 0));
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

TEST_F(ExportsTest, PathOf259CharactersGivesA404ByteBlock) {
    // 259 - 24 - 30 = 205 characters of module name bring the path to 259, the longest accepted.
    // The block is then 259 + 145 = 404 bytes.
    fake::SetModuleBaseName(std::string(259 - kTraceDirectoryChars - kSuffixChars, 'n'));
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    const std::vector<BYTE> block = StartBlock();
    ASSERT_EQ(block.size(), 404u);
    const std::string path(reinterpret_cast<const char*>(block.data()) + 134);
    EXPECT_EQ(path.size(), 259u);
    EXPECT_EQ(path.rfind("C:\\Temp\\HVNAmbrelLogs\\1\\nnn", 0), 0u);
    EXPECT_EQ(block, ExpectedBlock(path, 0, 0, 0));
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

TEST_F(ExportsTest, PathOf260CharactersIsRefused) {
    // One character more, 206, makes the path 260 long. The length check comes before the block is
    // allocated and before StartTraceA, so neither has happened when the start returns.
    fake::SetModuleBaseName(std::string(260 - kTraceDirectoryChars - kSuffixChars, 'n'));
    EXPECT_EQ(HvnVorlogStart(), E_INVALIDARG);
    EXPECT_EQ(HostMessages().back(), WithStatus("@HvnVorlogStart|FAILED StringCchLength", E_INVALIDARG));
    EXPECT_EQ(fake::CountCalls("StartTraceA"), 0u);
    EXPECT_EQ(_pSessionProperties, nullptr);
    // The path strings stay with the trace directory until the next stop.
    EXPECT_EQ(fake::OutstandingBlocks(), 3u);
    // No session runs at this point, yet the stop still has to release the three strings the
    // refused start left.
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

TEST_F(ExportsTest, SessionPropertiesLineShowsWhatTheSessionWasGiven) {
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettings, "BufferSizeInKB", 64);
    fake::StartTraceBehaviour chosen;
    // The fake session answers with other sizes than it was asked for, here 128 instead of the
    // registry's 64. The line must show the answer, so it has to be written after StartTraceA has
    // returned.
    chosen.bufferSize = 128;
    chosen.minimumBuffers = 6;
    chosen.maximumBuffers = 40;
    fake::SetStartTrace(chosen);
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(fake::CountMessagesStartingWith(
                  "@HvnVorlogStart|SessionProperties: BufferSize=128, MinimumBuffers=6, MaximumBuffers=40"),
              1u);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// ---- Start ------------------------------------------------------------------------

TEST_F(ExportsTest, StartReportsEveryHostStepWithItsStatus) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    // The order is part of the contract: the path is built first, the log management listener
    // starts before the session, and the flush listener only after the session properties are
    // known. A step moved in the library shows up here as a changed sequence.
    EXPECT_THAT(HostMessages(),
                ElementsAre(WithStatus("@BuildTraceFilePath|GetTempPath returned C:\\Temp\\", 0),
                            WithStatus("@BuildTraceFilePath|Returned", 0), "@StartLogMgmtListener|Started",
                            WithStatus("@StartLogMgmtListener|On CreateWaitableTimer", 0),
                            "@StartLogMgmtListener|Timer period = 3600000", WithStatus("@StartLogMgmtListener|Returned", 0),
                            "@HvnVorlogStart|SessionProperties: BufferSize=0, MinimumBuffers=0, MaximumBuffers=0",
                            "@StartLogFlushListener|Started", WithStatus("@StartLogFlushListener|On CreateEvent", 0),
                            WithStatus("@StartLogFlushListener|Returned", 0), WithStatus("@HvnVorlogStart|Returned", 0)));
    // The stop event: unnamed, manual-reset, not signalled.
    auto events = fake::CallsTo("CreateEventA");
    // The first CreateEventA call belongs to the stop event, as the flush listener creates its own
    // event later. The assertion keeps events[0] from being read in an empty list.
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events[0].args, ElementsAre("NULL", "1", "0", "NULL"));
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

struct StartFlagCase {
    const char* name;
    int flag;
    const char* directory;
};

class StartFlagTest : public ExportsTest, public ::testing::WithParamInterface<StartFlagCase> {};

// Zero selects the temporary directory and 1 the program files root; 2 checks that a flag other
// than 1 ends up at the same root as 1.
TEST_P(StartFlagTest, FlagChoosesTheRoot) {
    const StartFlagCase& c = GetParam();
    ASSERT_EQ(HvnVorlogStart2(c.flag), S_OK);
    const std::vector<BYTE> block = StartBlock();
    // The path is read as a C string from offset 134, so the block must reach beyond that offset.
    ASSERT_GT(block.size(), 134u);
    const std::string path(reinterpret_cast<const char*>(block.data()) + 134);
    EXPECT_EQ(path, std::string(c.directory) + "hostapp.exe-20240305-091502-1-4242-%d.etl");
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFlagTest,
    ::testing::Values(StartFlagCase{"zero_temp", 0, "C:\\Temp\\HVNAmbrelLogs\\1\\"},
                      StartFlagCase{"one_program_files", 1, "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"},
                      StartFlagCase{"two_program_files", 2, "C:\\Program Files (x86)\\Halvane\\Logs\\HVNAmbrelLogs\\1\\"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportsTest, SecondStartWhileRunningChangesNothing) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    const void* block = _pSessionProperties;
    const std::string directory = _pszLogDirectory;
    fake::ClearDebugLines();
    fake::ClearCallLog();

    EXPECT_EQ(HvnVorlogStart2(1), S_OK);
    EXPECT_THAT(HostMessages(), ElementsAre(WithStatus("@HvnVorlogStart|_hTraceSession != 0", 0)));
    // On this thread: the running log-management listener opens events of its own.
    EXPECT_THAT(fake::CallNamesOf(fake::ThreadIdOfCaller(),
                                  {"GetTempPathA", "SHGetFolderPathA", "StartTraceA", "CreateEventA"}),
                ::testing::IsEmpty());
    EXPECT_EQ(_pSessionProperties, block);
    EXPECT_EQ(std::string(_pszLogDirectory), directory);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

// One fault in the start sequence and what must be left behind. The lines come from a function
// because they contain the status, which sits in the same row.
struct StartFailureCase {
    const char* name;
    void (*arrange)();
    HRESULT status;
    std::vector<std::string> (*lines)(HRESULT status);  // the host's lines from the failing routine's first on
    const char* first;                                   // that first line's start
    // True for faults after the path was built but before StartTraceA: three blocks stay allocated
    // until the next stop. A failed StartTraceA goes through the common teardown, which frees them
    // at once.
    bool pathStringsKept;                                // left for the next stop
};

std::vector<StartFailureCase> StartFailureCases() {
    // The rows follow the order of the steps in the start. The memory fault hits the fourth malloc
    // counted from arrange(): the first three are the path strings and the fourth is the
    // properties block.
    return {
        {"path_not_built", [] { fake::FailNextCall("GetTempPathA", ERROR_ACCESS_DENIED); }, Win32Hr(ERROR_ACCESS_DENIED),
         [](HRESULT hr) {
             return std::vector<std::string>{WithStatus("@BuildTraceFilePath|On GetTempPath", hr),
                                             WithStatus("@HvnVorlogStart|FAILED BuildTraceFilePath", hr)};
         },
         "@BuildTraceFilePath|On GetTempPath", false},
        {"no_memory_for_block", [] { fake::FailMalloc(fake::MallocCount() + 4); }, E_OUTOFMEMORY,
         [](HRESULT hr) {
             return std::vector<std::string>{WithStatus("@HvnVorlogStart|_pSessionProperties == NULL", hr)};
         },
         "@HvnVorlogStart|_pSessionProperties", true},
        {"stop_event_not_created", [] { fake::FailNextCall("CreateEventA", ERROR_NOT_ENOUGH_MEMORY); },
         Win32Hr(ERROR_NOT_ENOUGH_MEMORY),
         [](HRESULT hr) {
             return std::vector<std::string>{WithStatus("@HvnVorlogStart|CreateEvent returned NULL for _hStopEvent", hr)};
         },
         "@HvnVorlogStart|CreateEvent", true},
        {"session_not_started",
         [] {
             fake::StartTraceBehaviour b;
             b.result = ERROR_ALREADY_EXISTS;
             fake::SetStartTrace(b);
         },
         Win32Hr(ERROR_ALREADY_EXISTS),
         [](HRESULT hr) {
             // The teardown reports a missing flush listener thread because that listener starts
             // only after StartTraceA has succeeded.
             return std::vector<std::string>{
                 WithStatus("@HvnVorlogStart|FAILED StartTrace, _hTraceSession=" + HandleShown(0), hr),
                 "@StopLogListenersAndFreeMemory|Started", "@StopLogListenersAndFreeMemory|_hLogFlushListenerThread == 0",
                 "@StopLogListenersAndFreeMemory|Ended"};
         },
         "@HvnVorlogStart|FAILED StartTrace", false},
    };
}

class StartFailureTest : public ExportsTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, ReportsReturnsAndReleasesWhatItMust) {
    const StartFailureCase& c = GetParam();
    // Loading takes place here so that neither the call chosen to fail nor the malloc count can be
    // used up by reading the configuration.
    GetVorlogCfgData();  // loaded before the fault is placed
    c.arrange();

    EXPECT_EQ(HvnVorlogStart(), c.status);
    // Lines of the steps that succeeded before the fault are skipped; from the first failing line
    // on the sequence must match completely.
    EXPECT_THAT(From(HostMessages(), c.first), ElementsAreArray(c.lines(c.status)));
    // The closing line belongs to a start that went through, so a failing one must leave before
    // it.
    EXPECT_EQ(fake::CountMessagesStartingWith("@HvnVorlogStart|Returned"), 0u);
    EXPECT_EQ(_pSessionProperties, nullptr) << "the block is released at once";
    EXPECT_EQ(_hStopEvent, nullptr);
    EXPECT_EQ(_hTraceSession, 0u);
    // Threads have to be gone before the handles are counted; a listener still shutting down could
    // otherwise be taken for a leak.
    EXPECT_TRUE(fake::WaitForThreadsToEnd());
    EXPECT_EQ(fake::OpenHandleCount(), 0u);
    EXPECT_EQ(fake::OutstandingBlocks(), c.pathStringsKept ? 3u : 0u);

    // A following stop finds no session and releases the rest.
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
    // And a following start runs the whole sequence again.
    fake::ClearFaults();
    // The session behaviour is set back on its own, because the StartTraceA case changes it
    // through SetStartTrace and not as a fault on the next call.
    fake::SetStartTrace({});
    EXPECT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest, ::testing::ValuesIn(StartFailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportsTest, FailedStartTraceReportsTheHandleItLeftThenClearsIt) {
    fake::StartTraceBehaviour b;
    b.result = ERROR_ACCESS_DENIED;
    // A failing StartTraceA that still writes a handle. It must appear in the failure line, so the
    // library may clear it only after that line is written.
    b.handleOnFailure = 0x0000000000ABCDEFull;
    fake::SetStartTrace(b);
    // ERROR_ACCESS_DENIED is 5, which becomes 0x80070005 as an HRESULT.
    EXPECT_EQ(HvnVorlogStart(), Win32Hr(ERROR_ACCESS_DENIED));
    EXPECT_EQ(fake::CountMessagesStartingWith("@HvnVorlogStart|FAILED StartTrace, _hTraceSession=" +
                                              HandleShown(0xABCDEF) + "|HRESULT=0x80070005"),
              1u);
    EXPECT_EQ(_hTraceSession, 0u) << "no session runs, so no handle may claim one";

    // The next start must really start, not report "_hTraceSession != 0" and succeed.
    fake::SetStartTrace({});
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(fake::CountMessagesStartingWith("@HvnVorlogStart|_hTraceSession != 0"), 0u);
    // The call log was not cleared in between, so the count takes in the failed attempt and the
    // successful one.
    EXPECT_EQ(fake::CountCalls("StartTraceA"), 2u);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// ---- Stop --------------------------------------------------------------------------

TEST_F(ExportsTest, StopWithoutAnyStart) {
    // A stop without a session is a success. It skips ControlTraceA but still runs the teardown,
    // which finds no stop event and ends early.
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_THAT(HostMessages(),
                ElementsAre(WithStatus("@HvnVorlogStop|_hTraceSession == 0", 0), "@StopLogListenersAndFreeMemory|Started",
                            "@StopLogListenersAndFreeMemory|_hStopEvent == 0", "@StopLogListenersAndFreeMemory|Ended",
                            WithStatus("@HvnVorlogStop|Returned", 0)));
    EXPECT_EQ(fake::CountCalls("ControlTraceA"), 0u);
    ExpectNothingHeld();
}

TEST_F(ExportsTest, StopStopsTheSessionThenTearsDown) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    // Taken before the call log is cleared, because StartBlock() reads the block from that log.
    const std::vector<BYTE> block = StartBlock();
    fake::ClearCallLog();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    auto control = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].args[0], "0xC0DE0001");
    // The session is addressed by its handle, so the name argument stays null.
    EXPECT_EQ(control[0].args[1], "NULL");
    // 1 is the control code for stop; the flush test expects 3.
    EXPECT_EQ(control[0].args[3], "1");
    // The stop hands over a block of the same size as the start did, so the teardown may free it
    // only after ControlTraceA has returned.
    EXPECT_EQ(control[0].block.size(), block.size());
    EXPECT_EQ(_hTraceSession, 0u);
    ExpectNothingHeld();

    // A second stop takes the path without a session, which shows that the first one cleared the
    // handle.
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogStop(), S_OK);
    EXPECT_EQ(HostMessages().front(), WithStatus("@HvnVorlogStop|_hTraceSession == 0", 0));
}

// A refused stop must not leave the handle set, or the next start would believe a session is
// running and do nothing. The error is kept through the teardown and returned at the end.
TEST_F(ExportsTest, StopWhoseControlFailsStillClearsAndTearsDown) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    fake::SetControlTraceResult(EVENT_TRACE_CONTROL_STOP, ERROR_WMI_INSTANCE_NOT_FOUND);
    fake::ClearDebugLines();
    const HRESULT failed = Win32Hr(ERROR_WMI_INSTANCE_NOT_FOUND);

    EXPECT_EQ(HvnVorlogStop(), failed);
    // Here the teardown has no line about a missing flush listener thread, since the start went
    // through and created it.
    EXPECT_THAT(From(HostMessages(), "@HvnVorlogStop|"),
                ElementsAre(WithStatus("@HvnVorlogStop|FAILED ControlTrace, _hTraceSession=" + HandleShown(kSessionHandle),
                                       failed),
                            "@StopLogListenersAndFreeMemory|Started", "@StopLogListenersAndFreeMemory|Ended",
                            WithStatus("@HvnVorlogStop|Returned", failed)));
    EXPECT_EQ(_hTraceSession, 0u);
    ExpectNothingHeld();

    // The next start runs the whole sequence again.
    fake::ClearCallLog();
    EXPECT_EQ(HvnVorlogStart(), S_OK);
    EXPECT_EQ(fake::CountCalls("StartTraceA"), 1u);
    // The failing answer stays set until it is replaced, so without this the last stop would fail
    // as well.
    fake::SetControlTraceResult(EVENT_TRACE_CONTROL_STOP, ERROR_SUCCESS);
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// ---- Flush and enable -------------------------------------------------------------------

TEST_F(ExportsTest, FlushActsOnTheRunningSession) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    // Removes the calls and lines of the start, so that the single ControlTraceA call and the
    // single message below belong to the flush.
    fake::ClearCallLog();
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogFlush(), S_OK);
    auto control = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].args[0], "0xC0DE0001");
    EXPECT_EQ(control[0].args[3], "3");
    EXPECT_THAT(HostMessages(), ElementsAre(WithStatus("@HvnVorlogFlush|Returned", 0)));
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// An answer of the tracing system as a Win32 code. Zero maps to S_OK and other values to their
// HRESULT, for example 6 to 0x80070006.
struct EtwAnswerCase {
    const char* name;
    ULONG answer;
};

class FlushWithoutSessionTest : public ExportsTest, public ::testing::WithParamInterface<EtwAnswerCase> {};

// Flush does not check for a session itself. It passes handle 0 and a null block on and returns
// whatever comes back, so it even reports success when the answer is 0.
TEST_P(FlushWithoutSessionTest, PassesHandleZeroAndReturnsTheAnswer) {
    fake::SetControlTraceResult(EVENT_TRACE_CONTROL_FLUSH, GetParam().answer);
    const HRESULT expected = GetParam().answer == 0 ? S_OK : Win32Hr(GetParam().answer);
    EXPECT_EQ(HvnVorlogFlush(), expected);
    auto control = fake::CallsTo("ControlTraceA");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].args[0], "0x0");
    EXPECT_EQ(control[0].args[2], "NULL");
    EXPECT_THAT(HostMessages(), ElementsAre(WithStatus("@HvnVorlogFlush|Returned", expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushWithoutSessionTest,
                         ::testing::Values(EtwAnswerCase{"success", 0}, EtwAnswerCase{"invalid_handle", 6},
                                           EtwAnswerCase{"not_found", ERROR_WMI_INSTANCE_NOT_FOUND}),
                         [](const auto& info) { return std::string(info.param.name); });

class EnableProviderTest : public ExportsTest, public ::testing::WithParamInterface<EtwAnswerCase> {};

TEST_P(EnableProviderTest, ProviderLineThenTheRequestWithTheLowKeywordBits) {
    // The level is written under the current user's key and must arrive in the request as 5, in
    // place of the built-in 8 that a test further down expects.
    fake::SetRegDword(HKEY_CURRENT_USER, kSettings, "Level", 5);
    fake::SetEnableTraceResult(GetParam().answer);
    const HRESULT expected = GetParam().answer == 0 ? S_OK : Win32Hr(GetParam().answer);
    const VorlogGuid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

    EXPECT_EQ(HvnVorlogEnableProvider(guid), expected);
    // The provider line is expected first and the result line last; lines about loading the
    // configuration may fall between them.
    auto messages = fake::Messages();
    ASSERT_FALSE(messages.empty());
    // The library's own text uses lower case and runs the last eight bytes together. The fake's
    // call log prints the same GUID in upper case with a dash after the second of those bytes.
    EXPECT_EQ(messages.front(), "@HvnVorlogEnableProvider|Provider=00000001-0002-0003-0405060708090a0b");
    EXPECT_EQ(HostMessages().back(), WithStatus("@HvnVorlogEnableProvider|Returned", expected));
    auto calls = fake::CallsTo("EnableTraceEx2");
    ASSERT_EQ(calls.size(), 1u);
    // Handle 0 because no session runs, then the provider, 1 for enable, the level, and a
    // match-any mask with only the low 32 keyword bits set.
    EXPECT_THAT(calls[0].args, ElementsAre("0x0", "00000001-0002-0003-0405-060708090A0B", "1", "5", "0xFFFFFFFF", "0x0",
                                           "0", "NULL"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnableProviderTest,
                         ::testing::Values(EtwAnswerCase{"success", 0}, EtwAnswerCase{"refused", ERROR_ACCESS_DENIED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportsTest, EnableActsOnTheRunningSession) {
    ASSERT_EQ(HvnVorlogStart(), S_OK);
    // Bytes of 0x80 and above check that they are printed as two digits: 0xFF has to give "ff" and
    // not a sign-extended "ffffffff".
    const VorlogGuid guid{0xA1B2C3D4u, 0xE5F6, 0x0708, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}};
    fake::ClearDebugLines();
    EXPECT_EQ(HvnVorlogEnableProvider(guid), S_OK);
    EXPECT_EQ(HostMessages().front(), "@HvnVorlogEnableProvider|Provider=a1b2c3d4-e5f6-0708-ffeeddccbbaa9988");
    auto calls = fake::CallsTo("EnableTraceEx2");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], "0xC0DE0001");
    EXPECT_EQ(calls[0].args[3], "8") << "the built-in level";
    EXPECT_EQ(HvnVorlogStop(), S_OK);
}

// ---- Tracing disabled ------------------------------------------------------------------------

struct DisabledCase {
    const char* name;
    HRESULT (*call)();
    std::vector<std::string> lines;
};

class DisabledTest : public ExportsTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(DisabledTest, OnlyTheGuardLineAndTheDisabledStatus) {
    // The policy has to be in place before the configuration loads. Loading it here and then
    // clearing both logs keeps the lines and calls of the loading out of the checks.
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kPolicy, "EnableTracing", 0);
    GetVorlogCfgData();
    fake::ClearDebugLines();
    fake::ClearCallLog();

    EXPECT_EQ(GetParam().call(), kStatusTracingDisabled);
    EXPECT_THAT(fake::Messages(), ElementsAreArray(GetParam().lines));
    // malloc and free are in the list because a disabled export must neither allocate nor release:
    // it returns at its guard, before the session and the listeners are touched.
    for (const char* op : {"GetTempPathA", "SHGetFolderPathA", "StartTraceA", "ControlTraceA", "EnableTraceEx2",
                           "CreateEventA", "SetEvent", "malloc", "free"}) {
        EXPECT_EQ(fake::CountCalls(op), 0u) << op;
    }
}

std::string Disabled(const char* guard) { return WithStatus(guard, kStatusTracingDisabled); }

// Start and start2 are expected to report under the same routine name. Enabling a provider differs
// from the other exports by writing the provider line before it checks the guard.
INSTANTIATE_TEST_SUITE_P(
    Exports, DisabledTest,
    ::testing::Values(
        DisabledCase{"start", [] { return HRESULT{HvnVorlogStart()}; }, {Disabled("@HvnVorlogStart|EnableTracing == FALSE")}},
        DisabledCase{"start2", [] { return HRESULT{HvnVorlogStart2(1)}; }, {Disabled("@HvnVorlogStart|EnableTracing == FALSE")}},
        DisabledCase{"stop", [] { return HRESULT{HvnVorlogStop()}; }, {Disabled("@HvnVorlogStop|EnableTracing == FALSE")}},
        DisabledCase{"flush", [] { return HRESULT{HvnVorlogFlush()}; }, {Disabled("@HvnVorlogFlush|EnableTracing == FALSE")}},
        DisabledCase{"enable",
                     [] { return HRESULT{HvnVorlogEnableProvider(VorlogGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}})}; },
                     {"@HvnVorlogEnableProvider|Provider=00000001-0002-0003-0405060708090a0b",
                      Disabled("@HvnVorlogEnableProvider|EnableTracing == FALSE")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportsTest, DisabledStopCleansNothingUp) {
    // Path strings left by a refused start; the record is then switched to
    // disabled, as no registry change can do once it is loaded.
    fake::SetModuleBaseName(std::string(260 - kTraceDirectoryChars - kSuffixChars, 'n'));
    // The path of 260 characters is refused after its strings are allocated, which leaves three
    // blocks for a stop to find.
    ASSERT_EQ(HvnVorlogStart(), E_INVALIDARG);
    ASSERT_EQ(fake::OutstandingBlocks(), 3u);
    // Written through the returned pointer, so the change reaches the record the exports read.
    GetVorlogCfgData()->EnableTracing = 0;
    EXPECT_EQ(HvnVorlogStop(), 0x20040001);
    // The guard of the stop returns before the teardown, so the three blocks and the directory
    // pointer are still there.
    EXPECT_EQ(fake::OutstandingBlocks(), 3u);
    EXPECT_NE(_pszLogDirectory, nullptr);
}

}  // namespace
}  // namespace vorlog
