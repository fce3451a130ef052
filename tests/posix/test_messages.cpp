// The message texts of the POSIX back end and FormatMessageA's buffer contract.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"

namespace vorlog {
namespace {

using testing::kMarkerByte;
using testing::kMarkerDword;

// IGNORE_INSERTS leaves placeholders in the text unexpanded, which is why the calls can pass null
// for the arguments.
constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Builds the string from the returned count, not from the terminator, so a refused call gives an
// empty string.
std::string Text(DWORD id) {
    char buf[256];
    const DWORD n = os::FormatMessageA(kFlags, nullptr, id, LANG_NEUTRAL_SUBLANG_DEFAULT, buf, sizeof buf, nullptr);
    return std::string(buf, n);
}

// The codes that the library and its back end report.
constexpr DWORD kReportedCodes[] = {0,   2,   3,   5,   6,   8,   14,  18,  32,  80,  87,   112,  122,
                                    123, 126, 127, 170, 183, 206, 234, 1011, 4201, 24,  29,  161,  193};

TEST(Messages, EachReportedCodeHasItsOwnSentence) {
    // A code without a text of its own supplies the fallback sentence that the reported codes must
    // not share.
    const std::string generic = Text(0x12345);
    std::set<std::string> seen;
    for (DWORD code : kReportedCodes) {
        const std::string text = Text(code);
        // Three characters are the line end plus at least one of text. This must be an ASSERT, as
        // the substr below would start out of range on an empty text.
        ASSERT_GE(text.size(), 3u) << code;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
        EXPECT_NE(text, generic) << code;
        EXPECT_TRUE(seen.insert(text).second) << code << " shares its text";
        // As Windows does, the HRESULT of a Windows error reads as that error.
        EXPECT_EQ(Text(0x80070000u | code), text) << code;
    }
    EXPECT_EQ(generic.substr(generic.size() - 2), "\r\n");
    // Only HRESULTs that wrap a Windows error, 0x8007 in the upper half, are unwrapped. This one
    // has another facility, so its low half 0x4005 is not looked up as an error code.
    EXPECT_EQ(Text(0x80004005u), generic);
}

TEST(Messages, ATextThatDoesNotFitIsNotWrittenAtAll) {
    const std::string text = Text(ERROR_ACCESS_DENIED);
    const DWORD len = static_cast<DWORD>(text.size());
    // The length leaves out the terminator, so a buffer of exactly len is one byte short. With a
    // 20-character text, sizes 20, 19 and 1 fail, while 21 succeeds below and returns 20.
    for (DWORD size : {len, len - 1, 1u}) {
        char buf[256];
        std::memset(buf, kMarkerByte, sizeof buf);
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(os::FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, buf, size, nullptr), 0u) << size;
        EXPECT_EQ(os::GetLastError(), ERROR_INSUFFICIENT_BUFFER) << size;
        EXPECT_EQ(static_cast<unsigned char>(buf[0]), kMarkerByte) << size;
    }
    char buf[256];
    std::memset(buf, kMarkerByte, sizeof buf);
    EXPECT_EQ(os::FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, buf, len + 1, nullptr), len);
    EXPECT_EQ(std::string(buf), text);
}

TEST(Messages, UnsupportedRequestsAreRefused) {
    char buf[256];
    os::SetLastError(kMarkerDword);
    EXPECT_EQ(os::FormatMessageA(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(os::FormatMessageA(kFlags | 0x100 /* allocate */, nullptr, 5, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    // The language is checked too: the neutral default and 0 are accepted in the tests above, but
    // a specific language gets an error of its own.
    EXPECT_EQ(os::FormatMessageA(kFlags, nullptr, 5, 0x0407 /* German */, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(os::GetLastError(), 1815u);
}

}  // namespace
}  // namespace vorlog
