#include "vorlog/settings.h"

#include <atomic>
#include <mutex>

#include "vorlog/diag_trace.h"
#include "vorlog/platform/platform.h"
#include "vorlog/sharedconfig/override.h"

namespace vorlog {
namespace {

VorlogCfgData g_vorlogCfgData = kBuiltInCfgData;
// Stored with release order once the record is complete and read with acquire order, so a thread
// that sees true also sees the finished fields.
std::atomic<bool> g_bCfgLoaded{false};
// Concurrent first calls from several host threads load the record once.
std::mutex g_mtxCfgLoad;

// One REG_DWORD query of an open key into a 4-byte buffer. A shorter value
// fills only part of the buffer, so it counts no more than one of another
// type; the query goes into a zeroed local, and the caller's variable is
// written only with a whole value.
bool QueryDword(HKEY hKey, const WCHAR* valueName, DWORD* pdwValue) {
    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD cb = sizeof value;
    LONG rc = os::RegQueryValueExW(hKey, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    if (rc != static_cast<LONG>(ERROR_SUCCESS) || type != REG_DWORD || cb != sizeof value) return false;
    *pdwValue = value;
    return true;
}

bool ReadDwordFromHive(HKEY hive, const WCHAR* subKey, const WCHAR* valueName, DWORD* pdwValue) {
    HKEY hKey = nullptr;
    if (os::RegOpenKeyExW(hive, subKey, 0, KEY_QUERY_VALUE, &hKey) != static_cast<LONG>(ERROR_SUCCESS)) return false;
    bool found = QueryDword(hKey, valueName, pdwValue);
    os::RegCloseKey(hKey);
    return found;
}

void LoadFromRegistry(VorlogCfgData* cfg) {
    const SettingRow& enable = kSettingRows[kLoadOrder[0]];
    DWORD value = 0;
    bool found = ReadDwordFromHive(HKEY_LOCAL_MACHINE, kPolicyKey, enable.wideName, &value);
    if (!found) found = ReadRegistryDword(kSettingsKey, enable.wideName, &value) == 1;
    if (found && value == 0) {
        cfg->*enable.field = 0;
        DiagTrace(nullptr, __LINE__, enable.message, 0);
        return;
    }

    bool minBuffersStored = false;
    for (std::size_t step : kLoadOrder) {
        const SettingRow& row = kSettingRows[step];
        if (row.rule == SettingRule::kSwitch) continue;  // decided above
        if (row.rule == SettingRule::kAtLeastMinBuffers && !minBuffersStored) continue;
        value = 0;
        if (ReadRegistryDword(kSettingsKey, row.wideName, &value) != 1) continue;
        const DWORD min = row.rule == SettingRule::kAtLeastMinBuffers ? cfg->MinBuffers : row.min;
        if (value < min || value > row.max) continue;
        cfg->*row.field = value;
        DiagTrace(nullptr, __LINE__, row.message, value);
        if (row.field == &VorlogCfgData::MinBuffers) minBuffersStored = true;
    }
}

}  // namespace

int ReadRegistryDword(const WCHAR* subKey, const WCHAR* valueName, DWORD* pdwValue) {
    if (ReadDwordFromHive(HKEY_LOCAL_MACHINE, subKey, valueName, pdwValue)) return 1;
    return ReadDwordFromHive(HKEY_CURRENT_USER, subKey, valueName, pdwValue) ? 1 : 0;
}

VorlogCfgData* GetVorlogCfgData() {
    if (g_bCfgLoaded.load(std::memory_order_acquire)) return &g_vorlogCfgData;
    std::lock_guard<std::mutex> lock(g_mtxCfgLoad);
    // Another thread may have finished the load while this one waited; the mutex already gives the
    // ordering, so relaxed is enough.
    if (g_bCfgLoaded.load(std::memory_order_relaxed)) return &g_vorlogCfgData;

    bool decided = false;
    try {
        decided = ApplySharedConfigOverride(&g_vorlogCfgData);
    } catch (...) {
        DiagTrace(nullptr, __LINE__,
                  "@GetVorlogCfgData|Exception occurred while fetching VORLOG config from NOLT. Falling back to "
                  "registry.");
    }
    // When the override decided, registry values for the other fields are not read either, even if
    // tracing is on.
    if (!decided) LoadFromRegistry(&g_vorlogCfgData);

    g_bCfgLoaded.store(true, std::memory_order_release);
    return &g_vorlogCfgData;
}

// Takes no lock, so no other thread may be loading or reading the record meanwhile.
void ResetSettingsForTesting() {
    g_vorlogCfgData = kBuiltInCfgData;
    g_bCfgLoaded.store(false, std::memory_order_release);
}

}  // namespace vorlog
