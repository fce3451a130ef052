// The .reg store of the POSIX back end: the parser line by line, and the
// Windows contract of the registry functions over real hive files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/registry/registry_store.h"

namespace vorlog {
namespace {

using posix::reg::Hive;
using posix::reg::ParseRegText;
using testing::kMarkerByte;
using testing::kMarkerDword;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr const char* kHeaderLine = "Windows Registry Editor Version 5.00\n";
constexpr const char* kKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\Test]\n";

std::vector<BYTE> Utf16Bytes(std::u16string_view s, bool terminator = true) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

// ---- The parser, one value line at a time -----------------------------------------

struct LineCase {
    const char* label;
    std::string lines;          // after the header and the key line (line 3 on)
    bool valid;
    DWORD type;                 // when valid
    std::vector<BYTE> data;     // when valid
    int line = 3;               // of the entry that counts
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.label; }

class RegLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(RegLineTest, ParsesOrReportsTheLine) {
    const LineCase& c = GetParam();
    // A valid value line after the case shows that the lines after a
    // malformed one still count.
    const std::string text = std::string(kHeaderLine) + kKeyLine + c.lines + "\n\"After\"=dword:00000001\n";
    const Hive hive = ParseRegText(text, posix::reg::kMachineRoot, "system.reg");
    const posix::reg::Key* key = hive.FindKey("software\\test");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->values.count("after"), 1u);
    const auto it = key->values.find("a");
    if (c.valid) {
        EXPECT_TRUE(hive.diagnostics.empty()) << hive.diagnostics[0].reason;
        ASSERT_NE(it, key->values.end());
        EXPECT_EQ(it->second.type, c.type);
        EXPECT_THAT(it->second.data, ElementsAreArray(c.data));
        EXPECT_EQ(it->second.line, c.line);
    } else {
        EXPECT_EQ(it, key->values.end());
        ASSERT_EQ(hive.diagnostics.size(), 1u);
        EXPECT_EQ(hive.diagnostics[0].line, 3);
        EXPECT_FALSE(hive.diagnostics[0].reason.empty());
    }
}

