// The registry functions of the seam over the hive store.
#include "vorlog/platform/posix/registry/registry_store.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/errors.h"

namespace vorlog {
namespace {

using posix::reg::Hive;
using posix::reg::HiveKind;

struct OpenKey {
    std::shared_ptr<const Hive> hive;
    std::string foldedPath;
};

// Opened keys live in a table of their own so that a stale or forged HKEY is
// refused instead of dereferenced. Values step by 4 from 0x1000 and never
// reach the predefined keys (0x80000000 and up).
struct KeyTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, OpenKey> keys;
    std::uintptr_t next = 0x1000;
};

KeyTable& Keys() {
    static KeyTable* table = new KeyTable;  // never destroyed: used until the process ends
    return *table;
}

std::optional<HiveKind> PredefinedHive(HKEY h) {
    if (h == HKEY_LOCAL_MACHINE) return HiveKind::Machine;
    if (h == HKEY_CURRENT_USER) return HiveKind::User;
    return std::nullopt;
}

std::optional<OpenKey> Resolve(HKEY h) {
    if (PredefinedHive(h)) return OpenKey{nullptr, {}};
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.keys.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.keys.end()) return std::nullopt;
    return it->second;
}

// Said once per file and reason: the hives are read again at every open.
void ReportRefusedHive(const Hive& hive) {
    static std::mutex mutex;
    static auto* said = new std::set<std::string>;  // never destroyed: used until the process ends
    const std::string line = "LINE " + std::to_string(__LINE__) + "|@RegOpenKeyEx|registry file " + hive.file +
                             " ignored: " + hive.refused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!said->insert(line).second) return;
    }
    os::OutputDebugStringA(line.c_str());
}

std::u16string WideToU16(const WCHAR* s) {
    std::u16string out;
    if (s != nullptr) {
        for (; *s != 0; ++s) out.push_back(*s);
    }
    return out;
}

LONG OpenKeyUtf8(HKEY hKey, const char* subKey, DWORD ulOptions, HKEY* phkResult) {
    if (phkResult == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    if (ulOptions != 0) return static_cast<LONG>(ERROR_INVALID_PARAMETER);

    // The files are read again on every open, so that a changed hive takes
    // effect for the next process as on Windows (the library reads once).
    std::shared_ptr<const Hive> hive;
    std::string path;
    if (const std::optional<HiveKind> kind = PredefinedHive(hKey)) {
        hive = posix::reg::LoadHive(*kind);
    } else {
        const std::optional<OpenKey> parent = Resolve(hKey);
        if (!parent) return static_cast<LONG>(ERROR_INVALID_HANDLE);
        // Re-read the hive the parent belongs to.
        hive = posix::reg::LoadHive(parent->hive->root == posix::reg::kMachineRoot ? HiveKind::Machine : HiveKind::User);
        path = parent->foldedPath;
    }

    std::string_view sub = subKey != nullptr ? std::string_view(subKey) : std::string_view();
    if (!sub.empty() && sub.front() == '\\') return static_cast<LONG>(ERROR_BAD_PATHNAME);
    if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
    if (!sub.empty()) {
        if (sub.find("\\\\") != std::string_view::npos) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (!path.empty()) path.push_back('\\');
        path.append(posix::reg::FoldName(sub));
    }
    if (!hive->refused.empty()) {
        ReportRefusedHive(*hive);
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    if (!hive->KeyExists(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);

    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uintptr_t id = t.next;
    t.next += 4;
    if (t.next >= 0x80000000u) t.next = 0x1000;
    t.keys[id] = OpenKey{std::move(hive), std::move(path)};
    *phkResult = reinterpret_cast<HKEY>(id);
    return static_cast<LONG>(ERROR_SUCCESS);
}

// Finds the value and converts it for the narrow form when asked: string
// types come back in the narrow code page (UTF-8 here), as Windows converts
// them for the A functions.
LONG QueryValueUtf8(HKEY hKey, const char* valueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData,
                    bool narrow) {
    if (lpReserved != nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (lpData != nullptr && lpcbData == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);

    std::optional<OpenKey> key = Resolve(hKey);
    if (!key) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (!key->hive) key->hive = posix::reg::LoadHive(*PredefinedHive(hKey));
    if (!key->hive->refused.empty()) {
        ReportRefusedHive(*key->hive);
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }

    const posix::reg::Key* k = key->hive->FindKey(key->foldedPath);
    if (k == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const auto it = k->values.find(posix::reg::FoldName(valueName != nullptr ? valueName : ""));
    if (it == k->values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const posix::reg::Value& v = it->second;

    std::vector<BYTE> converted;
    const std::vector<BYTE>* data = &v.data;
    if (narrow && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ)) {
        std::u16string wide;
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
        }
        const std::string text = posix::reg::Utf16ToUtf8(wide);
        converted.assign(text.begin(), text.end());
        data = &converted;
    }

    if (lpType != nullptr) *lpType = v.type;
    const DWORD size = static_cast<DWORD>(data->size());
    if (lpcbData == nullptr) return static_cast<LONG>(ERROR_SUCCESS);
    if (lpData == nullptr) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (size != 0) std::memcpy(lpData, data->data(), size);
    *lpcbData = size;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace

// The registry functions return their error and leave the thread's last
// error alone, as on Windows. The 32-bit and 64-bit views are one store.
namespace os {

LONG RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM /*samDesired*/, HKEY* phkResult) {
    const std::string sub = lpSubKey != nullptr ? posix::reg::Utf16ToUtf8(WideToU16(lpSubKey)) : std::string();
    return OpenKeyUtf8(hKey, lpSubKey != nullptr ? sub.c_str() : nullptr, ulOptions, phkResult);
}

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM /*samDesired*/, HKEY* phkResult) {
    return OpenKeyUtf8(hKey, lpSubKey, ulOptions, phkResult);
}

LONG RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    const std::string name = posix::reg::Utf16ToUtf8(WideToU16(lpValueName));
    return QueryValueUtf8(hKey, name.c_str(), lpReserved, lpType, lpData, lpcbData, /*narrow=*/false);
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    return QueryValueUtf8(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData, /*narrow=*/true);
}

LONG RegCloseKey(HKEY hKey) {
    if (PredefinedHive(hKey)) return static_cast<LONG>(ERROR_SUCCESS);
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.keys.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 1 ? static_cast<LONG>(ERROR_SUCCESS)
                                                                      : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

}  // namespace os
}  // namespace vorlog
