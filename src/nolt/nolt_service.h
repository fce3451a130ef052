// NoltClientServiceDll: the shared-configuration library that vorlog looks
// for at run time. It is a component of its own; vorlog never links it and
// never includes this header. The header serves its own tests and any host
// that wants to call it directly.
//
// Every export uses the Windows API calling convention (stdcall on 32-bit
// Windows, the callee removes its arguments) and takes the number of 32-bit
// argument words noted beside it. Each returns a 32-bit result: NOLT_OK (0)
// or one of the error codes below.
//
// The two answered exports read a small settings file on every call (see
// docs/shared-config.md for its format and where it is looked for); the
// other sixteen do nothing and return NOLT_E_NOT_SUPPORTED.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define NOLT_API __stdcall
#else
#define NOLT_API
#endif

#if defined(_WIN32)
#define NOLT_EXPORT  // names and ordinals come from the .def file
#else
#define NOLT_EXPORT __attribute__((visibility("default")))
#endif

// Results.
#define NOLT_OK 0
#define NOLT_E_INVALID_ARG 1     // a required pointer argument is null
#define NOLT_E_NO_FILE 3         // the settings file cannot be located or opened
#define NOLT_E_MALFORMED 4       // the settings file breaks the format (any line of it)
#define NOLT_E_NOT_FOUND 5       // the file is sound but lacks the section or key
#define NOLT_E_NOT_SUPPORTED 50  // the export is not implemented by this library

// The environment variable that, when set and not empty, names the settings
// file in place of the default "NoltClientServiceDll.ini" beside the library.
#define NOLT_SETTINGS_FILE_ENV "NOLT_SETTINGS_FILE"
#define NOLT_SETTINGS_FILE_NAME "NoltClientServiceDll.ini"

// Where the feature flag of NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled lives.
#define NOLT_FEATURE_SECTION "Features"
#define NOLT_FEATURE_QXA_CONFIG_MANAGER_LD "QXAConfigManagerLd"

#ifdef __cplusplus
extern "C" {
#endif

// Words in brackets: 32-bit argument words on 32-bit Windows.
NOLT_EXPORT int NOLT_API NoltDll_Init(void);                                         // [0]
NOLT_EXPORT int NOLT_API NoltDll_IsCommonNoltLibraryFlowEnabled(int* flag);          // [1]
// Success: *flag receives the integer of "QXAConfigManagerLd" in [Features].
// On any error *flag is left as the caller set it.
NOLT_EXPORT int NOLT_API NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled(int* flag);  // [1]
NOLT_EXPORT int NOLT_API NoltDll_IsAnalyticsEnabled(const char* scope, int* enabled);  // [2]
NOLT_EXPORT int NOLT_API NoltDll_GetFeatureFlagBool(const char* category, const char* name, int* value);  // [3]
// Success: *value receives the integer of key `name` in section [`category`].
// On any error *value is left as the caller set it.
NOLT_EXPORT int NOLT_API NoltDll_GetBoolSetting(const char* category, const char* name, int* value);  // [3]
NOLT_EXPORT int NOLT_API NoltDll_GetBoolSettingAttribute(const char* category, const char* name,
                                                         const char* attribute, int* value);  // [4]
NOLT_EXPORT int NOLT_API NoltDll_GetIntSetting(const char* category, const char* name, int* value);  // [3]
NOLT_EXPORT int NOLT_API NoltDll_GetIntSettingAttribute(const char* category, const char* name,
                                                        const char* attribute, int* value);  // [4]
NOLT_EXPORT int NOLT_API NoltDll_GetStringSetting(const char* category, const char* name, char* buffer,
                                                  unsigned int* size);  // [4]
NOLT_EXPORT int NOLT_API NoltDll_GetStringSettingAttribute(const char* category, const char* name,
                                                           const char* attribute, char* buffer,
                                                           unsigned int* size);  // [5]
NOLT_EXPORT int NOLT_API NoltDll_GetJsonSetting(const char* category, const char* name, char* buffer,
                                                unsigned int* size);  // [4]
NOLT_EXPORT int NOLT_API NoltDll_GetJsonSettingAttribute(const char* category, const char* name,
                                                         const char* attribute, char* buffer,
                                                         unsigned int* size);  // [5]
NOLT_EXPORT int NOLT_API NoltDll_GetAnySettingByPath(const char* path, int* type, char* buffer,
                                                     unsigned int* size);  // [4]
NOLT_EXPORT int NOLT_API NoltDll_VerifyCertChainV2(const void* chain, unsigned int length);  // [2]
NOLT_EXPORT int NOLT_API NoltDll_AddHybridConfiguration(const char* name, const char* source, const void* data,
                                                        unsigned int size, unsigned int flags, void* context,
                                                        void** handle);  // [7]
NOLT_EXPORT int NOLT_API NoltDll_RemoveConfiguration(void* handle);  // [1]
NOLT_EXPORT int NOLT_API NoltDll_CloseHandle(void* handle);          // [1]

#ifdef __cplusplus
}
#endif
