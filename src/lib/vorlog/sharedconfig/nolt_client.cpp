/*
 * Loads the sibling library at run time, resolves its exports into function pointers and forwards
 * calls through them. GetInstance checks an atomic pointer without locking, then creates the
 * client under the mutex. The constructor runs Load, which tries up to three places and keeps the
 * module only if ResolveExports finds every export. The static module handle, not the object,
 * tells GetInstance whether that worked. ReleaseInstance undoes both under the same mutex, and
 * pointers handed out earlier are dead afterwards.
 */
#include "vorlog/sharedconfig/nolt_client.h"

#include <cstring>
#include <memory>

#include "vorlog/platform/platform.h"

namespace vorlog {

std::atomic<NoltClientServiceDllApi*> NoltClientServiceDllApi::_pInstance{nullptr};
HMODULE NoltClientServiceDllApi::_hNoltDll = nullptr;
std::string NoltClientServiceDllApi::_strDllDirectory;
std::mutex NoltClientServiceDllApi::_mtxInstance;

namespace {

void (*g_pfnCreateHookForTesting)() = nullptr;

// Counts bytes with the terminator, so the longest usable path is MAX_PATH - 1 = 259 bytes.
constexpr DWORD kRegistryPathBytes = MAX_PATH;

// Reads "X86" under one hive into a zeroed buffer; true when a REG_SZ value
// with its terminator fits the buffer.
bool QueryLibraryPath(HKEY hive, const char* subKey, char (&path)[kRegistryPathBytes]) {
    // The registry may hold a string without its terminator; the zero fill supplies one when the
    // value is shorter than the buffer. It also wipes what a failed query of the other hive left
    // behind.
    std::memset(path, 0, sizeof path);
    HKEY hKey = nullptr;
    // KEY_WOW64_32KEY picks the 32-bit registry view, so the lookup does not depend on the bitness
    // of the process.
    if (os::RegOpenKeyExA(hive, subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hKey) != static_cast<LONG>(ERROR_SUCCESS))
        return false;
    DWORD type = REG_NONE;
    DWORD cb = sizeof path;
    LONG rc = os::RegQueryValueExA(hKey, kNoltRegistryValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &cb);
    os::RegCloseKey(hKey);
    if (rc != static_cast<LONG>(ERROR_SUCCESS) || type != REG_SZ) return false;
    // A value that fills the buffer without a terminator is not a path we can use.
    return std::memchr(path, '\0', sizeof path) != nullptr;
}

// The compiler cannot check Fn against the real export, so its parameters and calling convention
// must match exactly. A missing export comes back as null, which ResolveExports tests for.
template <typename Fn>
Fn Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(os::GetProcAddress(module, name));
}

}  // namespace

// dllDirectory matters only to the call that creates the client; once one exists, the argument is
// ignored.
NoltClientServiceDllApi* NoltClientServiceDllApi::GetInstance(const std::string& dllDirectory) {
    NoltClientServiceDllApi* instance = _pInstance.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;

    std::lock_guard<std::mutex> lock(_mtxInstance);
    // Another thread may have created the client while this one waited for the lock; without this
    // second look both would load the library.
    instance = _pInstance.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;

    // If the hook throws, nothing has been stored yet and the guard releases the mutex, so the
    // next call starts afresh.
    if (g_pfnCreateHookForTesting != nullptr) g_pfnCreateHookForTesting();
    // Load takes no arguments and reads the directory from this static, so it must be set before
    // the constructor runs.
    _strDllDirectory = dllDirectory;
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<NoltClientServiceDllApi> created(new NoltClientServiceDllApi());
    // A constructor has no result, so a null handle reports the failed load. Null is then stored
    // and returned, and the next call tries again.
    if (_hNoltDll == nullptr) created.reset();
    instance = created.release();
    _pInstance.store(instance, std::memory_order_release);
    return instance;
}

