// The process's handle table: every kernel object the POSIX back end hands
// out (events, timers, threads, files, find handles) sits behind a HANDLE
// value from here, so that CloseHandle, DuplicateHandle and the waits treat
// every kind alike and a stale handle fails instead of reaching another
// object.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "vorlog/platform/platform.h"

namespace vorlog::posix {

// Base of everything a HANDLE can stand for. The object goes when the last
// handle to it is closed and no operation still uses it (shared ownership:
// a wait in progress keeps the objects it waits on alive).
struct KernelObject {
    virtual ~KernelObject() = default;
};

// Enters obj and returns its new handle; never null, never
// INVALID_HANDLE_VALUE nor a pseudo-handle, and values are not reused within
// the life of the process. Returns null only when obj is null.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);

// The object behind h, or null for a value that is not (or no longer) open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

// The object behind h when it is of kind T, otherwise null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    static_assert(std::is_base_of_v<KernelObject, T>);
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Removes h; false when it was not open. The object is released outside the
// table's lock, so a destructor may itself use the table.
bool RemoveHandle(HANDLE h);

// Every object the table holds now, for the child of a fork to mend what
// belonged to threads that do not exist there.
std::vector<std::shared_ptr<KernelObject>> HandleObjects();

// A fork holds the table's lock across the fork, so the child gets a whole
// table; see fork.cpp.
void LockHandleTableForFork();
void UnlockHandleTableAfterFork();

}  // namespace vorlog::posix
