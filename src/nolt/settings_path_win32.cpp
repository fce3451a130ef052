#include <windows.h>

#include <fstream>
#include <string>

#include "nolt_service.h"
#include "settings_file.h"

namespace nolt {

std::string SettingsFilePath() {
    // The environment block rather than the CRT's copy, so that a host's
    // SetEnvironmentVariableA takes effect.
    std::string env(MAX_PATH, '\0');
    DWORD n = GetEnvironmentVariableA(NOLT_SETTINGS_FILE_ENV, env.data(), static_cast<DWORD>(env.size()));
    if (n >= env.size()) {  // too small: n is the size needed, terminator included
        env.assign(n, '\0');
        n = GetEnvironmentVariableA(NOLT_SETTINGS_FILE_ENV, env.data(), static_cast<DWORD>(env.size()));
        if (n >= env.size()) n = 0;  // changed between the calls; treat as unset
    }
    if (n > 0) {
        env.resize(n);
        return env;
    }

    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&SettingsFilePath), &self)) {
        return {};
    }
    char module[MAX_PATH];
    const DWORD len = GetModuleFileNameA(self, module, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return {};  // a cut path would name the wrong file
    std::string path(module, len);
    const auto sep = path.find_last_of("\\/");
    path.erase(sep == std::string::npos ? 0 : sep + 1);
    return path + NOLT_SETTINGS_FILE_NAME;
}

int ReadSettingsFileAt(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return NOLT_E_NO_FILE;

    // One byte more than allowed tells an oversized file from one that fits.
    std::string buf(kMaxSettingsFileBytes + 1, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return NOLT_E_NO_FILE;
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxSettingsFileBytes) return NOLT_E_MALFORMED;
    buf.resize(got);
    *text = std::move(buf);
    return NOLT_OK;
}

}  // namespace nolt
