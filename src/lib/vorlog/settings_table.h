// The settings the library loads: each one's registry value name, built-in
// value and accepted range, in one table that the loader and `vorlogctl
// config` both read, so that the tool cannot explain another library than
// the one that ships.
#pragma once

#include <cstddef>

#include "vorlog/platform/types.h"

namespace vorlog {

struct VorlogCfgData {
    DWORD EnableTracing;
    DWORD QuotaInMB;
    DWORD Level;
    DWORD Class;
    DWORD LogMgmtTimerInSec;
    DWORD BufferSizeInKB;
    DWORD MinBuffers;
    DWORD MaxBuffers;
};

inline constexpr const char* kPolicyKeyA = "Software\\Policies\\Halvane\\KVA Client\\VORLOG";
inline constexpr const WCHAR* kPolicyKey = u"Software\\Policies\\Halvane\\KVA Client\\VORLOG";
inline constexpr const char* kSettingsKeyA = "Software\\Halvane\\KVA Client\\VORLOG";
inline constexpr const WCHAR* kSettingsKey = u"Software\\Halvane\\KVA Client\\VORLOG";

// How a stored value is taken.
enum class SettingRule {
    kSwitch,             // 0 turns tracing off and ends the load; any other value leaves the built-in 1
    kRange,              // stored when within min..max, else passed over
    kAtLeastMinBuffers,  // read only after MinBuffers was stored; stored when not below it
};

struct SettingRow {
    const char* name;
    const WCHAR* wideName;  // the same name, for the registry query
    DWORD VorlogCfgData::*field;
    DWORD builtIn;
    DWORD min, max;
    SettingRule rule;
    bool hex;             // shown as 0x%08X
    const char* message;  // the diagnostic line when stored
};

// In record order, which is also the order `vorlogctl config` shows.
inline constexpr SettingRow kSettingRows[] = {
    {"EnableTracing", u"EnableTracing", &VorlogCfgData::EnableTracing, 1, 0, 0xFFFFFFFFu, SettingRule::kSwitch, false,
     "@GetVorlogCfgData|EnableTracing = %d"},
    {"QuotaInMB", u"QuotaInMB", &VorlogCfgData::QuotaInMB, 50, 10, 2048, SettingRule::kRange, false,
     "@GetVorlogCfgData|QuotaInMB = %d"},
    {"Level", u"Level", &VorlogCfgData::Level, 8, 0, 8, SettingRule::kRange, false, "@GetVorlogCfgData|Level = %d"},
    {"Class", u"Class", &VorlogCfgData::Class, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, SettingRule::kRange, true,
     "@GetVorlogCfgData|Class = 0x%08X"},
    {"LogMgmtTimerInSec", u"LogMgmtTimerInSec", &VorlogCfgData::LogMgmtTimerInSec, 3600, 60, 2147483,
     SettingRule::kRange, false, "@GetVorlogCfgData|LogMgmtTimerInSec = %d"},
    {"BufferSizeInKB", u"BufferSizeInKB", &VorlogCfgData::BufferSizeInKB, 0, 1, 0xFFFFFFFFu, SettingRule::kRange, false,
     "@GetVorlogCfgData|BufferSizeInKB = %d"},
    {"MinBuffers", u"MinBuffers", &VorlogCfgData::MinBuffers, 0, 2, 0xFFFFFFFFu, SettingRule::kRange, false,
     "@GetVorlogCfgData|MinBuffers = %d"},
    {"MaxBuffers", u"MaxBuffers", &VorlogCfgData::MaxBuffers, 0, 0, 0xFFFFFFFFu, SettingRule::kAtLeastMinBuffers, false,
     "@GetVorlogCfgData|MaxBuffers = %d"},
};

inline constexpr std::size_t kSettingCount = sizeof kSettingRows / sizeof kSettingRows[0];

// The order of the load: the switch, then the ranged values, MaxBuffers last
// because its lower bound is the stored MinBuffers. Indices into kSettingRows.
inline constexpr std::size_t kLoadOrder[kSettingCount] = {0, 2, 3, 1, 4, 5, 6, 7};

constexpr VorlogCfgData BuiltInCfgData() {
    VorlogCfgData cfg{};
    for (const SettingRow& row : kSettingRows) cfg.*row.field = row.builtIn;
    return cfg;
}

inline constexpr VorlogCfgData kBuiltInCfgData = BuiltInCfgData();

namespace settings_table_detail {

constexpr bool SameName(const char* a, const WCHAR* w) {
    for (; *a != '\0' || *w != u'\0'; ++a, ++w) {
        if (static_cast<WCHAR>(*a) != *w) return false;
    }
    return true;
}

constexpr bool RowsAreConsistent() {
    bool seen[kSettingCount] = {};
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        if (!SameName(row.name, row.wideName) || row.min > row.max) return false;
        const std::size_t step = kLoadOrder[i];
        if (step >= kSettingCount || seen[step]) return false;
        seen[step] = true;
    }
    return kSettingRows[kLoadOrder[0]].rule == SettingRule::kSwitch &&
           kSettingRows[kLoadOrder[kSettingCount - 1]].rule == SettingRule::kAtLeastMinBuffers;
}

static_assert(SameName(kPolicyKeyA, kPolicyKey) && SameName(kSettingsKeyA, kSettingsKey));
static_assert(RowsAreConsistent(), "names, ranges or load order of the settings table disagree");

}  // namespace settings_table_detail

}  // namespace vorlog
