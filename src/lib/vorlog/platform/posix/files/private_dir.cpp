#include "vorlog/platform/posix/files/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorlog/platform/posix/errors.h"

namespace vorlog::posix {

std::string PrivateTempDirPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + "/vorlog-" + std::to_string(geteuid());
}

namespace {

DWORD CheckDirOfOurs(const std::string& path, mode_t forbidden) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & forbidden) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD CheckPrivateDir(const std::string& path) { return CheckDirOfOurs(path, S_IRWXG | S_IRWXO); }

DWORD CheckOwnDir(const std::string& path) { return CheckDirOfOurs(path, S_IWGRP | S_IWOTH); }

DWORD EnsurePrivateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken owner bits away; a directory we just made
        // is ours to set.
        if (chmod(path.c_str(), 0700) != 0) return Win32ErrorFromErrno(errno);
    } else if (errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    return CheckPrivateDir(path);
}

}  // namespace vorlog::posix
