// Named events and waitable timers, shared by name between the processes of
// one user in one login session (the "Local\" namespace), as files in a
// directory of that user's own. See
// docs/posix-kernel-objects.md for the design.
#pragma once

#include <memory>
#include <string>

#include "vorlog/platform/posix/sync/sync_core.h"

namespace vorlog::posix {

// Creates the object called name, or opens it when a live object of that name
// exists. kind is kEvent or kTimer; manualReset and initialState only apply
// to a new object. On success *lastError is ERROR_SUCCESS (created) or
// ERROR_ALREADY_EXISTS (opened). On failure returns null with *lastError:
// ERROR_INVALID_HANDLE (the name belongs to an object of another kind),
// ERROR_ACCESS_DENIED (a "Global\" name, a file in the way that is not this
// user's own, or an object directory that is not), ERROR_FILENAME_EXCED_RANGE
// (name longer than MAX_PATH), or the system error.
std::shared_ptr<Waitable> CreateOrOpenNamedObject(const char* name, SyncKind kind, bool manualReset,
                                                  bool initialState, DWORD* lastError);

// The file that backs the object called name in this process's namespace
// (whether it exists or not), for tests that check its access and its life.
std::string NamedObjectPathForTesting(const char* name);

// Takes the lock of the named object behind h and never gives it back, so
// that a test can kill the process while it holds it. False when h is not a
// named object.
bool HoldNamedObjectLockForTesting(HANDLE h);

}  // namespace vorlog::posix