const LineCase kLineCases[] = {
    {"dword", "\"A\"=dword:0000000a", true, REG_DWORD, {0x0a, 0, 0, 0}},
    {"dword_few_digits", "\"A\"=dword:1f", true, REG_DWORD, {0x1f, 0, 0, 0}},
    {"dword_all_bits", "\"A\"=dword:ffffffff", true, REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
    {"dword_spaces_around_equals", "\"A\" = dword:00000002", true, REG_DWORD, {2, 0, 0, 0}},
    {"dword_nine_digits", "\"A\"=dword:100000000", false, 0, {}},
    {"dword_not_hex", "\"A\"=dword:0000000g", false, 0, {}},
    {"dword_empty", "\"A\"=dword:", false, 0, {}},
    {"dword_negative", "\"A\"=dword:-1", false, 0, {}},
    {"string", "\"A\"=\"text\"", true, REG_SZ, Utf16Bytes(u"text")},
    {"string_empty", "\"A\"=\"\"", true, REG_SZ, Utf16Bytes(u"")},
    {"string_escapes", "\"A\"=\"C:\\\\dir \\\"q\\\"\"", true, REG_SZ, Utf16Bytes(u"C:\\dir \"q\"")},
    {"string_ending_in_backslash_is_no_continuation", "\"A\"=\"C:\\\\\"", true, REG_SZ, Utf16Bytes(u"C:\\")},
    {"string_utf8", "\"A\"=\"caf\xC3\xA9\"", true, REG_SZ, Utf16Bytes(u"caf\u00e9")},
    {"string_bad_escape", "\"A\"=\"a\\n\"", false, 0, {}},
    {"string_unterminated", "\"A\"=\"abc", false, 0, {}},
    {"string_text_after_quote", "\"A\"=\"abc\" x", false, 0, {}},
    {"string_invalid_utf8", "\"A\"=\"\xC3(\"", false, 0, {}},
    {"binary", "\"A\"=hex:01,02,ff", true, REG_BINARY, {1, 2, 0xff}},
    {"binary_empty", "\"A\"=hex:", true, REG_BINARY, {}},
    {"binary_continued", "\"A\"=hex:01,02,\\\n  03,\\\n  04", true, REG_BINARY, {1, 2, 3, 4}},
    {"expand_sz", "\"A\"=hex(2):25,00,58,00,25,00,00,00", true, REG_EXPAND_SZ, Utf16Bytes(u"%X%")},
    {"qword", "\"A\"=hex(b):01,00,00,00,00,00,00,80", true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {"dword_of_five_bytes", "\"A\"=hex(4):01,00,00,00,00", true, REG_DWORD, {1, 0, 0, 0, 0}},
    {"binary_three_digit_byte", "\"A\"=hex:123", false, 0, {}},
    {"binary_empty_byte", "\"A\"=hex:01,,02", false, 0, {}},
    {"binary_not_hex", "\"A\"=hex:0g", false, 0, {}},
    {"hex_type_not_hex", "\"A\"=hex(zz):01", false, 0, {}},
    {"hex_type_unclosed", "\"A\"=hex(2:01", false, 0, {}},
    {"hex_without_colon", "\"A\"=hex 01", false, 0, {}},
    {"malformed_continued_entry_owns_its_lines", "\"A\"=hex:01,zz,\\\n  \"B\"=dword:1", false, 0, {}},
    {"no_equals", "\"A\" dword:00000001", false, 0, {}},
    {"unknown_type", "\"A\"=qword:1", false, 0, {}},
    {"unterminated_name", "\"A=dword:00000001", false, 0, {}},
    {"neither_key_nor_value", "A=dword:00000001", false, 0, {}},
    {"last_entry_wins", "\"A\"=dword:00000001\n\"a\"=dword:00000002", true, REG_DWORD, {2, 0, 0, 0}, 4},
    {"dword_trailing_comment", "\"A\"=dword:0000000a ; ten", true, REG_DWORD, {0x0a, 0, 0, 0}},
    {"dword_comment_without_space", "\"A\"=dword:a;ten", true, REG_DWORD, {0x0a, 0, 0, 0}},
    {"string_semicolon_inside_and_comment_after", "\"A\"=\"a;b\" ; c", true, REG_SZ, Utf16Bytes(u"a;b")},
    {"binary_continued_with_comments", "\"A\"=hex:01,\\ ; one\n  02 ; two", true, REG_BINARY, {1, 2}},
    {"comment_instead_of_data", "\"A\"= ; nothing", false, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, RegLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The case above whose continuation swallows "B" must not have made it a value.
TEST(RegParser, ContinuationLinesOfAMalformedEntryAreNotValues) {
    const std::string text =
        std::string(kHeaderLine) + kKeyLine + "\"A\"=hex:01,zz,\\\n\"B\"=dword:00000001\n\"C\"=dword:00000001\n";
    const Hive hive = ParseRegText(text, posix::reg::kMachineRoot, "f");
    const posix::reg::Key* key = hive.FindKey("software\\test");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->values.count("b"), 0u);
    EXPECT_EQ(key->values.count("c"), 1u);
}

TEST(RegParser, ContinuationPastTheEndIsReported) {
    const Hive hive = ParseRegText(std::string(kHeaderLine) + kKeyLine + "\"A\"=hex:01,\\", posix::reg::kMachineRoot, "f");
    ASSERT_EQ(hive.diagnostics.size(), 1u);
    EXPECT_EQ(hive.diagnostics[0].line, 3);
    EXPECT_EQ(hive.FindKey("software\\test")->values.count("a"), 0u);
}

TEST(RegParser, DefaultValueRemovalCommentsAndNames) {
    const std::string text = std::string(kHeaderLine) +
                             "; a comment\n"
                             "\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\r\n"
                             "@=\"default\"\r\n"
                             "\"QuotaInMB\"=dword:00000064\r\n"
                             "\"Gone\"=dword:00000001\r\n"
                             "\"Gone\"=-\r\n";
    const Hive hive = ParseRegText(text, posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.diagnostics.empty());
    const posix::reg::Key* key = hive.FindKey("software\\halvane\\kva client\\vorlog");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->path, "Software\\Halvane\\KVA Client\\VORLOG");
    ASSERT_EQ(key->values.count(""), 1u);
    EXPECT_EQ(key->values.at("").type, REG_SZ);
    ASSERT_EQ(key->values.count("quotainmb"), 1u);
    EXPECT_EQ(key->values.at("quotainmb").name, "QuotaInMB");
    EXPECT_EQ(key->values.at("quotainmb").line, 6);
    EXPECT_EQ(key->values.count("gone"), 0u);
    EXPECT_TRUE(hive.KeyExists("software"));
    EXPECT_TRUE(hive.KeyExists("software\\halvane"));
    EXPECT_FALSE(hive.KeyExists("software\\halvan"));
    EXPECT_FALSE(hive.KeyExists("software\\halvane\\other"));
}

// ---- Key lines and whole files ------------------------------------------------------

TEST(RegParser, BadKeyLinesAreReportedOnceAndTheirValuesIgnored) {
    const std::string text = std::string(kHeaderLine) +
                             "\"Orphan\"=dword:00000001\n"                       // 2: before any key
                             "[HKEY_CURRENT_USER\\Software\\Other]\n"             // 3: another root
                             "\"X\"=dword:00000001\n"                             // 4: ignored with it
                             "[HKEY_LOCAL_MACHINE\\Software\\Open\n"              // 5: no ']'
                             "\"Y\"=dword:00000001\n"                             // 6: ignored with it
                             "[HKEY_LOCAL_MACHINE\\Software\\\\Empty]\n"          // 7: empty component
                             "[HKEY_LOCAL_MACHINE\\Software\\Good]\n"             // 8
                             "\"Z\"=dword:00000001\n";                            // 9
    const Hive hive = ParseRegText(text, posix::reg::kMachineRoot, "system.reg");
    std::vector<int> lines;
    for (const auto& d : hive.diagnostics) lines.push_back(d.line);
    EXPECT_THAT(lines, ElementsAreArray({2, 3, 5, 7}));
    EXPECT_THAT(hive.diagnostics[1].reason, HasSubstr("HKEY_LOCAL_MACHINE"));
    EXPECT_FALSE(hive.KeyExists("software\\other"));
    EXPECT_FALSE(hive.KeyExists("software\\open"));
    ASSERT_NE(hive.FindKey("software\\good"), nullptr);
    EXPECT_EQ(hive.FindKey("software\\good")->values.count("z"), 1u);
}

TEST(RegParser, KeyRemovalTakesSubkeysButNotNamesSharingThePrefix) {
    const std::string text = std::string(kHeaderLine) +
                             "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"V\"=dword:1\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\A\\B]\n\"V\"=dword:1\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\AB]\n\"V\"=dword:1\n"
                             "[-HKEY_LOCAL_MACHINE\\Software\\a]\n";
    const Hive hive = ParseRegText(text, posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.diagnostics.empty());
    EXPECT_FALSE(hive.KeyExists("software\\a"));
    EXPECT_FALSE(hive.KeyExists("software\\a\\b"));
    EXPECT_TRUE(hive.KeyExists("software\\ab"));
}

TEST(RegParser, AcceptsTheOlderHeaderAbbreviatedRootsAndCommentsAfterKeys) {
    struct Case {
        std::string_view root;
        const char* text;
    };
    const Case cases[] = {
        {posix::reg::kMachineRoot, "REGEDIT4\n[HKLM\\Software\\Test] ; the test key\n\"A\"=dword:2\n"},
        {posix::reg::kUserRoot, "REGEDIT4\n\n[hkcu\\Software\\Test];x]\n\"A\"=dword:2\n"},
        {posix::reg::kMachineRoot, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"A\"=dword:2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Hive hive = ParseRegText(c.text, c.root, "f");
        EXPECT_TRUE(hive.diagnostics.empty()) << hive.diagnostics[0].reason;
        const posix::reg::Key* key = hive.FindKey("software\\test");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->values.count("a"), 1u);
    }
    // The abbreviation of the other hive is another root.
    const Hive other = ParseRegText("REGEDIT4\n[HKCU\\Software\\Test]\n\"A\"=dword:2\n", posix::reg::kMachineRoot, "f");
    EXPECT_EQ(other.FindKey("software\\test"), nullptr);
    ASSERT_EQ(other.diagnostics.size(), 1u);
    EXPECT_THAT(other.diagnostics[0].reason, HasSubstr("another root"));
    // A ']' inside a key name followed by text is part of the name.
    const Hive bracket = ParseRegText("REGEDIT4\n[HKLM\\Software\\a]b]\n", posix::reg::kMachineRoot, "f");
    EXPECT_NE(bracket.FindKey("software\\a]b"), nullptr);
}

TEST(RegParser, AValueSetAgainIsNotedWithBothLines) {
    const Hive hive = ParseRegText(std::string(kHeaderLine) + kKeyLine + "\"A\"=dword:1\n\"B\"=dword:1\n\"a\"=dword:2\n"
                                   "\"B\"=-\n\"B\"=dword:3\n",
                                   posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.diagnostics.empty());
    // Only "a" replaced an entry still in place; "B" was removed before it came back.
    ASSERT_EQ(hive.notices.size(), 1u);
    EXPECT_EQ(hive.notices[0].line, 5);
    EXPECT_THAT(hive.notices[0].reason, HasSubstr("replaces the one of line 3"));
}

TEST(RegParser, FileWithoutHeaderIsIgnoredWithOneDiagnostic) {
    const Hive hive = ParseRegText("\n" + std::string(kKeyLine) + "\"A\"=dword:1\n", posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.keys.empty());
    ASSERT_EQ(hive.diagnostics.size(), 1u);
    EXPECT_EQ(hive.diagnostics[0].line, 2);
}

TEST(RegParser, EmptyFileHasNoKeysAndNoDiagnostic) {
    const Hive hive = ParseRegText("  \n\n", posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.keys.empty());
    EXPECT_TRUE(hive.diagnostics.empty());
}

TEST(RegParser, ReadsUtf16FilesAsTheRegistryEditorWritesThem) {
    const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\T]\r\n"
                                u"\"N\"=\"\u00e9\"\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    const Hive hive = ParseRegText(bytes, posix::reg::kUserRoot, "user.reg");
    EXPECT_TRUE(hive.diagnostics.empty());
    ASSERT_NE(hive.FindKey("software\\t"), nullptr);
    EXPECT_THAT(hive.FindKey("software\\t")->values.at("n").data, ElementsAreArray(Utf16Bytes(u"\u00e9")));
}

TEST(RegParser, Utf8ByteOrderMarkIsSkipped) {
    const Hive hive = ParseRegText("\xEF\xBB\xBF" + std::string(kHeaderLine) + kKeyLine + "\"A\"=dword:1\n",
                                   posix::reg::kMachineRoot, "f");
    EXPECT_TRUE(hive.diagnostics.empty());
    EXPECT_NE(hive.FindKey("software\\test"), nullptr);
}

// ---- The registry functions over hive files -----------------------------------------

class RegistryApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        WriteMachine("");
        WriteUser("");
    }
    void WriteMachine(const std::string& body) {
        testing::WriteTextFile(dir_ / "system.reg", std::string(kHeaderLine) + body);
    }
    void WriteUser(const std::string& body) { testing::WriteTextFile(dir_ / "user.reg", std::string(kHeaderLine) + body); }

    HKEY Open(HKEY root, const char16_t* sub) {
        HKEY h = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kMarkerDword));
        const LONG rc = os::RegOpenKeyExW(root, sub, 0, KEY_QUERY_VALUE, &h);
        EXPECT_EQ(rc, 0) << "open failed";
        return rc == 0 ? h : nullptr;
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_{"VORLOG_REGISTRY_DIR", dir_.path()};
};

