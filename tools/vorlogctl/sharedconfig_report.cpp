#include "sharedconfig_report.h"

#include <cstdlib>
#include <cstring>

#include "tool_platform.h"
#include "vorlog/platform/platform.h"
#include "vorlog/sharedconfig/nolt_client.h"

namespace vorlogctl {
namespace {

using namespace vorlog;

// Results of the shared-configuration library that concern its settings file.
constexpr std::int32_t kNoltNoFile = 3;
constexpr std::int32_t kNoltMalformed = 4;
constexpr std::int32_t kNoltNotFound = 5;

// The settings file the library reads: NOLT_SETTINGS_FILE when set and not
// empty, otherwise NoltClientServiceDll.ini beside the library.
std::string SettingsFilePath(const std::string& libraryPath) {
    if (const char* env = std::getenv("NOLT_SETTINGS_FILE"); env != nullptr && *env != '\0') return env;
    if (libraryPath.empty()) return "NoltClientServiceDll.ini beside the library";
    const std::size_t sep = libraryPath.find_last_of("/\\");
    return libraryPath.substr(0, sep == std::string::npos ? 0 : sep + 1) + "NoltClientServiceDll.ini";
}

// Why a value could not be read, in the reader's words.
std::string ReadFailure(std::int32_t result, const std::string& value, const std::string& file) {
    switch (result) {
        case kNoltNoFile: return "no settings file at " + file;
        case kNoltMalformed: return "the settings file " + file + " is malformed";
        case kNoltNotFound: return value + " is not in the settings file " + file;
        default: return value + " cannot be read (result " + std::to_string(result) + ")";
    }
}


// "X86" under one hive, with the library's rules; the outcome for the reader.
enum class X86 { kAbsent, kTaken };
// kAbsent tells the caller to try the next hive, kTaken that the search stays with this value,
// even an empty one. *pPath is written only for kTaken, and each outcome adds exactly one step to
// pSteps.
X86 ReadX86(HKEY hive, const char* hiveName, std::string* pPath, std::vector<std::string>* pSteps) {
    const std::string label = std::string(hiveName) + "\\" + kNoltRegistryKey + " \"" + kNoltRegistryValue + "\"";
    HKEY key = nullptr;
    // KEY_WOW64_32KEY selects the 32-bit view of the registry, so a 64-bit tool looks at the same
    // key as a 32-bit one.
    if (os::RegOpenKeyExA(hive, kNoltRegistryKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        pSteps->push_back(label + ": no such key");
        return X86::kAbsent;
    }
    char path[MAX_PATH] = {};
    DWORD type = REG_NONE;
    DWORD cb = sizeof path;
    const LONG rc = os::RegQueryValueExA(key, kNoltRegistryValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &cb);
    os::RegCloseKey(key);
    if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
        pSteps->push_back(label + ": longer than " + std::to_string(MAX_PATH) + " bytes, passed over");
        return X86::kAbsent;
    }
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        pSteps->push_back(label + ": absent");
        return X86::kAbsent;
    }
    if (type != REG_SZ) {
        pSteps->push_back(label + ": not REG_SZ, passed over");
        return X86::kAbsent;
    }
    // A registry string may be stored without a terminator. The zeroed buffer ends a shorter one,
    // so only a value filling every byte can lack it, and copying that into *pPath would read past
    // the array.
    if (std::memchr(path, '\0', sizeof path) == nullptr) {
        pSteps->push_back(label + ": fills " + std::to_string(MAX_PATH) + " bytes without a terminator, passed over");
        return X86::kAbsent;
    }
    *pPath = path;
    pSteps->push_back(label + " = \"" + *pPath + "\"");
    return X86::kTaken;
}

void Search(SharedConfigDecision* d) {
    HMODULE module = os::LoadLibraryExA(kNoltDllName, nullptr,
                                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
        d->found = true;
        d->path = ModuleFilePath(module);
        d->how = "by its bare name (the application's directory, then the system directory)";
        d->searched.push_back(std::string(kNoltDllName) + " by its bare name: found at " + d->path);
        os::FreeLibrary(module);
        return;
    }
    const DWORD error = os::GetLastError();
    const std::string refusal = LoadRefusal();
    d->searched.push_back(std::string(kNoltDllName) + " by its bare name (the application's directory, then the " +
                          "system directory): " +
                          (refusal.empty() ? "not found (error " + std::to_string(error) + ")"
                                           : "not loaded, " + refusal));
    std::string path;
    const char* hive = "HKLM";
    if (ReadX86(HKEY_LOCAL_MACHINE, "HKLM", &path, &d->searched) == X86::kAbsent) {
        hive = "HKCU";
        if (ReadX86(HKEY_CURRENT_USER, "HKCU", &path, &d->searched) == X86::kAbsent) return;
    }
    if (path.empty()) {
        d->searched.push_back(std::string("the value under ") + hive + " is empty: the search ends without a library");
        return;
    }
    if (os::PathIsRelativeA(path.c_str())) {
        d->searched.push_back("\"" + path + "\" is not a full path: not loaded");
        return;
    }
    module = os::LoadLibraryA(path.c_str());
    if (module == nullptr) {
        const DWORD loadError = os::GetLastError();
        const std::string why = LoadRefusal();
        d->searched.push_back("\"" + path + "\" " +
                              (why.empty() ? "cannot be loaded (error " + std::to_string(loadError) + ")"
                                           : "not loaded, " + why));
        return;
    }
    os::FreeLibrary(module);
    d->found = true;
    d->path = path;
    d->how = std::string("by the registry value ") + kNoltRegistryValue + " under " + hive;
}

}  // namespace

SharedConfigDecision EvaluateSharedConfig() {
    SharedConfigDecision d;
    Search(&d);
    // The decision itself is the library's own client, as the loader calls it.
    NoltClientServiceDllApi* api = NoltClientServiceDllApi::GetInstance(std::string());
    d.loaded = api != nullptr;
    if (!d.found && !d.loaded) {
        d.summary = std::string(kNoltDllName) + " not found: the registry decides";
        return d;
    }
    if (!d.loaded) {
        d.summary = std::string(kNoltDllName) + " found at " + d.path +
                    " but it lacks an export or cannot be loaded: the registry decides";
        return d;
    }
    d.flagQueried = true;
    d.flagResult = api->IsQXAConfigManagerLdFeatureFlagEnabled(&d.flag);
    const std::string at = std::string(kNoltDllName) + " at " + (d.path.empty() ? "(unknown path)" : d.path);
    const std::string file = SettingsFilePath(d.path);
    if (d.flagResult != 0) {
        d.summary = at + ": " + ReadFailure(d.flagResult, "the feature flag Features/QXAConfigManagerLd", file) +
                    ": the registry decides";
        return d;
    }
    if (d.flag == 0) {
        d.summary = at + ": feature flag off: the registry decides";
        return d;
    }
    d.settingQueried = true;
    d.settingResult = api->GetBoolSetting("Analytics", "vorwakeTracing", &d.setting);
    if (d.settingResult != 0) {
        d.summary = at + ": feature flag on, but " + ReadFailure(d.settingResult, "Analytics/vorwakeTracing", file) +
                    ": the registry decides";
        return d;
    }
    d.decides = true;
    d.enableTracing = d.setting != 0 ? 1 : 0;
    d.summary = at + ": feature flag on, Analytics/vorwakeTracing = " + std::to_string(d.setting) +
                ": it decides, EnableTracing " + std::to_string(d.enableTracing) + ", and the registry is not read";
    return d;
}

}  // namespace vorlogctl
