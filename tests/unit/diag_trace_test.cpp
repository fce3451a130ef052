// DiagTrace: the exact bytes of each line on the debugger output.
#include "vorlog/diag_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit_support.h"

namespace vorlog {
namespace {

using testing::CoreTest;

class DiagTraceTest : public CoreTest {
protected:
    // EXPECT_EQ records a wrong count but lets the test go on, so an empty list must be caught
    // before back() is called. With several lines the last one is returned.
    static std::string OnlyLine() {
        auto lines = fake::DebugLines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines.back().text;
    }
};

struct StatusCase {
    const char* name;
    HRESULT hr;
    const char* line;
};

class DiagTraceStatusTest : public DiagTraceTest, public ::testing::WithParamInterface<StatusCase> {};

// The line is prefix, message, status in eight hex digits, then the status text. System texts keep
// their own "\r\n", the disabled status has a text without one, and a status with no text leaves
// the line ending after ": ".
TEST_P(DiagTraceStatusTest, WritesPrefixMessageAndStatusText) {
    const StatusCase& c = GetParam();
    DiagTrace(&c.hr, 4711, "@Routine|Step %d", 3);
    EXPECT_EQ(OnlyLine(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagTraceStatusTest,
    ::testing::Values(
        StatusCase{"success_has_system_text", 0,
                   "LINE 4711|@Routine|Step 3|HRESULT=0x00000000: The operation completed successfully.\r\n"},
        StatusCase{"disabled_has_own_text", 0x20040001,
                   "LINE 4711|@Routine|Step 3|HRESULT=0x20040001: Vorwake Logging feature is disabled."},
        StatusCase{"windows_error_text", static_cast<HRESULT>(0x80070005u),
                   "LINE 4711|@Routine|Step 3|HRESULT=0x80070005: Access is denied.\r\n"},
        StatusCase{"no_text_for_status", static_cast<HRESULT>(0x8004ABCDu),
                   "LINE 4711|@Routine|Step 3|HRESULT=0x8004ABCD: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagTraceTest, WithoutStatusTheLineEndsAfterTheMessage) {
    DiagTrace(nullptr, 12, "@TrimLogFiles|No completed files found");
    EXPECT_EQ(OnlyLine(), "LINE 12|@TrimLogFiles|No completed files found");
    // With a null status pointer there is nothing to look up, so the system is not asked for a
    // text.
    EXPECT_EQ(fake::CountCalls("FormatMessageA"), 0u);
}

TEST_F(DiagTraceTest, WithoutFormatOnlyPrefixAndStatus) {
    const HRESULT hr = 0;
    // A null format gives an empty message but keeps both separators, hence the "||" after the
    // number.
    DiagTrace(&hr, 9, nullptr);
    EXPECT_EQ(OnlyLine(), "LINE 9||HRESULT=0x00000000: The operation completed successfully.\r\n");
    DiagTrace(nullptr, 10, nullptr);
    // This is the second line of the test, so OnlyLine() would fail here.
    EXPECT_EQ(fake::DebugLines().back().text, "LINE 10|");
}

TEST_F(DiagTraceTest, AsksForTheSystemTextWithTheRestOfTheLine) {
    const HRESULT hr = static_cast<HRESULT>(0x80070057u);
    DiagTrace(&hr, 1, "@X|y");
    auto calls = fake::CallsTo("FormatMessageA");
    ASSERT_EQ(calls.size(), 1u);
    // The part already written has 7 + 4 + 21 = 32 characters, so FormatMessageA must be offered
    // 256 - 32 = 224 as its buffer size and cannot write past the line.
    const std::string used = "LINE 1|@X|y|HRESULT=0x80070057: ";
    EXPECT_EQ(calls[0].args[0], "0x1200");  // from the system, no inserts
    EXPECT_EQ(calls[0].args[1], "NULL");
    EXPECT_EQ(calls[0].args[2], "0x80070057");
    EXPECT_EQ(calls[0].args[3], "0x400");
    EXPECT_EQ(calls[0].args[4], std::to_string(256 - used.size()));
    EXPECT_EQ(calls[0].args[5], "NULL");
}

TEST_F(DiagTraceTest, TextThatDoesNotFitTheRestIsLeftOut) {
    // "|HRESULT=0x80070005: " leaves 10 characters, too few for "Access is denied.\r\n".
    const std::string prefix = "LINE 1|";
    const std::string status = "|HRESULT=0x80070005: ";
    // 256 - 10 - 7 - 21 = 218 characters. The line then holds 246, and the 19 characters of the
    // text plus a terminator do not fit. The text is dropped whole, not cut.
    const std::string message(256 - 10 - prefix.size() - status.size(), 'm');
    const HRESULT hr = static_cast<HRESULT>(0x80070005u);
    DiagTrace(&hr, 1, "%s", message.c_str());
    EXPECT_EQ(OnlyLine(), prefix + message + status);
}

TEST_F(DiagTraceTest, OverlongMessageStaysWithinItsLineAndTerminated) {
    const std::string message(300, 'x');
    // Runs once without and once with a status. In both runs the 300 characters use up the line,
    // so no part of the status may appear after them.
    for (const HRESULT* phr : {static_cast<const HRESULT*>(nullptr), &kStatusTracingDisabled}) {
        // OnlyLine() expects a single line, so the one from the previous round has to go.
        fake::ClearDebugLines();
        DiagTrace(phr, 123, "@Long|%s", message.c_str());
        const std::string line = OnlyLine();
        EXPECT_LE(line.size(), kDiagLineSize - 1);
        EXPECT_EQ(line.rfind("LINE 123|@Long|xxx", 0), 0u);
        EXPECT_EQ(line.find_first_not_of('x', std::strlen("LINE 123|@Long|")), std::string::npos)
            << "only the message's own characters, cut";
    }
}

TEST_F(DiagTraceTest, LeavesTheCallersLastErrorAlone) {
    os::SetLastError(ERROR_ALREADY_EXISTS);
    // The failing lookup is the telling case: DiagTrace has to put the earlier value back after
    // FormatMessageA has replaced it.
    const HRESULT hr = static_cast<HRESULT>(0x8004ABCDu);  // no text: FormatMessageA sets an error
    DiagTrace(&hr, 1, "@X|y");
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
}

// The number is written without padding: 0 gives one digit and 98765 gives five.
TEST_F(DiagTraceTest, LinePrefixCarriesTheDecimalLineNumber) {
    DiagTrace(nullptr, 0, "@A|b");
    DiagTrace(nullptr, 98765, "@A|b");
    auto lines = fake::DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "LINE 0|@A|b");
    EXPECT_EQ(lines[1].text, "LINE 98765|@A|b");
}

}  // namespace
}  // namespace vorlog