constexpr const char* kSettingsKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\n";

TEST_F(RegistryApiTest, OpenFindsKeysCaseInsensitivelyAndTheKeysAboveThem) {
    WriteMachine(kSettingsKeyLine);
    const char16_t* found[] = {u"Software\\Halvane\\KVA Client\\VORLOG", u"SOFTWARE\\halvane\\kva client\\vorlog",
                               u"Software\\Halvane", u"Software", u"Software\\Halvane\\KVA Client\\VORLOG\\", u""};
    for (const char16_t* sub : found) {
        HKEY h = Open(HKEY_LOCAL_MACHINE, sub);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(os::RegCloseKey(h), 0);
    }
}

TEST_F(RegistryApiTest, OpenFailuresFollowTheWindowsContract) {
    WriteMachine(kSettingsKeyLine);
    struct Case {
        const char* label;
        HKEY root;
        const char16_t* sub;
        DWORD options;
        LONG expected;
    } cases[] = {
        {"missing key", HKEY_LOCAL_MACHINE, u"Software\\Nothing", 0, ERROR_FILE_NOT_FOUND},
        {"key only in the other hive", HKEY_CURRENT_USER, u"Software\\Halvane", 0, ERROR_FILE_NOT_FOUND},
        {"prefix of a name", HKEY_LOCAL_MACHINE, u"Software\\Halv", 0, ERROR_FILE_NOT_FOUND},
        {"leading backslash", HKEY_LOCAL_MACHINE, u"\\Software", 0, ERROR_BAD_PATHNAME},
        {"options", HKEY_LOCAL_MACHINE, u"Software", 1, ERROR_INVALID_PARAMETER},
        {"unknown root", reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x12345678)), u"Software", 0,
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        HKEY h = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kMarkerDword));
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(os::RegOpenKeyExW(c.root, c.sub, c.options, KEY_QUERY_VALUE, &h), c.expected) << c.label;
        EXPECT_EQ(h, nullptr) << c.label;
        EXPECT_EQ(os::GetLastError(), kMarkerDword) << c.label << ": the registry leaves the last error alone";
    }
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_QUERY_VALUE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, MissingHiveFilesHoldNoKeys) {
    testing::ScopedEnv env("VORLOG_REGISTRY_DIR", dir_ / "nowhere");
    HKEY h = nullptr;
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_QUERY_VALUE, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_QUERY_VALUE, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApiTest, DwordQueryWritesValueTypeAndSizeOnly) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:00000005\n");
    HKEY h = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane\\KVA Client\\VORLOG");
    ASSERT_NE(h, nullptr);
    BYTE buf[8];
    std::memset(buf, kMarkerByte, sizeof buf);
    DWORD type = kMarkerDword, cb = 4;
    os::SetLastError(kMarkerDword);
    EXPECT_EQ(os::RegQueryValueExW(h, u"LEVEL", nullptr, &type, buf, &cb), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(cb, 4u);
    const std::vector<BYTE> expected = {5, 0, 0, 0, kMarkerByte, kMarkerByte, kMarkerByte, kMarkerByte};
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), expected);
    EXPECT_EQ(os::GetLastError(), kMarkerDword);
    os::RegCloseKey(h);
}

