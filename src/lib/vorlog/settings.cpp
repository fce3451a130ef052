/*
 * Builds one settings record on first use and hands out the same pointer from then on. The load
 * starts from the built-in values and asks the shared-configuration override about EnableTracing;
 * the registry is read only when the override declines or throws. A mutex serialises the first
 * callers, and an atomic flag set after the last write lets later ones skip the lock.
 */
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

// The member pointer lets one loop fill different fields; both bounds are inclusive.
struct RangedValue {
    const WCHAR* name;
    DWORD VorlogCfgData::*field;
    DWORD min;
    DWORD max;
    const char* message;
};

// Read in this order; MaxBuffers follows only a stored MinBuffers (handled below).
constexpr RangedValue kRangedValues[] = {
    {u"Level", &VorlogCfgData::Level, 0, 8, "@GetVorlogCfgData|Level = %d"},
    {u"Class", &VorlogCfgData::Class, 0, 0xFFFFFFFFu, "@GetVorlogCfgData|Class = 0x%08X"},
    {u"QuotaInMB", &VorlogCfgData::QuotaInMB, 10, 2048, "@GetVorlogCfgData|QuotaInMB = %d"},
    {u"LogMgmtTimerInSec", &VorlogCfgData::LogMgmtTimerInSec, 60, 2147483, "@GetVorlogCfgData|LogMgmtTimerInSec = %d"},
    {u"BufferSizeInKB", &VorlogCfgData::BufferSizeInKB, 1, 0xFFFFFFFFu, "@GetVorlogCfgData|BufferSizeInKB = %d"},
    {u"MinBuffers", &VorlogCfgData::MinBuffers, 2, 0xFFFFFFFFu, "@GetVorlogCfgData|MinBuffers = %d"},
};

void LoadFromRegistry(VorlogCfgData* cfg) {
    DWORD value = 0;
    // The policy is looked up in the machine hive only and outranks the settings key, which may
    // also come from the user hive.
    bool found = ReadDwordFromHive(HKEY_LOCAL_MACHINE, kPolicyKey, u"EnableTracing", &value);
    if (!found) found = ReadRegistryDword(kSettingsKey, u"EnableTracing", &value) == 1;
    // A stored zero ends the load with the other fields still built-in. A missing or nonzero value
    // leaves EnableTracing as it is and reads on.
    if (found && value == 0) {
        cfg->EnableTracing = 0;
        DiagTrace(nullptr, __LINE__, "@GetVorlogCfgData|EnableTracing = %d", 0);
        return;
    }

    bool minBuffersStored = false;
    for (const RangedValue& v : kRangedValues) {
        value = 0;
        if (ReadRegistryDword(kSettingsKey, v.name, &value) != 1) continue;
        // Out-of-range values are ignored, not clamped: a QuotaInMB of 5 or 4096 leaves the
        // built-in 50, while 10 and 2048 are accepted.
        if (value < v.min || value > v.max) continue;
        cfg->*v.field = value;
        DiagTrace(nullptr, __LINE__, v.message, value);
        if (v.field == &VorlogCfgData::MinBuffers) minBuffersStored = true;
    }
    if (minBuffersStored) {
        value = 0;
        // Needs the MinBuffers stored by the loop: with 4 there, a MaxBuffers of 3 is dropped and
        // the field stays 0.
        if (ReadRegistryDword(kSettingsKey, u"MaxBuffers", &value) == 1 && value >= cfg->MinBuffers) {
            cfg->MaxBuffers = value;
            DiagTrace(nullptr, __LINE__, "@GetVorlogCfgData|MaxBuffers = %d", value);
        }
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