// The mutex covers creation and release but not the forwarding calls, so no thread may be inside
// one, or make one through an old pointer, once this starts.
void NoltClientServiceDllApi::ReleaseInstance() {
    std::lock_guard<std::mutex> lock(_mtxInstance);
    if (_hNoltDll != nullptr) {
        os::FreeLibrary(_hNoltDll);
        _hNoltDll = nullptr;
    }
    _strDllDirectory.clear();
    NoltClientServiceDllApi* instance = _pInstance.exchange(nullptr, std::memory_order_acq_rel);
    // Without a client this deletes null, which does nothing, so a repeated release has no effect.
    delete instance;
}

// Takes no lock, so no other thread may be using the client or creating one.
void NoltClientServiceDllApi::ResetForTesting() {
    delete _pInstance.exchange(nullptr, std::memory_order_acq_rel);
    _hNoltDll = nullptr;
    _strDllDirectory.clear();
    // clear() keeps the capacity; this asks for the heap block to be given back as well.
    _strDllDirectory.shrink_to_fit();
    g_pfnCreateHookForTesting = nullptr;
}

void NoltClientServiceDllApi::SetCreateHookForTesting(void (*hook)()) { g_pfnCreateHookForTesting = hook; }

NoltClientServiceDllApi::NoltClientServiceDllApi() { Load(); }

NoltClientServiceDllApi::~NoltClientServiceDllApi() = default;

