// Client of the sibling shared-configuration library NoltClientServiceDll.dll,
// loaded at run time when it is installed. One process-wide instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vorlog/platform/types.h"

namespace vorlog {

inline constexpr const char* kNoltDllName = "NoltClientServiceDll.dll";
inline constexpr const char* kNoltRegistryKey = "Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll";
inline constexpr const char* kNoltRegistryValue = "X86";
inline constexpr int32_t kNoltMissingExport = 2;
inline constexpr int32_t kNoltMissingVerifyCertChain = -1;

class NoltClientServiceDllApi {
public:
    using Word = std::uintptr_t;  // one 32-bit argument word in the 32-bit build

    // The shared client, created on the first call that finds the library
    // complete; null when it cannot be loaded (a later call tries again).
    // dllDirectory is searched first when a client is created.
    static NoltClientServiceDllApi* GetInstance(const std::string& dllDirectory);
    // Unloads the library and destroys the client. Nothing in the library calls it.
    static void ReleaseInstance();

    virtual ~NoltClientServiceDllApi();
    NoltClientServiceDllApi(const NoltClientServiceDllApi&) = delete;
    NoltClientServiceDllApi& operator=(const NoltClientServiceDllApi&) = delete;

    // One forwarding operation per export: the export's result, or 2 (-1 for
    // VerifyCertChainV2) when it was not resolved.
    int32_t Init();
    int32_t IsCommonNoltLibraryFlowEnabled(Word a1);
    int32_t IsQXAConfigManagerLdFeatureFlagEnabled(int32_t* pFlag);
    int32_t IsAnalyticsEnabled(Word a1, Word a2);
    int32_t GetFeatureFlagBool(Word a1, Word a2, Word a3);
    int32_t GetBoolSetting(const char* category, const char* name, int32_t* pValue);
    int32_t GetBoolSettingAttribute(Word a1, Word a2, Word a3, Word a4);
    int32_t GetIntSetting(Word a1, Word a2, Word a3);
    int32_t GetIntSettingAttribute(Word a1, Word a2, Word a3, Word a4);
    int32_t GetStringSetting(Word a1, Word a2, Word a3, Word a4);
    int32_t GetStringSettingAttribute(Word a1, Word a2, Word a3, Word a4, Word a5);
    int32_t GetJsonSetting(Word a1, Word a2, Word a3, Word a4);
    int32_t GetJsonSettingAttribute(Word a1, Word a2, Word a3, Word a4, Word a5);
    int32_t GetAnySettingByPath(Word a1, Word a2, Word a3, Word a4);
    int32_t VerifyCertChainV2(Word a1, Word a2);
    int32_t AddHybridConfiguration(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6, Word a7);
    int32_t RemoveConfiguration(Word a1);
    int32_t CloseHandle(Word a1);

    // Test support: state back to library load (the client object is
    // destroyed, nothing is unloaded), and a hook run inside GetInstance under
    // the mutex, where a test can throw to simulate a failing creation.
    static void ResetForTesting();
    static void SetCreateHookForTesting(void (*hook)());

private:
    NoltClientServiceDllApi();
    bool Load();
    bool ResolveExports();
    static HMODULE LoadDllFromRegistry(const char* subKey);

    using Fn0 = int32_t(VL_WINAPI*)();
    using Fn1 = int32_t(VL_WINAPI*)(Word);
    using Fn2 = int32_t(VL_WINAPI*)(Word, Word);
    using Fn3 = int32_t(VL_WINAPI*)(Word, Word, Word);
    using Fn4 = int32_t(VL_WINAPI*)(Word, Word, Word, Word);
    using Fn5 = int32_t(VL_WINAPI*)(Word, Word, Word, Word, Word);
    using Fn7 = int32_t(VL_WINAPI*)(Word, Word, Word, Word, Word, Word, Word);
    using FlagFn = int32_t(VL_WINAPI*)(int32_t*);
    using BoolSettingFn = int32_t(VL_WINAPI*)(const char*, const char*, int32_t*);

    // In the order in which they are resolved.
    Fn0 m_pfnInit = nullptr;
    Fn1 m_pfnIsCommonNoltLibraryFlowEnabled = nullptr;
    FlagFn m_pfnIsQXAConfigManagerLdFeatureFlagEnabled = nullptr;
    Fn2 m_pfnIsAnalyticsEnabled = nullptr;
    Fn3 m_pfnGetFeatureFlagBool = nullptr;
    BoolSettingFn m_pfnGetBoolSetting = nullptr;
    Fn4 m_pfnGetBoolSettingAttribute = nullptr;
    Fn3 m_pfnGetIntSetting = nullptr;
    Fn4 m_pfnGetIntSettingAttribute = nullptr;
    Fn4 m_pfnGetStringSetting = nullptr;
    Fn5 m_pfnGetStringSettingAttribute = nullptr;
    Fn4 m_pfnGetJsonSetting = nullptr;
    Fn5 m_pfnGetJsonSettingAttribute = nullptr;
    Fn4 m_pfnGetAnySettingByPath = nullptr;
    Fn2 m_pfnVerifyCertChainV2 = nullptr;
    Fn7 m_pfnAddHybridConfiguration = nullptr;
    Fn1 m_pfnRemoveConfiguration = nullptr;
    Fn1 m_pfnCloseHandle = nullptr;

public:
    static std::atomic<NoltClientServiceDllApi*> _pInstance;
    static HMODULE _hNoltDll;
    static std::string _strDllDirectory;
    static std::mutex _mtxInstance;
};

}  // namespace vorlog
