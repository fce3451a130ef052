// GetVorlogCfgData and ReadRegistryDword: sources, hive order, validation,
// and loading once.
#include "vorlog/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings_edges.h"
#include "unit_support.h"

namespace vorlog {
namespace {

using ::testing::ElementsAreArray;
using testing::CoreTest;

using testing::kPolicy;
using testing::kSettings;
HKEY const HKLM = HKEY_LOCAL_MACHINE;
HKEY const HKCU = HKEY_CURRENT_USER;

// Selects how Store writes a test value: as a REG_DWORD the loader must accept, or in one of two
// shapes it must pass over.
enum class Kind { Dword, String, Bytes };

struct RegEntry {
    HKEY hive;
    const char* key;
    const char* name;
    DWORD value;
    // The default lets a table row stop after the number, so {HKLM, kSettings, "Level", 3} is a
    // plain dword. A row names a kind just when the value should be refused.
    Kind kind = Kind::Dword;
};

// Turns one table row into fake registry content. Whichever kind is chosen, the row's number stays
// recognisable in the stored data, so a reader that wrongly accepts the value yields that number
// and the record comparison fails.
void Store(const RegEntry& e) {
    switch (e.kind) {
        case Kind::Dword:
            fake::SetRegDword(e.hive, e.key, e.name, e.value);
            break;
        case Kind::String:
            // The number becomes decimal text, so 1 is stored as "1". A loader that parsed strings
            // would then pick up a believable value instead of moving on to the next place.
            fake::SetRegString(e.hive, e.key, e.name, std::to_string(e.value));
            break;
        case Kind::Bytes: {
            // A REG_DWORD-typed value of 8 bytes: longer than the 4-byte buffer.
            std::vector<BYTE> data(8, 0);
            // The number goes into the first four of the eight bytes and the rest stay zero. A
            // reader that cut the value to four bytes would get a believable result: 64 for
            // QuotaInMB lies inside the accepted range, so the mistake would show as 64 where the
            // case expects 32.
            std::memcpy(data.data(), &e.value, sizeof e.value);
            fake::SetRegValue(e.hive, e.key, e.name, REG_DWORD, data);
            break;
        }
    }
}

struct Expected {
    // These defaults are the record expected when the registry supplies nothing usable. The member
    // order matters: the "every_value_in_order" case fills the struct by position, so Expected{1,
    // 300, 4, 0x10, 120, 64, 10, 20} means quota 300, level 4 and timer 120. Reordering the
    // members would silently change that case.
    DWORD EnableTracing = 1, QuotaInMB = 50, Level = 8, Class = 0xFFFFFFFFu, LogMgmtTimerInSec = 3600,
          BufferSizeInKB = 0, MinBuffers = 0, MaxBuffers = 0;
};

struct SettingsCase {
    const char* name;
    std::vector<RegEntry> registry;
    Expected record;
    std::vector<std::string> messages;
};

// Starts from the built-in values and applies one edit, so a case states just the fields that
// differ. The parameter is a plain function pointer, which means the lambdas passed in cannot
// capture anything.
Expected With(void (*edit)(Expected&)) {
    Expected e;
    edit(e);
    return e;
}

// Limits are tested in pairs on both sides: quota 9 and 10, 2048 and 2049; timer 59 and 60,
// 2147483 and 2147484. A message is expected when a value is stored, even if it equals the default
// (Level = 8), and none when it is refused. EnableTracing differs: here it is reported when it
// turns tracing off, while 1 or 5 leaves it on without a message.
std::vector<SettingsCase> Cases() {
    return {
        {"no_key_built_in_values", {}, {}, {}},
        {"policy_zero_disables_and_reads_nothing_else",
         {{HKLM, kPolicy, "EnableTracing", 0}, {HKLM, kSettings, "Level", 3}, {HKLM, kSettings, "QuotaInMB", 100}},
         With([](Expected& e) { e.EnableTracing = 0; }),
         {"@GetVorlogCfgData|EnableTracing = 0"}},
        {"policy_one_wins_over_settings_zero",
         {{HKLM, kPolicy, "EnableTracing", 1}, {HKLM, kSettings, "EnableTracing", 0}, {HKLM, kSettings, "Level", 3}},
         With([](Expected& e) { e.Level = 3; }),
         {"@GetVorlogCfgData|Level = 3"}},
        {"policy_string_passed_over_settings_decide",
         {{HKLM, kPolicy, "EnableTracing", 1, Kind::String}, {HKLM, kSettings, "EnableTracing", 0}},
         With([](Expected& e) { e.EnableTracing = 0; }),
         {"@GetVorlogCfgData|EnableTracing = 0"}},
        {"policy_only_in_machine_hive", {{HKCU, kPolicy, "EnableTracing", 0}}, {}, {}},
        {"settings_zero_in_user_hive_disables",
         {{HKCU, kSettings, "EnableTracing", 0}},
         With([](Expected& e) { e.EnableTracing = 0; }),
         {"@GetVorlogCfgData|EnableTracing = 0"}},
        {"machine_five_found_first_stays_enabled",
         {{HKLM, kSettings, "EnableTracing", 5}, {HKCU, kSettings, "EnableTracing", 0}},
         {},
         {}},
        {"level_nine_ignored", {{HKLM, kSettings, "Level", 9}}, {}, {}},
        {"level_zero_stored",
         {{HKLM, kSettings, "Level", 0}},
         With([](Expected& e) { e.Level = 0; }),
         {"@GetVorlogCfgData|Level = 0"}},
        {"level_eight_stored",
         {{HKCU, kSettings, "Level", 8}},
         {},
         {"@GetVorlogCfgData|Level = 8"}},
        {"quota_nine_ignored", {{HKLM, kSettings, "QuotaInMB", 9}}, {}, {}},
        {"quota_2049_ignored", {{HKLM, kSettings, "QuotaInMB", 2049}}, {}, {}},
        {"quota_ten_stored",
         {{HKLM, kSettings, "QuotaInMB", 10}},
         With([](Expected& e) { e.QuotaInMB = 10; }),
         {"@GetVorlogCfgData|QuotaInMB = 10"}},
        {"quota_2048_stored",
         {{HKLM, kSettings, "QuotaInMB", 2048}},
         With([](Expected& e) { e.QuotaInMB = 2048; }),
         {"@GetVorlogCfgData|QuotaInMB = 2048"}},
        {"timer_59_ignored", {{HKLM, kSettings, "LogMgmtTimerInSec", 59}}, {}, {}},
        {"timer_2147484_ignored", {{HKLM, kSettings, "LogMgmtTimerInSec", 2147484}}, {}, {}},
        {"timer_60_stored",
         {{HKLM, kSettings, "LogMgmtTimerInSec", 60}},
         With([](Expected& e) { e.LogMgmtTimerInSec = 60; }),
         {"@GetVorlogCfgData|LogMgmtTimerInSec = 60"}},
        {"timer_2147483_stored",
         {{HKLM, kSettings, "LogMgmtTimerInSec", 2147483}},
         With([](Expected& e) { e.LogMgmtTimerInSec = 2147483; }),
         {"@GetVorlogCfgData|LogMgmtTimerInSec = 2147483"}},
        {"buffer_size_zero_ignored", {{HKLM, kSettings, "BufferSizeInKB", 0}}, {}, {}},
        {"buffer_size_one_stored",
         {{HKLM, kSettings, "BufferSizeInKB", 1}},
         With([](Expected& e) { e.BufferSizeInKB = 1; }),
         {"@GetVorlogCfgData|BufferSizeInKB = 1"}},
        {"buffer_size_all_bits_stored_printed_signed",
         {{HKLM, kSettings, "BufferSizeInKB", 0xFFFFFFFFu}},
         With([](Expected& e) { e.BufferSizeInKB = 0xFFFFFFFFu; }),
         {"@GetVorlogCfgData|BufferSizeInKB = -1"}},
        {"min_buffers_one_ignored_max_not_read",
         {{HKLM, kSettings, "MinBuffers", 1}, {HKLM, kSettings, "MaxBuffers", 9}},
         {},
         {}},
        {"max_below_min_stores_only_min",
         {{HKLM, kSettings, "MinBuffers", 4}, {HKLM, kSettings, "MaxBuffers", 3}},
         With([](Expected& e) { e.MinBuffers = 4; }),
         {"@GetVorlogCfgData|MinBuffers = 4"}},
        {"max_equal_min_stores_both",
         {{HKLM, kSettings, "MinBuffers", 4}, {HKCU, kSettings, "MaxBuffers", 4}},
         With([](Expected& e) {
             // Equal limits are accepted, since a maximum is refused when it is below the minimum.
             // The minimum comes from the machine hive and the maximum from the user hive, which
             // also shows that the hive is chosen for each value separately, not once for the
             // whole key.
             e.MinBuffers = 4;
             e.MaxBuffers = 4;
         }),
         {"@GetVorlogCfgData|MinBuffers = 4", "@GetVorlogCfgData|MaxBuffers = 4"}},
        {"max_without_min_ignored", {{HKLM, kSettings, "MaxBuffers", 8}}, {}, {}},
        {"class_zero_shown_in_hex",
         {{HKLM, kSettings, "Class", 0}},
         With([](Expected& e) { e.Class = 0; }),
         {"@GetVorlogCfgData|Class = 0x00000000"}},
        {"class_any_value",
         {{HKLM, kSettings, "Class", 0xDEADBEEFu}},
         With([](Expected& e) { e.Class = 0xDEADBEEFu; }),
         {"@GetVorlogCfgData|Class = 0xDEADBEEF"}},
        {"machine_string_passed_over_for_user_dword",
         {{HKLM, kSettings, "Level", 1, Kind::String}, {HKCU, kSettings, "Level", 2}},
         With([](Expected& e) { e.Level = 2; }),
         {"@GetVorlogCfgData|Level = 2"}},
        {"machine_value_longer_than_four_bytes_passed_over",
         {{HKLM, kSettings, "QuotaInMB", 64, Kind::Bytes}, {HKCU, kSettings, "QuotaInMB", 32}},
         With([](Expected& e) { e.QuotaInMB = 32; }),
         {"@GetVorlogCfgData|QuotaInMB = 32"}},
        {"machine_hive_wins",
         {{HKLM, kSettings, "Level", 2}, {HKCU, kSettings, "Level", 5}},
         With([](Expected& e) { e.Level = 2; }),
         {"@GetVorlogCfgData|Level = 2"}},
        {"every_value_in_order",
         {{HKCU, kSettings, "MaxBuffers", 20},
          {HKCU, kSettings, "MinBuffers", 10},
          {HKCU, kSettings, "BufferSizeInKB", 64},
          {HKCU, kSettings, "LogMgmtTimerInSec", 120},
          {HKCU, kSettings, "QuotaInMB", 300},
          {HKCU, kSettings, "Class", 0x10},
          {HKCU, kSettings, "Level", 4},
          {HKCU, kSettings, "EnableTracing", 1}},
         Expected{1, 300, 4, 0x10, 120, 64, 10, 20},
         {"@GetVorlogCfgData|Level = 4", "@GetVorlogCfgData|Class = 0x00000010", "@GetVorlogCfgData|QuotaInMB = 300",
          "@GetVorlogCfgData|LogMgmtTimerInSec = 120", "@GetVorlogCfgData|BufferSizeInKB = 64",
          "@GetVorlogCfgData|MinBuffers = 10", "@GetVorlogCfgData|MaxBuffers = 20"}},
    };
}

// Keeps just the lines reported by the settings load, in their original order, so that debug
// output from other parts of the library cannot disturb the comparison with a case's expected
// list.
std::vector<std::string> SettingsMessages() {
    std::vector<std::string> r;
    for (const std::string& m : fake::Messages()) {
        // Searching backwards from position 0 can match only at the start of the string, so this
        // is a prefix test: a line that mentions the tag further along is not taken.
        if (m.rfind("@GetVorlogCfgData|", 0) == 0) r.push_back(m);
    }
    return r;
}

class SettingsTableTest : public CoreTest, public ::testing::WithParamInterface<SettingsCase> {};

// Runs one row of Cases. The registry has to be filled before GetVorlogCfgData is called, because
// the record is loaded once and values stored afterwards would not be seen.
TEST_P(SettingsTableTest, LoadsValidatesAndReports) {
    const SettingsCase& c = GetParam();
    for (const RegEntry& e : c.registry) Store(e);

    const VorlogCfgData* cfg = GetVorlogCfgData();
    // A null result must end the test here, as the following lines dereference the pointer.
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->EnableTracing, c.record.EnableTracing);
    EXPECT_EQ(cfg->QuotaInMB, c.record.QuotaInMB);
    EXPECT_EQ(cfg->Level, c.record.Level);
    EXPECT_EQ(cfg->Class, c.record.Class);
    EXPECT_EQ(cfg->LogMgmtTimerInSec, c.record.LogMgmtTimerInSec);
    EXPECT_EQ(cfg->BufferSizeInKB, c.record.BufferSizeInKB);
    EXPECT_EQ(cfg->MinBuffers, c.record.MinBuffers);
    EXPECT_EQ(cfg->MaxBuffers, c.record.MaxBuffers);
    // Compares order and number as well as text, so an additional message for a refused value
    // fails the case just as a missing one does.
    EXPECT_THAT(SettingsMessages(), ElementsAreArray(c.messages));
    EXPECT_EQ(fake::OpenRegKeyCount(), 0u) << "every key is closed after its query";
}

// The row's name becomes part of the test name. GoogleTest requires such names to be unique within
// the suite and made of letters, digits and underscores, so a new row has to follow that form.
INSTANTIATE_TEST_SUITE_P(Registry, SettingsTableTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Values as an administrator's tool may leave them: any type, any size. A
// REG_DWORD counts only with exactly 4 bytes, and no byte of an earlier
// query (another hive, the policy key) may show through a shorter one.
struct RawValue {
    HKEY hive;
    const char* key;
    const char* name;
    // Passed to the fake registry unchanged, so a row can combine a type with a byte count that
    // does not fit it, which RegEntry and Store cannot express.
    DWORD type;
    // Least significant byte first, as REG_DWORD is stored: {0x00, 0x04, 0x00, 0x00} reads as
    // 0x400, which is 1024.
    std::vector<BYTE> bytes;
};

struct RawCase {
    const char* name;
    std::vector<RawValue> registry;
    Expected record;
    std::vector<std::string> messages;
};

// The leftovers are chosen so that borrowed bytes give an acceptable number. In the first case a
// query buffer still holding 00 04 00 00 and then overwritten by the single byte 0A would read as
// 0x40A, or 1034, a valid quota. In the policy cases, 00 01 00 00 with a new first byte of 00
// would read as 256 and keep tracing on, hiding the user's zero.
std::vector<RawCase> RawCases() {
    return {
        {"short_user_dword_over_machine_binary",
         {{HKLM, kSettings, "QuotaInMB", REG_BINARY, {0x00, 0x04, 0x00, 0x00}},
          {HKCU, kSettings, "QuotaInMB", REG_DWORD, {0x0A}}},
         {},
         {}},
        {"short_settings_dword_after_policy_binary",
         {{HKLM, kPolicy, "EnableTracing", REG_BINARY, {0x00, 0x01, 0x00, 0x00}},
          {HKLM, kSettings, "EnableTracing", REG_DWORD, {0x00}},
          {HKLM, kSettings, "Level", REG_DWORD, {0x03, 0x00, 0x00, 0x00}}},
         With([](Expected& e) { e.Level = 3; }),
         {"@GetVorlogCfgData|Level = 3"}},
        {"short_machine_dword_passed_over_for_user_disable",
         {{HKLM, kPolicy, "EnableTracing", REG_BINARY, {0x00, 0x01, 0x00, 0x00}},
          {HKLM, kSettings, "EnableTracing", REG_DWORD, {0x00}},
          {HKCU, kSettings, "EnableTracing", REG_DWORD, {0x00, 0x00, 0x00, 0x00}}},
         With([](Expected& e) { e.EnableTracing = 0; }),
         {"@GetVorlogCfgData|EnableTracing = 0"}},
        {"two_byte_machine_dword_passed_over_for_user",
         {{HKLM, kSettings, "Level", REG_DWORD, {0x05, 0x00}}, {HKCU, kSettings, "Level", REG_DWORD, {0x03, 0x00, 0x00, 0x00}}},
         With([](Expected& e) { e.Level = 3; }),
         {"@GetVorlogCfgData|Level = 3"}},
        {"empty_dword_is_not_a_zero", {{HKLM, kSettings, "Level", REG_DWORD, {}}}, {}, {}},
        {"three_byte_dword_ignored", {{HKCU, kSettings, "QuotaInMB", REG_DWORD, {0x64, 0x00, 0x00}}}, {}, {}},
        {"short_dword_cannot_borrow_from_machine_binary",
         {{HKLM, kSettings, "Class", REG_BINARY, {0x11, 0x22, 0x33, 0x44}}, {HKCU, kSettings, "Class", REG_DWORD, {0x55}}},
         {},
         {}},
        {"big_endian_dword_passed_over", {{HKLM, kSettings, "QuotaInMB", 5 /*REG_DWORD_BIG_ENDIAN*/, {0, 0, 0, 0x20}}}, {}, {}},
        {"four_byte_dword_stored",
         {{HKLM, kSettings, "QuotaInMB", REG_BINARY, {0x00, 0x04, 0x00, 0x00}},
          {HKCU, kSettings, "QuotaInMB", REG_DWORD, {0x20, 0x00, 0x00, 0x00}}},
         With([](Expected& e) { e.QuotaInMB = 32; }),
         {"@GetVorlogCfgData|QuotaInMB = 32"}},
    };
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// output. Without it the struct would be shown as a dump of its bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawValueTest : public CoreTest, public ::testing::WithParamInterface<RawCase> {};

// Writes each row's bytes as they are and compares the whole record, so a short value that leaks
// into a different field is noticed too.
TEST_P(RawValueTest, OnlyAWholeDwordCounts) {
    const RawCase& c = GetParam();
    for (const RawValue& v : c.registry) fake::SetRegValue(v.hive, v.key, v.name, v.type, v.bytes);

    const VorlogCfgData* cfg = GetVorlogCfgData();
    EXPECT_EQ(cfg->EnableTracing, c.record.EnableTracing);
    EXPECT_EQ(cfg->QuotaInMB, c.record.QuotaInMB);
    EXPECT_EQ(cfg->Level, c.record.Level);
    EXPECT_EQ(cfg->Class, c.record.Class);
    EXPECT_EQ(cfg->LogMgmtTimerInSec, c.record.LogMgmtTimerInSec);
    EXPECT_EQ(cfg->BufferSizeInKB, c.record.BufferSizeInKB);
    EXPECT_EQ(cfg->MinBuffers, c.record.MinBuffers);
    EXPECT_EQ(cfg->MaxBuffers, c.record.MaxBuffers);
    EXPECT_THAT(SettingsMessages(), ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(TypesAndSizes, RawValueTest, ::testing::ValuesIn(RawCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class SettingsTest : public CoreTest {
protected:
    // The value names queried through the wide registry functions, with the hive.
    static std::vector<std::string> WideQueries() {
        std::vector<std::string> r;
        for (const fake::Call& c : fake::CallsTo("RegQueryValueExW")) {
            // The first logged argument is the key's full path, which begins with the hive name.
            // Whatever is not under the machine hive is labelled HKCU. The value name keeps the
            // quotes of the log, giving entries such as HKLM "Level".
            const bool machine = c.args[0].rfind("HKEY_LOCAL_MACHINE", 0) == 0;
            r.push_back(std::string(machine ? "HKLM " : "HKCU ") + c.args[1]);
        }
        return r;
    }
};

TEST_F(SettingsTest, MaxBuffersIsNotReadAfterARefusedMinBuffers) {
    fake::SetRegDword(HKLM, kSettings, "MinBuffers", 1);
    fake::SetRegDword(HKLM, kSettings, "MaxBuffers", 9);
    GetVorlogCfgData();
    // The stored maximum of 9 would be valid alone, so the record could not tell whether it was
    // read and dropped or not read. Looking at the queries settles that: a refused minimum must
    // end the buffer limits before the maximum is asked for.
    for (const std::string& q : WideQueries()) EXPECT_EQ(q.find("MaxBuffers"), std::string::npos) << q;
}

// The keys are created without values, so opening them succeeds and every lookup goes on to the
// user hive. That gives one policy query plus two for each of seven names, 15 in total. MaxBuffers
// is missing from the list because no minimum was found.
TEST_F(SettingsTest, QueriesEachValueMachineHiveFirstIntoFourBytes) {
    fake::CreateRegKey(HKLM, kSettings);
    fake::CreateRegKey(HKCU, kSettings);
    fake::CreateRegKey(HKLM, kPolicy);
    GetVorlogCfgData();
    EXPECT_THAT(WideQueries(),
                ElementsAreArray(std::vector<std::string>{
                    "HKLM \"EnableTracing\"",  // the policy key
                    "HKLM \"EnableTracing\"", "HKCU \"EnableTracing\"", "HKLM \"Level\"", "HKCU \"Level\"",
                    "HKLM \"Class\"", "HKCU \"Class\"", "HKLM \"QuotaInMB\"", "HKCU \"QuotaInMB\"",
                    "HKLM \"LogMgmtTimerInSec\"", "HKCU \"LogMgmtTimerInSec\"", "HKLM \"BufferSizeInKB\"",
                    "HKCU \"BufferSizeInKB\"", "HKLM \"MinBuffers\"", "HKCU \"MinBuffers\""}));
    auto queries = fake::CallsTo("RegQueryValueExW");
    ASSERT_FALSE(queries.empty());
    // The first two entries of the expected list look the same, as the list leaves out the key.
    // This check proves that the policy key is the one asked first.
    EXPECT_EQ(queries[0].args[0], std::string("HKEY_LOCAL_MACHINE\\") + kPolicy);
    for (const fake::Call& q : queries) EXPECT_EQ(q.args[3], "4") << q.Text();
    for (const fake::RegOpen& o : fake::RegOpens()) {
        // Narrow-character opens come from the search for the shared-configuration library, which
        // uses a different access mask, so they are left out of this check.
        if (!o.wide) continue;
        EXPECT_EQ(o.sam, KEY_QUERY_VALUE) << o.path << ": no view flag, query access only";
    }
    EXPECT_EQ(fake::CountCalls("RegCloseKey"), queries.size()) << "one close per opened key";
}

TEST_F(SettingsTest, LoadedOnceTheSameRecordAfterARegistryChange) {
    fake::SetRegDword(HKLM, kSettings, "QuotaInMB", 100);
    VorlogCfgData* first = GetVorlogCfgData();
    // Stops here if the first load did not take the value, since the later comparison with 100
    // would then prove nothing.
    ASSERT_EQ(first->QuotaInMB, 100u);
    // The count is taken after the first load. If the second call reads even one value again, the
    // number at the end of the test differs.
    const std::size_t queries = fake::CountCalls("RegQueryValueExW");

    fake::SetRegDword(HKLM, kSettings, "QuotaInMB", 200);
    // Policy zero would turn tracing off if it were read, so EnableTracing staying 1 below shows
    // that even the highest-ranking source is not consulted again.
    fake::SetRegDword(HKLM, kPolicy, "EnableTracing", 0);
    VorlogCfgData* second = GetVorlogCfgData();
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->QuotaInMB, 100u);
    EXPECT_EQ(second->EnableTracing, 1u);
    EXPECT_EQ(fake::CountCalls("RegQueryValueExW"), queries) << "nothing is read again";
    EXPECT_EQ(fake::CountMessagesStartingWith("@GetVorlogCfgData|QuotaInMB"), 1u);
}

TEST_F(SettingsTest, ConcurrentFirstCallsLoadOnce) {
    fake::SetRegDword(HKLM, kSettings, "Level", 5);
    // Hold the first loader inside its first registry call while the others arrive.
    fake::Gate gate;
    // The exchange returns true to exactly one thread, so one caller blocks at the gate. Later
    // registry opens, including those of the same loader, pass straight through; otherwise the
    // load could not finish.
    std::atomic<bool> first{true};
    fake::SetHook("RegOpenKeyExW", [&] {
        if (first.exchange(false)) gate.ArriveAndWait();
    });
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<VorlogCfgData*> results(8, nullptr);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = GetVorlogCfgData(); });
    }
    ASSERT_TRUE(gate.WaitArrived());
    gate.Open();
    // Joining comes before the results are read: it makes each thread's write visible here and
    // ensures that the slots are filled.
    for (std::thread& t : threads) t.join();
    for (VorlogCfgData* r : results) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, results[0]);
        EXPECT_EQ(r->Level, 5u);
    }
    EXPECT_EQ(fake::CountMessagesStartingWith("@GetVorlogCfgData|Level"), 1u);
}

// One lookup through ReadRegistryDword, which returns 1 when it found a value and 0 when it did
// not. It knows nothing of the ranges that GetVorlogCfgData applies.
struct DwordCase {
    const char* name;
    std::vector<RegEntry> registry;
    int found;
    DWORD value;  // when found
};

class ReadRegistryDwordTest : public CoreTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(ReadRegistryDwordTest, MachineHiveThenUserHive) {
    const DwordCase& c = GetParam();
    for (const RegEntry& e : c.registry) Store(e);
    // A marker that no row uses as its value. A call that returns 1 without writing the output
    // would leave it in place and fail the comparison.
    DWORD value = 0xBADBADu;
    EXPECT_EQ(ReadRegistryDword(kSettingsKey, u"Value", &value), c.found);
    // The output is compared after a hit only, so this test makes no promise about what the
    // variable holds when nothing was found.
    if (c.found == 1) {
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(fake::OpenRegKeyCount(), 0u);
}

// The rows cover neither hive, either hive, both hives and two unusable shapes. In the last row
// the first four of eight bytes hold 3, so a result of 0 shows that an oversized value is refused
// and not cut down to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRegistryDwordTest,
    ::testing::Values(DwordCase{"absent", {}, 0, 0}, DwordCase{"machine", {{HKLM, kSettings, "Value", 7}}, 1, 7},
                      DwordCase{"user", {{HKCU, kSettings, "Value", 9}}, 1, 9},
                      DwordCase{"machine_wins", {{HKLM, kSettings, "Value", 1}, {HKCU, kSettings, "Value", 2}}, 1, 1},
                      DwordCase{"string_in_both", {{HKLM, kSettings, "Value", 1, Kind::String},
                                                   {HKCU, kSettings, "Value", 2, Kind::String}}, 0, 0},
                      DwordCase{"long_value_in_user_hive", {{HKCU, kSettings, "Value", 3, Kind::Bytes}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, FailingMachineOpenFallsBackToTheUserHive) {
    fake::SetRegDword(HKLM, kSettings, "Value", 1);
    fake::SetRegDword(HKCU, kSettings, "Value", 2);
    // The machine hive is opened first, so the single failure hits that open and the user open
    // succeeds. Both hives hold a value: 2 proves the fallback, whereas 1 would mean that the
    // failure never took effect.
    fake::FailNextCall("RegOpenKeyExW", ERROR_ACCESS_DENIED);
    DWORD value = 0;
    EXPECT_EQ(ReadRegistryDword(kSettingsKey, u"Value", &value), 1);
    EXPECT_EQ(value, 2u);
}

// Every row of the settings table at each edge of what it accepts: the loader
// must refuse exactly what the table (and so `vorlogctl config`) says it
// refuses, whatever the table holds.
using testing::EdgeCase;
using testing::SettingEdgeCases;

class SettingsEdgeTest : public CoreTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SettingsEdgeTest, StoresExactlyWhatTheTableAccepts) {
    const EdgeCase& c = GetParam();
    const bool needsMin = c.row->rule == SettingRule::kAtLeastMinBuffers;
    if (needsMin) fake::SetRegDword(HKLM, kSettings, "MinBuffers", testing::kEdgeMinBuffers);
    fake::SetRegDword(HKLM, kSettings, c.row->name, c.value);

    const VorlogCfgData* cfg = GetVorlogCfgData();
    VorlogCfgData expected = kBuiltInCfgData;
    if (needsMin) expected.MinBuffers = testing::kEdgeMinBuffers;
    if (c.stored) expected.*c.row->field = c.value;
    for (const SettingRow& row : kSettingRows) EXPECT_EQ(cfg->*row.field, expected.*row.field) << row.name;

    char line[128];
    std::snprintf(line, sizeof line, c.row->message, c.value);
    const std::vector<std::string> messages = SettingsMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(line)), c.stored ? 1 : 0)
        << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsEdgeTest, ::testing::ValuesIn(SettingEdgeCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlog
