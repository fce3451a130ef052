// The hive store: where each hive file lives, and reading it.
#include "vorlog/platform/posix/registry/registry_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vorlog/platform/posix/files/regular_file.h"

namespace vorlog::posix::reg {
namespace {

constexpr std::size_t kMaxHiveFileBytes = 16u << 20;

std::string HomeConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The base-directory convention ignores relative values.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home != nullptr && home[0] == '/') {
        base = home;
    } else {
        passwd pw{};
        passwd* result = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
            result->pw_dir != nullptr && result->pw_dir[0] == '/') {
            base = result->pw_dir;
        }
    }
    if (base.empty()) return {};
    return base + "/.config";
}

}  // namespace

std::string FoldName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const Key* Hive::FindKey(const std::string& foldedPath) const {
    const auto it = keys.find(foldedPath);
    return it == keys.end() ? nullptr : &it->second;
}

bool Hive::KeyExists(const std::string& foldedPath) const {
    if (foldedPath.empty()) return true;
    auto it = keys.lower_bound(foldedPath);
    if (it == keys.end()) return false;
    if (it->first == foldedPath) return true;
    // Keys below foldedPath sort right after "foldedPath\" among the keys
    // that start with foldedPath.
    it = keys.lower_bound(foldedPath + "\\");
    return it != keys.end() && it->first.compare(0, foldedPath.size() + 1, foldedPath + "\\") == 0;
}

std::string HiveFilePath(HiveKind kind) {
    const char* dir = std::getenv("VORLOG_REGISTRY_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return std::string(dir) + (kind == HiveKind::Machine ? "/system.reg" : "/user.reg");
    }
    if (kind == HiveKind::Machine) return "/etc/vorlog/system.reg";
    const std::string config = HomeConfigDir();
    return config.empty() ? std::string() : config + "/vorlog/user.reg";
}

std::shared_ptr<const Hive> LoadHive(HiveKind kind) {
    const std::string file = HiveFilePath(kind);
    const std::string_view root = kind == HiveKind::Machine ? kMachineRoot : kUserRoot;
    auto empty = [&](std::string reason) {
        auto hive = std::make_shared<Hive>();
        hive->file = file;
        hive->root = std::string(root);
        if (!reason.empty()) hive->diagnostics.push_back(Diagnostic{0, std::move(reason), {}});
        return hive;
    };
    if (file.empty()) return empty({});
    std::string text;
    // The values of a hive decide what the library does, so a file that
    // another user could have written or put in place is not read.
    const ReadFileResult r = ReadTrustedRegularFile(file, kMaxHiveFileBytes, &text);
    switch (r.status) {
        case ReadFileStatus::kOk: break;
        case ReadFileStatus::kMissing: return empty({});
        case ReadFileStatus::kNotRegular: return empty("not a regular file; it is ignored");
        case ReadFileStatus::kTooLarge: return empty("the file is larger than 16 MiB; it is ignored");
        case ReadFileStatus::kFailed: return empty(std::string("cannot read the file: ") + std::strerror(r.error));
        case ReadFileStatus::kUntrusted: {
            auto hive = empty("refused, " + r.untrusted + "; the file is ignored");
            hive->refused = r.untrusted;
            return hive;
        }
    }
    return std::make_shared<Hive>(ParseRegText(text, root, file));
}

}  // namespace vorlog::posix::reg
