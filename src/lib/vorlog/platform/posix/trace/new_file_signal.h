// Tells the log-management listeners of the login session that a trace file
// was begun, so that one of them trims early once the trace files have
// reached the quota. The engine knows the moment; the quota and the trimming
// stay with the listener.
#pragma once

#include <cstdint>

#include "vorlog/platform/types.h"

namespace vorlog::trace {

// At most this long a new trace file waits for a retention run under way in
// the login session.
inline constexpr DWORD kWaitForTrimMs = 100;
// Files a process may begin past the listeners' last look at the directory
// before the next waits (up to kWaitForTrimMs) for a look.
inline constexpr std::uint32_t kFilesAheadOfALook = 4;

// Waits (up to kWaitForTrimMs) while a listener of the login session trims,
// then sets the session's new-file event. A writer faster than the deletions
// thus gets at most one file ahead of a run; and where listeners run, a
// process that began kFilesAheadOfALook files since their last look at the
// directory waits (up to kWaitForTrimMs, once per stall) for the next.
// Never fails outward: without the events, retention keeps to its timer.
// Leaves the thread's last error as it was. The caller may hold the engine's
// locks: a fork takes them before the handle table's (fork.cpp). files: the
// files begun since the last call (one wait, and one event, for them all).
void SignalTraceFileBegun(std::uint32_t files = 1);

}  // namespace vorlog::trace
