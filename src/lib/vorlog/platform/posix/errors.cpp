#include "vorlog/platform/posix/errors.h"

#include <cerrno>

namespace vorlog {
namespace {

thread_local DWORD tlsLastError = ERROR_SUCCESS;

struct ErrnoMapping {
    int err;
    DWORD win32;
};

// EEXIST maps to ERROR_ALREADY_EXISTS, the code CreateDirectory and
// CreateFile report for a name that exists. ELOOP only arises from
// O_NOFOLLOW refusing a symbolic link here, which Windows would report as a
// denied access. EISDIR is what Windows says when a directory is opened for
// writing or deleted as a file.
constexpr ErrnoMapping kErrnoMappings[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EINTR, posix::kErrorGenFailure},
    {EIO, posix::kErrorGenFailure},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, posix::kErrorNoAccess},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, posix::kErrorNotSameDevice},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, posix::kErrorTooManyOpenFiles},
    {EMFILE, posix::kErrorTooManyOpenFiles},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, posix::kErrorFileTooLarge},
    {ENOSPC, ERROR_DISK_FULL},
    {EROFS, ERROR_ACCESS_DENIED},
    {EMLINK, ERROR_ACCESS_DENIED},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, posix::kErrorDirNotEmpty},
    {ELOOP, ERROR_ACCESS_DENIED},
    {EOVERFLOW, ERROR_INVALID_PARAMETER},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, posix::kErrorTimeout},
    {EDQUOT, ERROR_DISK_FULL},
};

}  // namespace

namespace os {

DWORD GetLastError() { return tlsLastError; }

void SetLastError(DWORD dwErrCode) { tlsLastError = dwErrCode; }

}  // namespace os

namespace posix {

DWORD Win32ErrorFromErrno(int err) {
    for (const ErrnoMapping& m : kErrnoMappings) {
        if (m.err == err) return m.win32;
    }
    return kErrorGenFailure;
}

DWORD SetLastErrorFromErrno(int err) {
    const DWORD e = Win32ErrorFromErrno(err);
    os::SetLastError(e);
    return e;
}

ScopedPreserveErrors::ScopedPreserveErrors() : lastError_(os::GetLastError()), errno_(errno) {}

ScopedPreserveErrors::~ScopedPreserveErrors() {
    os::SetLastError(lastError_);
    errno = errno_;
}

}  // namespace posix
}  // namespace vorlog
