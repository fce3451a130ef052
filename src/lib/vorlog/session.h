// The trace session behind the five exports.
#pragma once

#include <mutex>

#include "vorlog/platform/types.h"
#include "vorlog/vorlog.h"

namespace vorlog {

inline constexpr const char* kLoggerName = "Private_Trace";
inline constexpr std::size_t kLoggerNameSlot = 14;        // "Private_Trace" and its terminator
inline constexpr std::size_t kLoggerNameOffset = 120;
inline constexpr std::size_t kLogFileNameOffset = 134;
inline constexpr DWORD kTraceFileChars = MAX_PATH + 1;    // the start's path buffer

// The flush operation: the body of HvnVorlogFlush, also run by the flush listener.
HRESULT FlushTraceSession();

// Guards the lifetime of _pSessionProperties and the value of _hTraceSession
// against the flush listener, which may outlive a teardown that gave up
// waiting for it. Held only around short calls, never while waiting for a
// listener, so a stop cannot deadlock with a flush.
std::mutex& SessionBlockMutex();

// Closes and clears a listener thread handle whose thread has ended; keeps it
// when the thread still runs. Returns true when the slot is empty afterwards.
bool ReapListenerThread(HANDLE* phThread);

}  // namespace vorlog
