// Bounded formatting and copying, and the Windows-error-to-HRESULT rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vorlog/strsafe.h"

namespace vorlog {
namespace {

constexpr char kMarker = '#';

struct PrintfCase {
    const char* name;
    std::size_t cch;
    const char* arg;
    HRESULT expected;
    const char* text;  // destination contents afterwards (for cch > 0)
};

class StringCchPrintfTest : public ::testing::TestWithParam<PrintfCase> {};

TEST_P(StringCchPrintfTest, TerminatesCutsAndReports) {
    const PrintfCase& c = GetParam();
    char buffer[16];
    std::memset(buffer, kMarker, sizeof buffer);
    EXPECT_EQ(StringCchPrintfA(buffer, c.cch, "%s", c.arg), c.expected);
    if (c.cch == 0) {
        EXPECT_EQ(buffer[0], kMarker) << "a size of 0 must write nothing";
        return;
    }
    EXPECT_STREQ(buffer, c.text);
    // Nothing beyond the destination is touched.
    for (std::size_t i = c.cch; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], kMarker) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringCchPrintfTest,
    ::testing::Values(PrintfCase{"fits", 8, "abc", S_OK, "abc"},
                      PrintfCase{"exactly_fits_with_terminator", 4, "abc", S_OK, "abc"},
                      PrintfCase{"one_too_long", 3, "abc", STRSAFE_E_INSUFFICIENT_BUFFER, "ab"},
                      PrintfCase{"size_one", 1, "abc", STRSAFE_E_INSUFFICIENT_BUFFER, ""},
                      PrintfCase{"empty_text", 1, "", S_OK, ""},
                      PrintfCase{"size_zero", 0, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringCchPrintf, RefusesSizeAboveTheMaximum) {
    char buffer[4] = {kMarker, kMarker, kMarker, kMarker};
    EXPECT_EQ(StringCchPrintfA(buffer, kStrsafeMaxCch + 1, "%s", "a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], kMarker);
}

struct PrintfExCase {
    const char* name;
    std::size_t cch;
    const char* arg;
    HRESULT expected;
    std::size_t endOffset;  // where *ppszDestEnd points, from the start
    std::size_t remaining;  // *pcchRemaining
};

class StringCchPrintfExTest : public ::testing::TestWithParam<PrintfExCase> {};

TEST_P(StringCchPrintfExTest, HandsBackTerminatorAndRoomLeft) {
    const PrintfExCase& c = GetParam();
    char buffer[16];
    std::memset(buffer, kMarker, sizeof buffer);
    char* end = nullptr;
    std::size_t remaining = 12345;
    EXPECT_EQ(StringCchPrintfExA(buffer, c.cch, &end, &remaining, 0, "%s", c.arg), c.expected);
    ASSERT_EQ(end, buffer + c.endOffset);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(remaining, c.remaining);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringCchPrintfExTest,
                         ::testing::Values(PrintfExCase{"fits", 10, "abc", S_OK, 3, 7},
                                           PrintfExCase{"fills", 4, "abc", S_OK, 3, 1},
                                           PrintfExCase{"cut", 3, "abcdef", STRSAFE_E_INSUFFICIENT_BUFFER, 2, 1},
                                           PrintfExCase{"empty", 5, "", S_OK, 0, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringCchPrintfEx, AppendsAtTheEndPointerItHandedBack) {
    char buffer[12];
    char* end = buffer;
    std::size_t remaining = sizeof buffer;
    ASSERT_EQ(StringCchPrintfExA(end, remaining, &end, &remaining, 0, "%s\\", "HVN"), S_OK);
    ASSERT_EQ(StringCchPrintfExA(end, remaining, &end, &remaining, 0, "%d\\", 17), S_OK);
    EXPECT_STREQ(buffer, "HVN\\17\\");
    EXPECT_EQ(remaining, sizeof buffer - std::strlen(buffer));
    // The room left is used up exactly, then a further append has no room at all.
    ASSERT_EQ(StringCchPrintfExA(end, remaining, &end, &remaining, 0, "%s", "abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buffer, "HVN\\17\\abcd");
    EXPECT_EQ(remaining, 1u);
}

TEST(StringCchPrintfEx, InvalidSizeOrFlagsLeaveOutputsAlone) {
    char buffer[4] = {kMarker, kMarker, kMarker, kMarker};
    char* end = reinterpret_cast<char*>(0x1);
    std::size_t remaining = 99;
    EXPECT_EQ(StringCchPrintfExA(buffer, 0, &end, &remaining, 0, "%s", "a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfExA(buffer, sizeof buffer, &end, &remaining, 0x100, "%s", "a"),
              STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(end, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(remaining, 99u);
    EXPECT_EQ(buffer[0], kMarker);
}

struct LengthCase {
    const char* name;
    const char* text;
    std::size_t cchMax;
    HRESULT expected;
    std::size_t length;
};

class StringCchLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(StringCchLengthTest, MeasuresWithinTheMaximum) {
    const LengthCase& c = GetParam();
    std::size_t length = 777;
    EXPECT_EQ(StringCchLengthA(c.text, c.cchMax, &length), c.expected);
    EXPECT_EQ(length, c.length);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringCchLengthTest,
                         ::testing::Values(LengthCase{"short", "abc", 10, S_OK, 3},
                                           LengthCase{"terminator_at_last_place", "abc", 4, S_OK, 3},
                                           LengthCase{"no_terminator_within_max", "abcd", 4, STRSAFE_E_INVALID_PARAMETER, 0},
                                           LengthCase{"null", nullptr, 4, STRSAFE_E_INVALID_PARAMETER, 0},
                                           LengthCase{"max_zero", "a", 0, STRSAFE_E_INVALID_PARAMETER, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringCchLength, RefusesTheTwoHundredSixtiethCharacterWithMax260) {
    std::string path(260, 'p');
    std::size_t length = 0;
    EXPECT_EQ(StringCchLengthA(path.c_str(), 260, &length), STRSAFE_E_INVALID_PARAMETER);
    path.pop_back();
    EXPECT_EQ(StringCchLengthA(path.c_str(), 260, &length), S_OK);
    EXPECT_EQ(length, 259u);
}

struct CopyCase {
    const char* name;
    std::size_t cb;
    const char* src;
    HRESULT expected;
    const char* text;
};

class StringCbCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StringCbCopyTest, CopiesTerminatedWithinTheBytes) {
    const CopyCase& c = GetParam();
    char buffer[16];
    std::memset(buffer, kMarker, sizeof buffer);
    EXPECT_EQ(StringCbCopyA(buffer, c.cb, c.src), c.expected);
    if (c.text == nullptr) {
        EXPECT_EQ(buffer[0], kMarker);
        return;
    }
    EXPECT_STREQ(buffer, c.text);
    for (std::size_t i = c.cb; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], kMarker) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, StringCbCopyTest,
                         ::testing::Values(CopyCase{"fits", 8, "path", S_OK, "path"},
                                           CopyCase{"exact", 5, "path", S_OK, "path"},
                                           CopyCase{"cut", 4, "path", STRSAFE_E_INSUFFICIENT_BUFFER, "pat"},
                                           CopyCase{"zero", 0, "path", STRSAFE_E_INVALID_PARAMETER, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HResultCase {
    DWORD error;
    HRESULT expected;
};

class HResultFromWin32Test : public ::testing::TestWithParam<HResultCase> {};

TEST_P(HResultFromWin32Test, FollowsTheWindowsRule) {
    EXPECT_EQ(HResultFromWin32(GetParam().error), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HResultFromWin32Test,
    ::testing::Values(HResultCase{0, 0},                                                   // success stays 0
                      HResultCase{5, static_cast<HRESULT>(0x80070005u)},                  // access denied
                      HResultCase{183, static_cast<HRESULT>(0x800700B7u)},                // already exists
                      HResultCase{4201, static_cast<HRESULT>(0x80071069u)},               // ETW instance not found
                      HResultCase{0x12345678u, static_cast<HRESULT>(0x80075678u)},        // only the low 16 bits
                      HResultCase{0x80070057u, static_cast<HRESULT>(0x80070057u)},        // already an HRESULT
                      HResultCase{0xFFFFFFFFu, static_cast<HRESULT>(0xFFFFFFFFu)}));      // negative: unchanged

}  // namespace
}  // namespace vorlog