// The first place that yields a module settles the search: if that module lacks an export, Load
// fails without trying the later places.
bool NoltClientServiceDllApi::Load() {
    HMODULE module = nullptr;
    if (!_strDllDirectory.empty()) {
        std::string path = _strDllDirectory;
        char last = path.back();
        // A separator is added only where missing: "C:\App" gets one, "C:\App\" does not. back()
        // needs a non-empty string, which the enclosing check ensures.
        if (last != '\\' && last != '/') path += os::PathSeparatorChar();
        path += kNoltDllName;
        module = os::LoadLibraryA(path.c_str());
    }
    if (module == nullptr) {
        // Only the application's directory and the system directories: a
        // library planted in the current directory or on PATH must not load.
        module = os::LoadLibraryExA(kNoltDllName, nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (module == nullptr) module = LoadDllFromRegistry(kNoltRegistryKey);
    if (module == nullptr) return false;

    // Stored before resolving because ResolveExports takes the module from this static.
    _hNoltDll = module;
    if (!ResolveExports()) {
        // Balances the load above. Pointers already resolved now dangle, but GetInstance discards
        // the object when it sees the null handle.
        os::FreeLibrary(_hNoltDll);
        _hNoltDll = nullptr;
        return false;
    }
    return true;
}

// All exports are required, including those the settings load does not use; one missing name makes
// the library count as not loadable.
bool NoltClientServiceDllApi::ResolveExports() {
    HMODULE m = _hNoltDll;
    m_pfnInit = Resolve<Fn0>(m, "NoltDll_Init");
    m_pfnIsCommonNoltLibraryFlowEnabled = Resolve<Fn1>(m, "NoltDll_IsCommonNoltLibraryFlowEnabled");
    m_pfnIsQXAConfigManagerLdFeatureFlagEnabled = Resolve<FlagFn>(m, "NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled");
    m_pfnIsAnalyticsEnabled = Resolve<Fn2>(m, "NoltDll_IsAnalyticsEnabled");
    m_pfnGetFeatureFlagBool = Resolve<Fn3>(m, "NoltDll_GetFeatureFlagBool");
    m_pfnGetBoolSetting = Resolve<BoolSettingFn>(m, "NoltDll_GetBoolSetting");
    m_pfnGetBoolSettingAttribute = Resolve<Fn4>(m, "NoltDll_GetBoolSettingAttribute");
    m_pfnGetIntSetting = Resolve<Fn3>(m, "NoltDll_GetIntSetting");
    m_pfnGetIntSettingAttribute = Resolve<Fn4>(m, "NoltDll_GetIntSettingAttribute");
    m_pfnGetStringSetting = Resolve<Fn4>(m, "NoltDll_GetStringSetting");
    m_pfnGetStringSettingAttribute = Resolve<Fn5>(m, "NoltDll_GetStringSettingAttribute");
    m_pfnGetJsonSetting = Resolve<Fn4>(m, "NoltDll_GetJsonSetting");
    m_pfnGetJsonSettingAttribute = Resolve<Fn5>(m, "NoltDll_GetJsonSettingAttribute");
    m_pfnGetAnySettingByPath = Resolve<Fn4>(m, "NoltDll_GetAnySettingByPath");
    m_pfnVerifyCertChainV2 = Resolve<Fn2>(m, "NoltDll_VerifyCertChainV2");
    m_pfnAddHybridConfiguration = Resolve<Fn7>(m, "NoltDll_AddHybridConfiguration");
    m_pfnRemoveConfiguration = Resolve<Fn1>(m, "NoltDll_RemoveConfiguration");
    m_pfnCloseHandle = Resolve<Fn1>(m, "NoltDll_CloseHandle");

    // The pointers differ in type, so they are viewed as const void* for one common null test. A
    // new export needs its member, its Resolve line and an entry here; without the entry its
    // absence would not fail the load.
    const void* all[] = {
        reinterpret_cast<const void*>(m_pfnInit),
        reinterpret_cast<const void*>(m_pfnIsCommonNoltLibraryFlowEnabled),
        reinterpret_cast<const void*>(m_pfnIsQXAConfigManagerLdFeatureFlagEnabled),
        reinterpret_cast<const void*>(m_pfnIsAnalyticsEnabled),
        reinterpret_cast<const void*>(m_pfnGetFeatureFlagBool),
        reinterpret_cast<const void*>(m_pfnGetBoolSetting),
        reinterpret_cast<const void*>(m_pfnGetBoolSettingAttribute),
        reinterpret_cast<const void*>(m_pfnGetIntSetting),
        reinterpret_cast<const void*>(m_pfnGetIntSettingAttribute),
        reinterpret_cast<const void*>(m_pfnGetStringSetting),
        reinterpret_cast<const void*>(m_pfnGetStringSettingAttribute),
        reinterpret_cast<const void*>(m_pfnGetJsonSetting),
        reinterpret_cast<const void*>(m_pfnGetJsonSettingAttribute),
        reinterpret_cast<const void*>(m_pfnGetAnySettingByPath),
        reinterpret_cast<const void*>(m_pfnVerifyCertChainV2),
        reinterpret_cast<const void*>(m_pfnAddHybridConfiguration),
        reinterpret_cast<const void*>(m_pfnRemoveConfiguration),
        reinterpret_cast<const void*>(m_pfnCloseHandle),
    };
    for (const void* p : all) {
        if (p == nullptr) return false;
    }
    return true;
}

HMODULE NoltClientServiceDllApi::LoadDllFromRegistry(const char* subKey) {
    char path[kRegistryPathBytes];
    // The user hive is asked only when the machine hive has no usable REG_SZ.
    if (!QueryLibraryPath(HKEY_LOCAL_MACHINE, subKey, path) && !QueryLibraryPath(HKEY_CURRENT_USER, subKey, path))
        return nullptr;
    // An empty string in the machine hive counts as found, so it ends the lookup here without
    // consulting the user hive.
    if (path[0] == '\0') return nullptr;
    // Only a full path: a relative one would be resolved against the current directory.
    if (os::PathIsRelativeA(path)) return nullptr;
    return os::LoadLibraryA(path);
}

// GetInstance hands out only clients with all exports resolved, so the null branches here and
// below would matter only if that rule were relaxed. The calls run without the mutex.
int32_t NoltClientServiceDllApi::Init() { return m_pfnInit ? m_pfnInit() : kNoltMissingExport; }
int32_t NoltClientServiceDllApi::IsCommonNoltLibraryFlowEnabled(Word a1) {
    return m_pfnIsCommonNoltLibraryFlowEnabled ? m_pfnIsCommonNoltLibraryFlowEnabled(a1) : kNoltMissingExport;
}
// The fallback leaves *pFlag untouched, so callers should initialise it and test the result first.
int32_t NoltClientServiceDllApi::IsQXAConfigManagerLdFeatureFlagEnabled(int32_t* pFlag) {
    return m_pfnIsQXAConfigManagerLdFeatureFlagEnabled ? m_pfnIsQXAConfigManagerLdFeatureFlagEnabled(pFlag)
                                                      : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::IsAnalyticsEnabled(Word a1, Word a2) {
    return m_pfnIsAnalyticsEnabled ? m_pfnIsAnalyticsEnabled(a1, a2) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetFeatureFlagBool(Word a1, Word a2, Word a3) {
    return m_pfnGetFeatureFlagBool ? m_pfnGetFeatureFlagBool(a1, a2, a3) : kNoltMissingExport;
}
// As with the flag above, *pValue is not written when the export is missing.
int32_t NoltClientServiceDllApi::GetBoolSetting(const char* category, const char* name, int32_t* pValue) {
    return m_pfnGetBoolSetting ? m_pfnGetBoolSetting(category, name, pValue) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetBoolSettingAttribute(Word a1, Word a2, Word a3, Word a4) {
    return m_pfnGetBoolSettingAttribute ? m_pfnGetBoolSettingAttribute(a1, a2, a3, a4) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetIntSetting(Word a1, Word a2, Word a3) {
    return m_pfnGetIntSetting ? m_pfnGetIntSetting(a1, a2, a3) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetIntSettingAttribute(Word a1, Word a2, Word a3, Word a4) {
    return m_pfnGetIntSettingAttribute ? m_pfnGetIntSettingAttribute(a1, a2, a3, a4) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetStringSetting(Word a1, Word a2, Word a3, Word a4) {
    return m_pfnGetStringSetting ? m_pfnGetStringSetting(a1, a2, a3, a4) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetStringSettingAttribute(Word a1, Word a2, Word a3, Word a4, Word a5) {
    return m_pfnGetStringSettingAttribute ? m_pfnGetStringSettingAttribute(a1, a2, a3, a4, a5) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetJsonSetting(Word a1, Word a2, Word a3, Word a4) {
    return m_pfnGetJsonSetting ? m_pfnGetJsonSetting(a1, a2, a3, a4) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetJsonSettingAttribute(Word a1, Word a2, Word a3, Word a4, Word a5) {
    return m_pfnGetJsonSettingAttribute ? m_pfnGetJsonSettingAttribute(a1, a2, a3, a4, a5) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::GetAnySettingByPath(Word a1, Word a2, Word a3, Word a4) {
    return m_pfnGetAnySettingByPath ? m_pfnGetAnySettingByPath(a1, a2, a3, a4) : kNoltMissingExport;
}
// The fallback differs from its neighbours', so a test against kNoltMissingExport does not catch
// it.
int32_t NoltClientServiceDllApi::VerifyCertChainV2(Word a1, Word a2) {
    return m_pfnVerifyCertChainV2 ? m_pfnVerifyCertChainV2(a1, a2) : kNoltMissingVerifyCertChain;
}
int32_t NoltClientServiceDllApi::AddHybridConfiguration(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6,
                                                        Word a7) {
    return m_pfnAddHybridConfiguration ? m_pfnAddHybridConfiguration(a1, a2, a3, a4, a5, a6, a7) : kNoltMissingExport;
}
int32_t NoltClientServiceDllApi::RemoveConfiguration(Word a1) {
    return m_pfnRemoveConfiguration ? m_pfnRemoveConfiguration(a1) : kNoltMissingExport;
}
// Inside this class an unqualified CloseHandle means this forwarder, not the Windows function of
// that name.
int32_t NoltClientServiceDllApi::CloseHandle(Word a1) {
    return m_pfnCloseHandle ? m_pfnCloseHandle(a1) : kNoltMissingExport;
}

}  // namespace vorlog
