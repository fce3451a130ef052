// The per-user private directory below $TMPDIR that serves as the temporary
// folder (and holds the debugger-output socket when no runtime directory is
// set). /tmp is shared by every user, so the directory is only used when it
// is a real directory (not a symbolic link) owned by the user, with no access
// for group or others: trace files, the "reference" file and deletions must
// never follow a path that another user prepared.
#pragma once

#include <string>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

// "$TMPDIR/vorlog-<uid>" without a trailing slash ($TMPDIR only when it is an
// absolute path; /tmp otherwise). Nothing is created.
std::string PrivateTempDirPath();

// Creates the directory (mode 0700) when missing and checks it. Returns
// ERROR_SUCCESS, ERROR_ACCESS_DENIED when it exists but fails the check, or
// the Windows error of the creation.
DWORD EnsurePrivateDir(const std::string& path);

// ERROR_SUCCESS when path is a directory, not a symbolic link, owned by the
// effective user, without group or other permissions; ERROR_ACCESS_DENIED
// when it is not; the Windows error of lstat otherwise.
DWORD CheckPrivateDir(const std::string& path);

// ERROR_SUCCESS when path is a directory, not a symbolic link, owned by the
// effective user, that neither group nor others may write (reading is
// allowed); ERROR_ACCESS_DENIED when it is not; the Windows error of lstat
// otherwise.
DWORD CheckOwnDir(const std::string& path);

}  // namespace vorlog::posix
