// Folders, directories and files of the POSIX back end, with the Windows
// contract of each operation (results, last error, out-parameters).
//
// Times: the creation time of a found file is its birth time (statx
// STATX_BTIME). On a file system that keeps none the last-write time (mtime)
// stands in, so every file there counts as still being written and the
// retention deletes nothing, rather than guessing from the change time,
// which chmod and rename move as well.
//
// A trace file (".etl") is listed as being written or completed by the rule
// of trace_file_state.h, which the trace engine follows when it writes one.
#include "vorlog/platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/filetime.h"
#include "vorlog/platform/posix/files_internal.h"
#include "vorlog/platform/posix/handles.h"
#include "vorlog/platform/posix/private_dir.h"
#include "vorlog/platform/posix/trace_file_state.h"
#include "vorlog/strsafe.h"

namespace vorlog {
namespace posix {

FileObject::FileObject(int fd, DWORD access) : fd_(fd), access_(access) {}

FileObject::~FileObject() {
    if (fd_ >= 0) close(fd_);
}

namespace {

constexpr DWORD kCreateNew = 1;
constexpr DWORD kOpenAlways = 4;
constexpr DWORD kTruncateExisting = 5;
constexpr DWORD kFileAttributeReparsePoint = 0x400;

// Windows tells a missing file from a missing directory on its path.
DWORD MissingPathError(const char* path) {
    const char* slash = std::strrchr(path, '/');
    std::string parent = slash == nullptr ? "." : std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
    struct stat st {};
    return (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorForPath(int err, const char* path) {
    return err == ENOENT ? MissingPathError(path) : Win32ErrorFromErrno(err);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// '*' and '?' as Windows matches long names: case-insensitively (ASCII).
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

struct FindObject : KernelObject {
    FindObject(DIR* d, std::string pat) : dir(d), pattern(std::move(pat)) {}
    ~FindObject() override { closedir(dir); }
    std::mutex mutex;
    DIR* dir;
    std::string pattern;
};

bool IsTraceFileName(std::string_view name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".etl") == 0;
}

// Reads entries up to the next match and fills *pData. Returns false at the
// end of the directory. Entries that vanish between the listing and the
// stat, and names that do not fit MAX_PATH, are passed over.
bool NextMatch(FindObject& f, WIN32_FIND_DATAA* pData) {
    while (true) {
        errno = 0;
        dirent* e = readdir(f.dir);
        if (e == nullptr) return false;
        const std::string_view name = e->d_name;
        if (!WildcardMatch(f.pattern, name) || name.size() >= MAX_PATH) continue;

        struct statx stx {};
        if (statx(dirfd(f.dir), e->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                  STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            continue;
        }
        std::memset(pData, 0, sizeof *pData);
        if (S_ISDIR(stx.stx_mode)) {
            pData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else if (S_ISLNK(stx.stx_mode)) {
            pData->dwFileAttributes = kFileAttributeReparsePoint;
        } else {
            pData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        const statx_timestamp& born = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
        pData->ftCreationTime = FileTimeFromUnix(born.tv_sec, born.tv_nsec);
        pData->ftLastAccessTime = FileTimeFromUnix(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
        pData->ftLastWriteTime = FileTimeFromUnix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
        if (IsTraceFileName(name)) pData->ftLastWriteTime = ListedWriteTime(dirfd(f.dir), e->d_name, stx);
        pData->nFileSizeHigh = static_cast<DWORD>(stx.stx_size >> 32);
        pData->nFileSizeLow = static_cast<DWORD>(stx.stx_size & 0xFFFFFFFFu);
        std::memcpy(pData->cFileName, name.data(), name.size());
        return true;
    }
}

std::shared_ptr<FindObject> LookupFind(HANDLE h) {
    return std::dynamic_pointer_cast<FindObject>(LookupHandle(h));
}

}  // namespace
}  // namespace posix

namespace os {

using posix::SetLastErrorFromErrno;

DWORD GetTempPathA(DWORD nBufferLength, char* lpBuffer) {
    const std::string dir = posix::PrivateTempDirPath();
    const std::string path = dir + "/";
    // Windows never hands out a temporary path longer than MAX_PATH.
    if (path.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    const DWORD error = posix::EnsurePrivateDir(dir);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    const DWORD len = static_cast<DWORD>(path.size());
    if (lpBuffer == nullptr || nBufferLength < len + 1) return len + 1;
    std::memcpy(lpBuffer, path.c_str(), len + 1);
    return len;
}

HRESULT SHGetFolderPathA(void* /*hwnd*/, int csidl, HANDLE /*hToken*/, DWORD /*dwFlags*/, char* pszPath) {
    // The creation and no-alias flags live in the high byte.
    if (pszPath == nullptr || (csidl & 0xFF) != CSIDL_PROGRAM_FILESX86) return E_INVALIDARG;
    const char* env = std::getenv("VORLOG_PROGRAM_FILES_DIR");
    const std::string path = (env != nullptr && env[0] != '\0') ? env : "/opt";
    if (path.size() >= MAX_PATH) return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(pszPath, path.c_str(), path.size() + 1);
    return S_OK;
}

BOOL PathIsRelativeA(const char* pszPath) { return (pszPath == nullptr || pszPath[0] != '/') ? TRUE : FALSE; }

char PathSeparatorChar() { return '/'; }

// The engine opens every trace file exclusively and takes the next free number.
bool TraceFacilityReplacesFiles() { return false; }

// The library's directories (the trace directory and the levels above it,
// below either root) must not be a place that another user prepared or can
// still change: there it would plant files with the predicted names, read
// them, or swap the directory. A directory is made 0755 whatever the umask,
// so it never lets others write; one that exists already is reported as
// ERROR_ALREADY_EXISTS only when it and, for a symbolic link, the link
// belong to this user or to root and nobody else may write it (root's
// sticky directories such as /tmp excepted, where nobody removes or renames
// another's entries). Otherwise the call fails with ERROR_ACCESS_DENIED, as
// Windows does where the directory's access list keeps the caller out.
BOOL CreateDirectoryA(const char* lpPathName, void* /*lpSecurityAttributes*/) {
    if (lpPathName == nullptr || lpPathName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(lpPathName, 0755) == 0) return TRUE;
    const int err = errno;
    if (err != EEXIST) {
        // ENOENT here always means a missing parent directory.
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : posix::Win32ErrorFromErrno(err));
        return FALSE;
    }
    auto trusted = [](const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; };
    struct stat link {}, target {};
    if (lstat(lpPathName, &link) == 0 && stat(lpPathName, &target) == 0 && S_ISDIR(target.st_mode)) {
        const bool othersWrite = (target.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool rootSticky = target.st_uid == 0 && (target.st_mode & S_ISVTX) != 0;
        if ((S_ISLNK(link.st_mode) && !trusted(link)) || !trusted(target) || (othersWrite && !rootSticky)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
}

HANDLE FindFirstFileA(const char* lpFileName, WIN32_FIND_DATAA* lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string_view spec = lpFileName;
    const std::size_t slash = spec.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : std::string(spec.substr(0, slash == 0 ? 1 : slash));
    std::string pattern(slash == std::string_view::npos ? spec : spec.substr(slash + 1));
    if (dir.find_first_of("*?") != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern == "*.*") pattern.assign(1, '*');  // Windows lets "*.*" match names without a dot

    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : posix::Win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<posix::FindObject>(d, std::move(pattern));
    WIN32_FIND_DATAA data;
    if (!posix::NextMatch(*find, &data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = posix::InsertHandle(find);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = data;
    return h;
}

BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData) {
    const std::shared_ptr<posix::FindObject> find = posix::LookupFind(hFindFile);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(find->mutex);
    WIN32_FIND_DATAA data;
    if (!posix::NextMatch(*find, &data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = data;
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (!posix::LookupFind(hFindFile) || !posix::RemoveHandle(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(const char* lpFileName) {
    if (lpFileName == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (unlink(lpFileName) != 0) {
        SetLastError(posix::ErrorForPath(errno, lpFileName));
        return FALSE;
    }
    return TRUE;
}

// The share mode becomes an advisory lock: share 0 takes it exclusively and
// any other mode shares it, so two openers of this back end that Windows
// would keep apart get ERROR_SHARING_VIOLATION. The lock is taken before any
// truncation, so a refused opener never damages the holder's file.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* /*lpSecurityAttributes*/,
                   DWORD dwCreationDisposition, DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    const bool create = dwCreationDisposition == posix::kCreateNew || dwCreationDisposition == CREATE_ALWAYS ||
                        dwCreationDisposition == posix::kOpenAlways;
    const bool truncate = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == posix::kTruncateExisting;
    if (dwCreationDisposition < posix::kCreateNew || dwCreationDisposition > posix::kTruncateExisting ||
        (dwCreationDisposition == posix::kTruncateExisting && !write)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // O_NOFOLLOW: a symbolic link in the file's place is refused, never
    // followed. O_NONBLOCK keeps a FIFO planted there from blocking the open;
    // only regular files are accepted below.
    const int flags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    bool existed = false;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        if (create) {
            fd = open(lpFileName, flags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) break;
            if (errno != EEXIST) {
                SetLastError(posix::ErrorForPath(errno, lpFileName));
                return INVALID_HANDLE_VALUE;
            }
            if (dwCreationDisposition == posix::kCreateNew) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
        }
        fd = open(lpFileName, flags);
        if (fd >= 0) {
            existed = true;
            break;
        }
        // Deleted between the two opens: try to create it again.
        if (errno != ENOENT || !create) {
            // ENXIO: a FIFO without reader or a device without driver, no
            // regular file either way.
            SetLastError(errno == ENXIO ? ERROR_ACCESS_DENIED : posix::ErrorForPath(errno, lpFileName));
            return INVALID_HANDLE_VALUE;
        }
    }
    if (fd < 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    auto fail = [&](DWORD e) {
        close(fd);
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(posix::Win32ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(posix::Win32ErrorFromErrno(errno));
    if (flock(fd, (dwShareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : posix::Win32ErrorFromErrno(errno));
    }
    if (truncate && existed && ftruncate(fd, 0) != 0) return fail(posix::Win32ErrorFromErrno(errno));

    HANDLE h = posix::InsertHandle(std::make_shared<posix::FileObject>(fd, dwDesiredAccess));
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Windows reports an existing file that CREATE_ALWAYS or OPEN_ALWAYS
    // opened by ERROR_ALREADY_EXISTS on success.
    SetLastError(existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == posix::kOpenAlways)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    const std::shared_ptr<posix::FileObject> file = std::dynamic_pointer_cast<posix::FileObject>(posix::LookupHandle(hFile));
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((file->access() & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const char* p = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    // A write past the file-size limit would raise SIGXFSZ: refused whole.
    const off_t at = lseek(file->fd(), 0, SEEK_CUR);
    if (nNumberOfBytesToWrite != 0 && at >= 0 &&
        !posix::FitsFileSizeLimit(static_cast<std::uint64_t>(at), nNumberOfBytesToWrite)) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
        return FALSE;
    }
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = write(file->fd(), p + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

}  // namespace os
}  // namespace vorlog
