// The settings as the library loads them, with the source of each value and
// the reason for each value not used: the shared-configuration decision
// first, then the registry. Shared by `vorlogctl config` and `vorlogctl status`.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sharedconfig_report.h"
#include "vorlog/platform/types.h"
#include "vorlog/settings.h"

namespace vorlogctl {

struct SettingsRemark {
    std::string where;  // "file:line" on Linux, "HKLM\Key\Value" on Windows
    std::string text;
};

struct HiveInfo {
    std::string label;     // "machine" or "user"
    std::string location;  // the file, or the registry hive
    bool present = false;
};

struct SettingsReport {
    vorlog::VorlogCfgData cfg = vorlog::kBuiltInCfgData;
    std::string source[vorlog::kSettingCount];  // per field, in record order
    std::vector<HiveInfo> hives;
    SharedConfigDecision shared;
    // What `config --check` fails on:
    std::vector<SettingsRemark> refused;     // found, but not used: range, type, size
    std::vector<SettingsRemark> unknown;     // names and keys the library never reads; duplicates
    std::vector<SettingsRemark> malformed;   // lines that count as absent
    // Present and legitimately not looked at (shadowed, policy, disabled).
    std::vector<SettingsRemark> notRead;

    bool CheckPassed() const { return refused.empty() && unknown.empty() && malformed.empty(); }
};

// One registry value as a single query of the library sees it.
struct RegEntry {
    vorlog::DWORD type = 0;
    std::vector<vorlog::BYTE> data;  // as the wide query returns it
    std::string where;
};

struct StoredKey {
    bool machine = true;
    std::string path;   // below the hive's root, as written
    std::string where;
};

struct StoredValue {
    bool machine = true;
    std::string keyPath;
    std::string name;   // "" for the default value
    std::string where;
};

// The registry of the platform: hive files on Linux, the real registry on
// Windows (opened and queried with the same calls as the library).
class RegistryView {
public:
    virtual ~RegistryView() = default;
    virtual std::vector<HiveInfo> Hives() const = 0;
    virtual std::optional<RegEntry> Find(bool machine, const char* key, const char* name) const = 0;
    // Every key and value there is to check the names of (on Windows, those
    // below the product's keys).
    virtual void List(std::vector<StoredKey>* keys, std::vector<StoredValue>* values) const = 0;
    // Malformed lines and entries replaced by a later one.
    virtual void Problems(SettingsReport* report) const = 0;
};

std::unique_ptr<RegistryView> OpenRegistryView();  // registry_view_{posix,win32}.cpp

// Follows the library's loading sequence: the shared-configuration override,
// then the policy key, then the settings key value by value (machine hive,
// then user hive), each value within its range.
SettingsReport EvaluateSettings();

// The settings' names in record order, from the library's table.
inline constexpr std::array<const char*, vorlog::kSettingCount> kFieldNames = [] {
    std::array<const char*, vorlog::kSettingCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = vorlog::kSettingRows[i].name;
    return names;
}();

// What the library accepts for a setting ("10..2048"), for reports and help.
std::string AcceptedValues(const vorlog::SettingRow& row);

// A value as `config` shows it: hexadecimal where the setting is a mask.
std::string FormatSettingValue(const vorlog::SettingRow& row, vorlog::DWORD value);

}  // namespace vorlogctl
