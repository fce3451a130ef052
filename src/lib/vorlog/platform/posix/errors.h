// The thread's last error and the one translation from errno to Windows
// error codes that every file of the POSIX back end uses, so that the same
// system failure reads the same everywhere.
#pragma once

#include "vorlog/platform/platform.h"

namespace vorlog::posix {

// Windows codes the back end reports beyond those in types.h.
inline constexpr DWORD kErrorTooManyOpenFiles = 4;
inline constexpr DWORD kErrorInvalidData = 13;
inline constexpr DWORD kErrorNotSameDevice = 17;
inline constexpr DWORD kErrorGenFailure = 31;
inline constexpr DWORD kErrorDirNotEmpty = 145;
inline constexpr DWORD kErrorFileTooLarge = 223;
inline constexpr DWORD kErrorNoAccess = 998;
inline constexpr DWORD kErrorTimeout = 1460;
inline constexpr DWORD kErrorResourceLangNotFound = 1815;

// The Windows error for an errno value; 0 gives ERROR_SUCCESS and a value
// without a counterpart ERROR_GEN_FAILURE (31). ENOENT gives
// ERROR_FILE_NOT_FOUND; callers that know a directory of the path is missing
// report ERROR_PATH_NOT_FOUND themselves, as Windows distinguishes the two.
DWORD Win32ErrorFromErrno(int err);

// Sets the thread's last error from err and returns the Windows code.
DWORD SetLastErrorFromErrno(int err);

// Keeps the thread's last error and errno across a scope, for operations that
// must not disturb the caller's (debugger output, closing handles).
class ScopedPreserveErrors {
public:
    ScopedPreserveErrors();
    ~ScopedPreserveErrors();
    ScopedPreserveErrors(const ScopedPreserveErrors&) = delete;
    ScopedPreserveErrors& operator=(const ScopedPreserveErrors&) = delete;

private:
    DWORD lastError_;
    int errno_;
};

}  // namespace vorlog::posix
