// The two background threads of a running session.
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog {

inline constexpr const char* kLogMgmtTimerName = "Local\\Hvn_Log_Management_Timer";
inline constexpr const char* kFlushEventName = "Local\\Hvn_Vorlog_Flush_Event";
inline constexpr DWORD kFlushPauseMs = 1000;

// Set by a writer of the login session each time it begins a trace file
// (auto-reset: one waiting log-management listener takes each set, and sets
// made while none waits are one). The listener that takes it trims at once
// when the trace files have reached the quota.
inline constexpr const char* kLogMgmtNewFileEventName = "Local\\Hvn_Log_Management_New_File_Event";
// The turn to trim, shared by the login session: an auto-reset event created
// signalled; a listener takes it before each run and sets it after, so that
// two processes never trim the directory at the same moment.
inline constexpr const char* kLogMgmtTrimTurnName = "Local\\Hvn_Log_Management_Trim_Turn";
// Set by a log-management listener after each look at the directory (and
// the run it led to), manual-reset: a writer far ahead of every look waits
// for the next one (the engine's SignalTraceFileBegun).
inline constexpr const char* kLogMgmtLookedEventName = "Local\\Hvn_Log_Management_Looked_Event";
// A turn not given back by then is taken as lost with a killed process: the
// run goes ahead and gives it back.
inline constexpr DWORD kTrimTurnWaitMs = 30000;

// Creates or opens the shared timer (arming it only when this process created
// it) and starts LogMgmtListener. Returns 0 or the failing call's HRESULT.
HRESULT StartLogMgmtListener(HANDLE hStopEvent);

// Creates or opens the flush event and starts LogFlushListener. Reports its
// outcome; never fails the start.
void StartLogFlushListener(HANDLE hStopEvent);

DWORD VL_WINAPI LogMgmtListener(void* lpParameter);
DWORD VL_WINAPI LogFlushListener(void* lpParameter);

}  // namespace vorlog
