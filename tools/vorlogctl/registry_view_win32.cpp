// The real registry, queried with the same calls as the library (through the
// seam); listing the names, which the library never does, goes to Windows
// directly.
#include "settings_report.h"
#include "vorlog/platform/platform.h"
#include "vorlog/sharedconfig/nolt_client.h"
#include "win32_native.h"

namespace vorlogctl {
namespace {

using namespace vorlog;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII names

const char* HiveName(bool machine) { return machine ? "HKLM" : "HKCU"; }

class RealRegistry : public RegistryView {
public:
    std::vector<HiveInfo> Hives() const override {
        return {{"machine", "HKEY_LOCAL_MACHINE", true}, {"user", "HKEY_CURRENT_USER", true}};
    }

    std::optional<RegEntry> Find(bool machine, const char* key, const char* name) const override {
        HKEY h = nullptr;
        const std::u16string k = Wide(key), n = Wide(name);
        if (os::RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, k.c_str(), 0, KEY_QUERY_VALUE, &h) !=
            static_cast<LONG>(ERROR_SUCCESS))
            return std::nullopt;
        RegEntry e;
        e.where = std::string(HiveName(machine)) + "\\" + key + "\\" + name;
        DWORD size = 0;
        LONG rc = os::RegQueryValueExW(h, n.c_str(), nullptr, &e.type, nullptr, &size);
        if (rc == static_cast<LONG>(ERROR_SUCCESS)) {
            e.data.resize(size);
            rc = os::RegQueryValueExW(h, n.c_str(), nullptr, &e.type, e.data.data(), &size);
            e.data.resize(size);
        }
        os::RegCloseKey(h);
        if (rc != static_cast<LONG>(ERROR_SUCCESS)) return std::nullopt;
        return e;
    }

    // The keys below the product's key, where a misspelt key would sit, and
    // the sibling library's key (its neighbours belong to other modules).
    void List(std::vector<StoredKey>* keys, std::vector<StoredValue>* values) const override {
        const char* const parents[] = {"Software\\Policies\\Halvane\\KVA Client", "Software\\Halvane\\KVA Client"};
        for (bool machine : {true, false}) {
            std::vector<std::string> paths;
            for (const char* parent : parents) {
                for (const std::string& sub : win32::SubkeyNames(machine, parent)) paths.push_back(std::string(parent) + "\\" + sub);
            }
            if (!win32::ValueNames(machine, kNoltRegistryKey).empty()) paths.emplace_back(kNoltRegistryKey);
            for (const std::string& path : paths) {
                const std::string where = std::string(HiveName(machine)) + "\\" + path;
                keys->push_back({machine, path, where});
                for (const std::string& name : win32::ValueNames(machine, path)) {
                    values->push_back({machine, path, name, where + "\\" + name});
                }
            }
        }
    }

    void Problems(SettingsReport*) const override {}  // the registry holds no malformed lines
};

}  // namespace

std::unique_ptr<RegistryView> OpenRegistryView() { return std::make_unique<RealRegistry>(); }

}  // namespace vorlogctl
