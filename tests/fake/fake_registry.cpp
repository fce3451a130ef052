// The in-memory registry of both hives.
#include <cstring>

#include "fake_internal.h"

namespace vorlog::fake {

using namespace detail;

namespace {

// Keeps an in-memory registry behind the Windows registry calls, so that tests can fill keys and
// values and then watch the library read them. The control functions and the os:: calls share the
// state returned by S(), which is touched only under Lock(). Paths are built by Join from a hive
// name and a sub key, and maps are indexed by their lower-case form while the given spelling is
// kept beside it. An opened handle leads through openKeys to a key name, and from there QueryValue
// finds the value and converts it for the wide or narrow caller.
const char* HiveName(HKEY hive) {
    if (hive == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (hive == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    // KeyPathLocked and RegCloseKey rely on null to tell an opened handle from a predefined hive.
    return nullptr;
}

// Strips separators at both ends of sub, so "\Software\Demo\" under "HKEY_CURRENT_USER" gives
// "HKEY_CURRENT_USER\Software\Demo". An empty sub returns base itself, without a trailing
// separator.
std::string Join(std::string_view base, std::string_view sub) {
    std::string p(base);
    std::size_t start = 0;
    while (start < sub.size() && sub[start] == '\\') ++start;
    sub.remove_prefix(start);
    while (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
    if (!sub.empty()) p += "\\" + std::string(sub);
    return p;
}

// Creates the key and every key above it.
RegKey& KeyLocked(HKEY hive, std::string_view key) {
    // The hive must be one that HiveName knows, and the caller must already hold the lock.
    std::string path = Join(HiveName(hive), key);
    RegKey* last = nullptr;
    // The loop runs one step past the last character so that the end of the path closes the final
    // component. "HKEY_CURRENT_USER\A\B" thus creates three keys, the hive included.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '\\') continue;
        std::string prefix = path.substr(0, i);
        RegKey& k = S().regKeys[Lower(prefix)];
        // Only a new entry takes this spelling; creating the key again in another case leaves the
        // first one.
        if (k.path.empty()) k.path = prefix;
        last = &k;
    }
    return *last;
}

}  // namespace

void detail::ResetRegistryLocked() {}

void CreateRegKey(HKEY hive, std::string_view key) {
    std::lock_guard<std::mutex> lock(Lock());
    KeyLocked(hive, key);
}

// Takes no lock itself, because SetRegValue does and a std::mutex must not be locked twice by one
// thread.
void SetRegDword(HKEY hive, std::string_view key, std::string_view name, DWORD value) {
    std::vector<BYTE> data(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    SetRegValue(hive, key, name, REG_DWORD, std::move(data));
}

void SetRegString(HKEY hive, std::string_view key, std::string_view name, std::string_view value, DWORD type) {
    std::lock_guard<std::mutex> lock(Lock());
    RegValue v;
    v.name = std::string(name);
    v.type = type;
    // The text is kept unconverted, since QueryValue picks the encoding per call. Setting a name
    // again, in whatever case, replaces the whole value.
    v.isText = true;
    v.text = std::string(value);
    KeyLocked(hive, key).values[Lower(name)] = std::move(v);
}

void SetRegValue(HKEY hive, std::string_view key, std::string_view name, DWORD type, std::vector<BYTE> data) {
    std::lock_guard<std::mutex> lock(Lock());
    RegValue v;
    v.name = std::string(name);
    v.type = type;
    v.data = std::move(data);
    KeyLocked(hive, key).values[Lower(name)] = std::move(v);
}

// A missing key or value is silently accepted.
void DeleteRegValue(HKEY hive, std::string_view key, std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().regKeys.find(Lower(Join(HiveName(hive), key)));
    if (it != S().regKeys.end()) it->second.values.erase(Lower(name));
}

// Removes the key with its whole subtree. The added separator in the prefix test keeps siblings:
// deleting "A\B" takes "A\B\C" but not "A\BC". Handles already open stay in openKeys.
void DeleteRegKey(HKEY hive, std::string_view key) {
    std::lock_guard<std::mutex> lock(Lock());
    std::string k = Lower(Join(HiveName(hive), key));
    for (auto it = S().regKeys.begin(); it != S().regKeys.end();) {
        if (it->first == k || it->first.rfind(k + "\\", 0) == 0) {
            it = S().regKeys.erase(it);
        } else {
            ++it;
        }
    }
}

// Counts handles from OpenKey that RegCloseKey has not yet removed; predefined hives never count.
std::size_t OpenRegKeyCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().openKeys.size();
}

std::vector<RegOpen> RegOpens() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().regOpens;
}

}  // namespace vorlog::fake

namespace vorlog::os {

using namespace vorlog::fake;
using namespace vorlog::fake::detail;

namespace {

// The full path (as given) of an open key or a predefined hive; empty when invalid.
std::string KeyPathLocked(HKEY hKey) {
    if (const char* hive = HiveName(hKey)) return hive;
    auto it = S().openKeys.find(reinterpret_cast<std::uintptr_t>(hKey));
    if (it == S().openKeys.end()) return std::string();
    auto key = S().regKeys.find(it->second);
    // When the key was deleted while open, the stored lower-case name is returned instead of an
    // empty string. The handle then still counts as valid and the query ends in
    // ERROR_FILE_NOT_FOUND.
    return key == S().regKeys.end() ? it->second : key->second.path;
}

// Resolves the parent path under a first lock, for the log, and releases it before Enter, because
// a hook may call control functions that lock again. The key lookup comes after Enter and so sees
// what a hook changed.
LONG OpenKey(const char* op, bool wide, HKEY hKey, const std::string& subKey, bool subKeyNull, DWORD ulOptions,
             REGSAM samDesired, HKEY* phkResult) {
    std::string base;
    {
        std::lock_guard<std::mutex> lock(Lock());
        base = KeyPathLocked(hKey);
    }
    Entered e = Enter(op, {base.empty() ? HandleText(hKey) : base, subKeyNull ? "NULL" : "\"" + subKey + "\"",
                           Dec(ulOptions), Hex(samDesired)});
    std::lock_guard<std::mutex> lock(Lock());
    // An injected fault wins over the argument checks and also sets the last error; the other
    // failures below only return their code.
    if (e.fault) {
        SetError(*e.fault);
        return static_cast<LONG>(*e.fault);
    }
    if (phkResult == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (base.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    std::string path = Join(base, subKey);
    // Recorded before the lookup, so RegOpens also shows attempts on absent keys, but not faulted
    // calls or invalid handles.
    S().regOpens.push_back({path, samDesired, wide});
    auto it = S().regKeys.find(Lower(path));
    if (it == S().regKeys.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    std::uintptr_t h = S().nextHandle;
    S().nextHandle += 4;
    // Each open gets its own handle, even for the same key. Storing the name rather than an
    // iterator keeps the entry usable after the key is deleted.
    S().openKeys[h] = it->first;
    *phkResult = reinterpret_cast<HKEY>(h);
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG QueryValue(const char* op, bool wide, HKEY hKey, const std::string& valueName, bool nameNull, DWORD* lpReserved,
                DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    std::string keyPath;
    {
        std::lock_guard<std::mutex> lock(Lock());
        keyPath = KeyPathLocked(hKey);
    }
    Entered e = Enter(op, {keyPath.empty() ? HandleText(hKey) : keyPath, nameNull ? "NULL" : "\"" + valueName + "\"",
                           lpData == nullptr ? "NULL" : "ptr", lpcbData == nullptr ? "NULL" : Dec(*lpcbData)});
    std::lock_guard<std::mutex> lock(Lock());
    if (e.fault) {
        SetError(*e.fault);
        return static_cast<LONG>(*e.fault);
    }
    if (keyPath.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    auto key = S().regKeys.find(Lower(keyPath));
    if (key == S().regKeys.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto value = key->second.values.find(Lower(valueName));
    if (value == key->second.values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const RegValue& v = value->second;

    std::vector<BYTE> bytes;
    if (v.isText && wide) {
        for (char c : v.text) {
            // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not
            // 0xFFE9.
            char16_t w = static_cast<unsigned char>(c);
            const BYTE* b = reinterpret_cast<const BYTE*>(&w);
            bytes.insert(bytes.end(), b, b + sizeof w);
        }
        // Two zero bytes end the UTF-16 text, so "AB" takes 6 bytes here and 3 in the narrow form.
        bytes.push_back(0);
        bytes.push_back(0);
    } else if (v.isText) {
        bytes.assign(v.text.begin(), v.text.end());
        bytes.push_back(0);
    } else {
        // Raw data is returned as stored, with no terminator added.
        bytes = v.data;
    }

    // Written before the size checks, so the caller learns the type even when the buffer is too
    // small.
    if (lpType != nullptr) *lpType = v.type;
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (lpData == nullptr) {
        if (lpcbData != nullptr) *lpcbData = size;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    // The buffer stays untouched and the needed size is reported: wide "AB" with room for 4 bytes
    // gives ERROR_MORE_DATA and 6.
    if (*lpcbData < size) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (size != 0) std::memcpy(lpData, bytes.data(), size);
    *lpcbData = size;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult) {
    return OpenKey("RegOpenKeyExW", true, hKey, Narrow(lpSubKey), lpSubKey == nullptr, ulOptions, samDesired, phkResult);
}

// The null flag travels separately so that the log can tell NULL from an empty sub key.
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult) {
    return OpenKey("RegOpenKeyExA", false, hKey, lpSubKey == nullptr ? std::string() : lpSubKey, lpSubKey == nullptr,
                   ulOptions, samDesired, phkResult);
}

LONG RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    return QueryValue("RegQueryValueExW", true, hKey, Narrow(lpValueName), lpValueName == nullptr, lpReserved, lpType,
                      lpData, lpcbData);
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    return QueryValue("RegQueryValueExA", false, hKey, lpValueName == nullptr ? std::string() : lpValueName,
                      lpValueName == nullptr, lpReserved, lpType, lpData, lpcbData);
}

LONG RegCloseKey(HKEY hKey) {
    std::string keyPath;
    {
        std::lock_guard<std::mutex> lock(Lock());
        keyPath = KeyPathLocked(hKey);
    }
    Entered e = Enter("RegCloseKey", {keyPath.empty() ? HandleText(hKey) : keyPath});
    std::lock_guard<std::mutex> lock(Lock());
    // A faulted close leaves the handle open, so OpenRegKeyCount still includes it.
    if (e.fault) {
        SetError(*e.fault);
        return static_cast<LONG>(*e.fault);
    }
    if (HiveName(hKey) != nullptr) return static_cast<LONG>(ERROR_SUCCESS);
    // Nothing erased means the handle was never issued or is already closed.
    if (S().openKeys.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace vorlog::os
