// The two background threads of a running session.
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog {

inline constexpr const char* kLogMgmtTimerName = "Local\\Hvn_Log_Management_Timer";
inline constexpr const char* kFlushEventName = "Local\\Hvn_Vorlog_Flush_Event";
inline constexpr DWORD kFlushPauseMs = 1000;

// Creates or opens the shared timer (arming it only when this process created
// it) and starts LogMgmtListener. Returns 0 or the failing call's HRESULT.
HRESULT StartLogMgmtListener(HANDLE hStopEvent);

// Creates or opens the flush event and starts LogFlushListener. Reports its
// outcome; never fails the start.
void StartLogFlushListener(HANDLE hStopEvent);

DWORD VL_WINAPI LogMgmtListener(void* lpParameter);
DWORD VL_WINAPI LogFlushListener(void* lpParameter);

}  // namespace vorlog
