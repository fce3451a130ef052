#include "vorlog/platform/posix/files/trusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorlog::posix {
namespace {

bool OwnerIsTrusted(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

std::string Mode(const struct stat& st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::string OwnerText(const struct stat& st) { return "owned by uid " + std::to_string(st.st_uid); }

std::string RealPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string out(4096, '\0');
    const ssize_t n = readlink(link, out.data(), out.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
    out.resize(static_cast<std::size_t>(n));
    // A deleted file reads as "<path> (deleted)", and anything not absolute
    // (a pipe, a socket) has no directories to check.
    if (out[0] != '/') return {};
    return out;
}

}  // namespace

std::string UntrustedFileReason(int fd, std::string* pRealPath) {
    if (pRealPath != nullptr) pRealPath->clear();
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::string("cannot check the file: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (!OwnerIsTrusted(st)) return "the file is " + OwnerText(st) + ", neither this user nor root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "the file may be written by other users (mode " + Mode(st) + ")";
    const std::string real = RealPathOf(fd);
    if (real.empty()) return "the file's path cannot be told";
    if (pRealPath != nullptr) *pRealPath = real;

    bool ownDirectory = true;
    for (std::size_t slash = real.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : real.rfind('/', slash - 1)) {
        const std::string dir = slash == 0 ? std::string("/") : real.substr(0, slash);
        struct stat ds {};
        // lstat: a component swapped for a link since the open is no directory.
        if (lstat(dir.c_str(), &ds) != 0) return "cannot check directory " + dir + ": " + std::strerror(errno);
        if (!S_ISDIR(ds.st_mode)) return dir + " is no longer a directory";
        if (!OwnerIsTrusted(ds)) return "directory " + dir + " is " + OwnerText(ds) + ", neither this user nor root";
        const bool othersWrite = (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // Others cannot rename or remove our entry of a sticky directory
        // above, but in the file's own one they can add a file of theirs.
        if (othersWrite && (ownDirectory || (ds.st_mode & S_ISVTX) == 0)) {
            return "directory " + dir + " may be written by other users (mode " + Mode(ds) + ")";
        }
        ownDirectory = false;
    }
    return {};
}

}  // namespace vorlog::posix