TEST_F(RegistryApiTest, QueryFailuresLeaveTheOutputsAlone) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Long\"=hex(4):01,00,00,00,02\n\"Sz\"=\"abc\"\n");
    HKEY h = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane\\KVA Client\\VORLOG");
    ASSERT_NE(h, nullptr);
    BYTE buf[4];
    DWORD type, cb;
    auto reset = [&] {
        std::memset(buf, kMarkerByte, sizeof buf);
        type = kMarkerDword;
        cb = 4;
    };

    reset();
    EXPECT_EQ(os::RegQueryValueExW(h, u"Missing", nullptr, &type, buf, &cb), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(type, kMarkerDword);
    EXPECT_EQ(cb, 4u);
    EXPECT_EQ(buf[0], kMarkerByte);

    // A REG_DWORD longer than 4 bytes does not fit the 4-byte buffer: the
    // type and the size needed come back, the data does not.
    reset();
    EXPECT_EQ(os::RegQueryValueExW(h, u"Long", nullptr, &type, buf, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(cb, 5u);
    EXPECT_EQ(buf[0], kMarkerByte);

    reset();
    EXPECT_EQ(os::RegQueryValueExW(h, u"Sz", nullptr, &type, buf, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, 8u);

    reset();
    DWORD reserved = 0;
    EXPECT_EQ(os::RegQueryValueExW(h, u"Sz", &reserved, &type, buf, &cb), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(os::RegQueryValueExW(h, u"Sz", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);

    // Size only.
    reset();
    EXPECT_EQ(os::RegQueryValueExW(h, u"Sz", nullptr, &type, nullptr, &cb), 0);
    EXPECT_EQ(cb, 8u);
    os::RegCloseKey(h);
}

TEST_F(RegistryApiTest, StringsComeBackWideFromWAndNarrowFromA) {
    WriteUser("[HKEY_CURRENT_USER\\Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll]\n"
              "\"X86\"=\"/opt/nolt/caf\xC3\xA9.so\"\n"
              "\"Exp\"=hex(2):25,00,48,00,25,00,00,00\n"
              "\"Bin\"=hex:41,00\n");
    const char* sub = "Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll";
    HKEY h = nullptr;
    ASSERT_EQ(os::RegOpenKeyExA(HKEY_CURRENT_USER, sub, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h), 0);

    char narrow[MAX_PATH];
    std::memset(narrow, kMarkerByte, sizeof narrow);
    DWORD type = 0, cb = sizeof narrow;
    ASSERT_EQ(os::RegQueryValueExA(h, "x86", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, std::strlen("/opt/nolt/caf\xC3\xA9.so") + 1);
    EXPECT_STREQ(narrow, "/opt/nolt/caf\xC3\xA9.so");
    EXPECT_EQ(static_cast<unsigned char>(narrow[cb]), kMarkerByte);

    cb = sizeof narrow;
    ASSERT_EQ(os::RegQueryValueExA(h, "Exp", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb), 0);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(cb, 4u);
    EXPECT_STREQ(narrow, "%H%");

    // Binary data is never converted.
    cb = sizeof narrow;
    ASSERT_EQ(os::RegQueryValueExA(h, "Bin", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(cb, 2u);

    BYTE wide[64];
    cb = sizeof wide;
    ASSERT_EQ(os::RegQueryValueExW(h, u"X86", nullptr, &type, wide, &cb), 0);
    EXPECT_EQ(std::vector<BYTE>(wide, wide + cb), Utf16Bytes(u"/opt/nolt/caf\u00e9.so"));
    os::RegCloseKey(h);
}

// A FIFO (or a device) as a hive must not hold the host in its start: it
// counts as a hive that holds nothing, with one diagnostic for the file.
TEST_F(RegistryApiTest, AHiveThatIsNoRegularFileIsIgnoredWithoutWaiting) {
    for (const char* name : {"system.reg", "user.reg"}) {
        SCOPED_TRACE(name);
        const bool machine = std::string(name) == "system.reg";
        const HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        WriteMachine(kSettingsKeyLine);
        WriteUser("[HKEY_CURRENT_USER\\Software\\Halvane]\n");
        testing::ScopedFifo fifo(dir_ / name);
        ASSERT_TRUE(fifo.made());
        LONG rc = 0;
        std::shared_ptr<const Hive> hive;
        ASSERT_TRUE(testing::ReturnsWithoutWaitingOn(fifo, [&] {
            HKEY h = nullptr;
            rc = os::RegOpenKeyExW(root, u"Software", 0, KEY_QUERY_VALUE, &h);
            if (rc == 0) os::RegCloseKey(h);
            hive = posix::reg::LoadHive(machine ? posix::reg::HiveKind::Machine : posix::reg::HiveKind::User);
        })) << "the registry waited on a FIFO";
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
        ASSERT_NE(hive, nullptr);
        EXPECT_FALSE(hive->present);
        ASSERT_EQ(hive->diagnostics.size(), 1u);
        EXPECT_EQ(hive->diagnostics[0].line, 0);
        EXPECT_EQ(hive->diagnostics[0].reason, "not a regular file; it is ignored");
    }
    // A link to a device is followed and refused alike.
    std::filesystem::remove(dir_ / "user.reg");
    ASSERT_EQ(symlink("/dev/zero", (dir_ / "user.reg").c_str()), 0);
    const std::shared_ptr<const Hive> hive = posix::reg::LoadHive(posix::reg::HiveKind::User);
    ASSERT_EQ(hive->diagnostics.size(), 1u);
    EXPECT_EQ(hive->diagnostics[0].reason, "not a regular file; it is ignored");
}

TEST_F(RegistryApiTest, HivesComeFromTheirOwnFiles) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:00000001\n"
                 "[HKEY_CURRENT_USER\\Software\\Halvane\\KVA Client\\VORLOG]\n\"Level\"=dword:00000009\n");
    WriteUser("[HKEY_CURRENT_USER\\Software\\Halvane\\KVA Client\\VORLOG]\n\"Level\"=dword:00000002\n");
    for (auto [root, expected] : {std::pair{HKEY_LOCAL_MACHINE, 1u}, std::pair{HKEY_CURRENT_USER, 2u}}) {
        HKEY h = Open(root, u"Software\\Halvane\\KVA Client\\VORLOG");
        ASSERT_NE(h, nullptr);
        DWORD v = 0, type = 0, cb = 4;
        EXPECT_EQ(os::RegQueryValueExW(h, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), 0);
        EXPECT_EQ(v, expected);
        os::RegCloseKey(h);
    }
}

// A hive that another user could have written or put in place decides
// nothing: the open is refused, the library's line says why once, and the
// store's own view (that `vorlogctl config` shows) says the same.
TEST_F(RegistryApiTest, AHiveOthersCouldHaveWrittenIsRefusedWithAReason) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* label;
        mode_t dirMode;
        mode_t fileMode;
        bool otherOwner;
        const char* why;
    } cases[] = {
        {"sticky world-writable directory", 01777, 0644, false, "may be written by other users (mode 1777)"},
        {"group-writable directory", 0775, 0644, false, "may be written by other users (mode 0775)"},
        {"file others may write", 0755, 0666, false, "the file may be written by other users (mode 0666)"},
        {"file of another user", 0755, 0644, true, "the file is owned by uid 65534"},
    };
    WriteUser("[HKEY_CURRENT_USER\\Software\\Test]\n\"Level\"=dword:00000002\n");
    const std::string file = dir_ / "user.reg";
    for (const Case& c : cases) {
        if (c.otherOwner && !root) {
            GTEST_SKIP() << c.label << ": giving a file to another user needs root";
        }
        ASSERT_EQ(chmod(dir_.path().c_str(), c.dirMode), 0);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(file.c_str(), c.otherOwner ? 65534 : geteuid(), c.otherOwner ? 65534 : getegid()), 0);

        const std::shared_ptr<const Hive> hive = posix::reg::LoadHive(posix::reg::HiveKind::User);
        EXPECT_THAT(hive->refused, HasSubstr(c.why)) << c.label;
        EXPECT_TRUE(hive->keys.empty()) << c.label;
        ASSERT_EQ(hive->diagnostics.size(), 1u) << c.label;
        EXPECT_EQ(hive->diagnostics[0].line, 0) << c.label;
        EXPECT_THAT(hive->diagnostics[0].reason, HasSubstr(c.why)) << c.label;

        testing::TempDir viewerDir;
        testing::ScopedEnv viewerEnv("VORLOG_DBWIN_SOCKET", viewerDir / "dbwin.sock");
        testing::Listener viewer(viewerDir / "dbwin.sock");
        ASSERT_TRUE(viewer.bound());
        for (int i = 0; i < 2; ++i) {
            HKEY h = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kMarkerDword));
            EXPECT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_QUERY_VALUE, &h),
                      static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.label;
            EXPECT_EQ(h, nullptr) << c.label;
            DWORD v = kMarkerDword, cb = sizeof v;
            EXPECT_EQ(os::RegQueryValueExW(HKEY_CURRENT_USER, u"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
                      static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.label;
            EXPECT_EQ(v, kMarkerDword) << c.label;
        }
        posix::DbwinHeader header{};
        std::string line;
        ASSERT_TRUE(viewer.Receive(&header, &line)) << c.label << ": no line says why";
        EXPECT_THAT(line, HasSubstr("registry file " + file + " ignored: ")) << c.label;
        EXPECT_THAT(line, HasSubstr(c.why)) << c.label;
        EXPECT_FALSE(viewer.Receive(&header, &line, 200)) << c.label << ": said again: " << line;
    }
    // Made safe again, the same file counts.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
    HKEY h = Open(HKEY_CURRENT_USER, u"Software\\Test");
    ASSERT_NE(h, nullptr);
    os::RegCloseKey(h);
}

TEST_F(RegistryApiTest, MalformedLinesHideNothingElse) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:zz\ngarbage\n\"Class\"=dword:00000000\n");
    HKEY h = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane\\KVA Client\\VORLOG");
    ASSERT_NE(h, nullptr);
    DWORD v = kMarkerDword, type = 0, cb = 4;
    EXPECT_EQ(os::RegQueryValueExW(h, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(os::RegQueryValueExW(h, u"Class", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), 0);
    EXPECT_EQ(v, 0u);
    os::RegCloseKey(h);
}

TEST_F(RegistryApiTest, EveryOpenReadsTheFilesAgain) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:00000001\n");
    HKEY first = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane\\KVA Client\\VORLOG");
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:00000003\n");
    HKEY second = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane\\KVA Client\\VORLOG");
    ASSERT_NE(second, nullptr);
    DWORD v = 0, type = 0, cb = 4;
    EXPECT_EQ(os::RegQueryValueExW(second, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), 0);
    EXPECT_EQ(v, 3u);
    os::RegCloseKey(first);
    os::RegCloseKey(second);
}

TEST_F(RegistryApiTest, SubkeysOpenRelativeToAnOpenKey) {
    WriteMachine(std::string(kSettingsKeyLine) + "\"Level\"=dword:00000004\n");
    HKEY parent = Open(HKEY_LOCAL_MACHINE, u"Software\\Halvane");
    ASSERT_NE(parent, nullptr);
    HKEY child = Open(parent, u"KVA Client\\VORLOG");
    ASSERT_NE(child, nullptr);
    DWORD v = 0, type = 0, cb = 4;
    EXPECT_EQ(os::RegQueryValueExW(child, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), 0);
    EXPECT_EQ(v, 4u);
    os::RegCloseKey(child);
    os::RegCloseKey(parent);
}

TEST_F(RegistryApiTest, ClosedAndForgedKeysAreRefused) {
    WriteMachine(kSettingsKeyLine);
    HKEY h = Open(HKEY_LOCAL_MACHINE, u"Software");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os::RegCloseKey(h), 0);
    EXPECT_EQ(os::RegCloseKey(h), ERROR_INVALID_HANDLE);
    DWORD v = 0, type = 0, cb = 4;
    EXPECT_EQ(os::RegQueryValueExW(h, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_INVALID_HANDLE);
    HKEY forged = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1001));
    EXPECT_EQ(os::RegQueryValueExW(forged, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(os::RegCloseKey(HKEY_LOCAL_MACHINE), 0);  // predefined keys close without effect
}

// ---- Where the hives are ------------------------------------------------------------

TEST(RegistryLocation, FollowsTheOverrideThenTheConfigConvention) {
    using posix::reg::HiveFilePath;
    using posix::reg::HiveKind;
    {
        testing::ScopedEnv dir("VORLOG_REGISTRY_DIR", "/srv/reg");
        EXPECT_EQ(HiveFilePath(HiveKind::Machine), "/srv/reg/system.reg");
        EXPECT_EQ(HiveFilePath(HiveKind::User), "/srv/reg/user.reg");
    }
    testing::ScopedEnv noDir("VORLOG_REGISTRY_DIR", std::nullopt);
    EXPECT_EQ(HiveFilePath(HiveKind::Machine), "/etc/vorlog/system.reg");
    {
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/home/u/cfg");
        EXPECT_EQ(HiveFilePath(HiveKind::User), "/home/u/cfg/vorlog/user.reg");
    }
    testing::ScopedEnv home("HOME", "/home/u");
    for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/cfg")}) {
        testing::ScopedEnv x("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(HiveFilePath(HiveKind::User), "/home/u/.config/vorlog/user.reg");
    }
}

}  // namespace
}  // namespace vorlog
