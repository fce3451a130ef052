// The exports of NoltClientServiceDll. Only the feature flag and the boolean
// setting are answered; they re-read the settings file on every call, so the
// library keeps no state and any thread may call it.
#include "nolt_service.h"

#include <string>

#include "settings_file.h"

namespace {

// Both answered exports end here. Arguments are checked before the file is read, so a null pointer
// gives NOLT_E_INVALID_ARG even when there is no settings file.
int ReadInt(const char* section, const char* key, int* value) {
    if (section == nullptr || key == nullptr || value == nullptr) return NOLT_E_INVALID_ARG;
    std::string text;
    // The reader's code is passed on unchanged, so the caller can tell an absent file from one
    // that is too large.
    if (const int rc = nolt::ReadSettingsFile(&text); rc != NOLT_OK) return rc;
    return nolt::LookupInt(text, section, key, value);
}

}  // namespace

extern "C" {

// A null flag is caught in ReadInt. The integer is handed over as written in the file, not reduced
// to 0 or 1: a value of 2 gives 2.
int NOLT_API NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled(int* flag) {
    return ReadInt(NOLT_FEATURE_SECTION, NOLT_FEATURE_QXA_CONFIG_MANAGER_LD, flag);
}

// The category is the section name and must match it exactly, case included. Here too the integer
// is not reduced to 0 or 1.
int NOLT_API NoltDll_GetBoolSetting(const char* category, const char* name, int* value) {
    return ReadInt(category, name, value);
}

// Not implemented: the callers of this library need none of them.
int NOLT_API NoltDll_Init(void) { return NOLT_E_NOT_SUPPORTED; }
// Like the other unsupported exports, it leaves its output arguments untouched, so a caller has to
// look at the result before using them.
int NOLT_API NoltDll_IsCommonNoltLibraryFlowEnabled(int*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_IsAnalyticsEnabled(const char*, int*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_GetFeatureFlagBool(const char*, const char*, int*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_GetBoolSettingAttribute(const char*, const char*, const char*, int*) {
    return NOLT_E_NOT_SUPPORTED;
}
int NOLT_API NoltDll_GetIntSetting(const char*, const char*, int*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_GetIntSettingAttribute(const char*, const char*, const char*, int*) {
    return NOLT_E_NOT_SUPPORTED;
}
// Neither buffer nor size is written, so asking for the needed size first yields nothing.
int NOLT_API NoltDll_GetStringSetting(const char*, const char*, char*, unsigned int*) {
    return NOLT_E_NOT_SUPPORTED;
}
int NOLT_API NoltDll_GetStringSettingAttribute(const char*, const char*, const char*, char*, unsigned int*) {
    return NOLT_E_NOT_SUPPORTED;
}
int NOLT_API NoltDll_GetJsonSetting(const char*, const char*, char*, unsigned int*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_GetJsonSettingAttribute(const char*, const char*, const char*, char*, unsigned int*) {
    return NOLT_E_NOT_SUPPORTED;
}
int NOLT_API NoltDll_GetAnySettingByPath(const char*, int*, char*, unsigned int*) { return NOLT_E_NOT_SUPPORTED; }
// The chain is not examined; the nonzero result is no verdict on it.
int NOLT_API NoltDll_VerifyCertChainV2(const void*, unsigned int) { return NOLT_E_NOT_SUPPORTED; }
// No handle is stored, so there is nothing to pass to NoltDll_RemoveConfiguration or
// NoltDll_CloseHandle afterwards.
int NOLT_API NoltDll_AddHybridConfiguration(const char*, const char*, const void*, unsigned int, unsigned int, void*,
                                            void**) {
    return NOLT_E_NOT_SUPPORTED;
}
int NOLT_API NoltDll_RemoveConfiguration(void*) { return NOLT_E_NOT_SUPPORTED; }
int NOLT_API NoltDll_CloseHandle(void*) { return NOLT_E_NOT_SUPPORTED; }

}  // extern "C"
