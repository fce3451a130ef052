// The one wait loop behind WaitForSingleObject and WaitForMultipleObjects.
#pragma once

#include <cstddef>
#include <memory>

#include "vorlog/platform/posix/sync/sync_core.h"

namespace vorlog::posix {

inline constexpr std::size_t kMaxWaitObjects = MAXIMUM_WAIT_OBJECTS;

// Waits until one of objects[0..count) is signalled and returns
// WAIT_OBJECT_0 + its index (the lowest signalled index; an auto-reset object
// is consumed by this wait only), or WAIT_TIMEOUT once milliseconds have
// passed (INFINITE: never). count is 1..kMaxWaitObjects.
DWORD WaitForAny(const std::shared_ptr<Waitable>* objects, std::size_t count, DWORD milliseconds);

// Blocks until a word differs from its expected value, a waker calls
// WakeAll on one of them, or the monotonic deadline passes; may return
// spuriously.
void BlockOnWords(Waitable* const* objects, const std::uint32_t* expected, std::size_t count, std::int64_t deadlineNs);

}  // namespace vorlog::posix
