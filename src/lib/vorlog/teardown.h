#pragma once

namespace vorlog {

// Takes down whatever a start built: sets the stop event, waits up to 5000 ms
// for each listener, closes the handles, frees the path strings (only once
// the log-management listener has ended) and the properties block. Safe after
// a partial start or when nothing was started.
void StopLogListenersAndFreeMemory();

inline constexpr unsigned kListenerWaitMs = 5000;

}  // namespace vorlog
