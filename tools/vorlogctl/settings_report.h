// The settings as the library loads them from the registry store, with the
// source of each value and the reason for each value passed over. Shared by
// `vorlogctl config` and `vorlogctl status`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlog/platform/posix/registry_store.h"
#include "vorlog/settings.h"

namespace vorlogctl {

struct SettingsRemark {
    std::string where;  // "file:line"
    std::string text;
};

struct SettingsReport {
    vorlog::VorlogCfgData cfg = vorlog::kBuiltInCfgData;
    std::string source[8];                        // per field, in record order: "built-in" or "file:line"
    std::vector<SettingsRemark> refused;          // found, but outside its range
    std::vector<SettingsRemark> passedOver;       // present, but not used, and why
    std::vector<SettingsRemark> malformed;        // lines that count as absent
    std::shared_ptr<const vorlog::posix::reg::Hive> machine, user;
};

// Reads both hives once and follows the library's loading sequence: the
// policy key, then the settings key value by value (machine hive, then user
// hive), each value within its range.
SettingsReport EvaluateSettings();

inline constexpr const char* kFieldNames[8] = {"EnableTracing",     "QuotaInMB",      "Level",      "Class",
                                               "LogMgmtTimerInSec", "BufferSizeInKB", "MinBuffers", "MaxBuffers"};

}  // namespace vorlogctl
