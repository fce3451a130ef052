// Tells the log-management listeners of the login session that a trace file
// was begun, so that one of them trims early once the trace files have
// reached the quota. The engine knows the moment; the quota and the trimming
// stay with the listener.
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog::trace {

// At most this long a new trace file waits for a retention run under way in
// the login session.
inline constexpr DWORD kWaitForTrimMs = 100;

// Waits (up to kWaitForTrimMs) while a listener of the login session trims,
// then sets the session's new-file event. A writer faster than the deletions
// thus gets at most one file ahead of a run, whatever holds the run up.
// Never fails outward: without the events, retention keeps to its timer.
// Leaves the thread's last error as it was. The caller may hold the engine's
// locks: a fork takes them before the handle table's (fork.cpp).
void SignalTraceFileBegun();

}  // namespace vorlog::trace
