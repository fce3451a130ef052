/*
 * Wraps the registry and module calls behind standard string types. ValueNames and SubkeyNames
 * differ only in the enumeration call they hand to List, which opens the key, walks the indexes
 * and closes it again. Key names go in through Wide and results come back through Utf8.
 */
#include "win32_native.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vorlogctl::win32 {
namespace {

std::wstring Wide(const std::string& s) {
    std::wstring out;
    // The length -1 makes the count include the terminator, which the last resize drops: "ab"
    // gives 3, then 2.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return out;
    out.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::string Utf8(const wchar_t* s, DWORD len) {
    std::string out;
    // With an explicit length no terminator is counted. An empty name makes the call return 0 and
    // so stays empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

template <typename Enum>
std::vector<std::string> List(bool machine, const std::string& key, Enum enumerate) {
    std::vector<std::string> names;
    HKEY h = nullptr;
    if (RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, Wide(key).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &h) != ERROR_SUCCESS)
        return names;
    wchar_t name[16384];  // the longest value name the registry allows, and more than any key name
    for (DWORD i = 0;; ++i) {
        // The call overwrites len with the length of the name, so the full capacity, in
        // characters, is set again for each index.
        DWORD len = sizeof name / sizeof name[0];
        const LONG rc = enumerate(h, i, name, &len);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        names.push_back(Utf8(name, len));
    }
    RegCloseKey(h);
    return names;
}

}  // namespace

std::vector<std::string> ValueNames(bool machine, const std::string& key) {
    return List(machine, key, [](HKEY h, DWORD i, wchar_t* name, DWORD* len) {
        return RegEnumValueW(h, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

std::vector<std::string> SubkeyNames(bool machine, const std::string& key) {
    return List(machine, key, [](HKEY h, DWORD i, wchar_t* name, DWORD* len) {
        return RegEnumKeyExW(h, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

std::string ModuleFileName(void* module) {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), path, MAX_PATH);
    // A path that was cut off returns the full size passed in, so it counts as unknown.
    return n == 0 || n >= MAX_PATH ? std::string() : std::string(path, n);
}

}  // namespace vorlogctl::win32
