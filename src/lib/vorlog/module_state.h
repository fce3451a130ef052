// Module-wide state of the library: zero when the library is loaded, as a
// fresh load leaves it. The teardown owns the handles and blocks held here.
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog {

// Session (exports, teardown).
extern TRACEHANDLE _hTraceSession;
extern EVENT_TRACE_PROPERTIES* _pSessionProperties;
extern HANDLE _hStopEvent;
extern HANDLE _hLogMgmtListenerThread;
extern HANDLE _hLogFlushListenerThread;
// The process that started the session of _hTraceSession. A process made as
// a copy of another (a fork) inherits the handle but not the session.
extern DWORD _dwTraceSessionProcessId;

// Listener wait arrays: {timer, stop event} and {stop event, flush event}.
extern HANDLE _hLogMgmtWaitHandles[2];
extern HANDLE _hLogFlushWaitHandles[2];

// Set once the library has pinned itself in the process (first successful
// start): from then on no FreeLibrary unmaps the code its listeners run.
extern bool _bModulePinned;
// The second (_time64) in which this process last named its trace files; -1 before.
extern std::int64_t _tLastTraceFileTime;

// Trace directory strings (heap blocks from os::malloc, or null).
extern char* _pszLogDirectory;
extern char* _pszReferenceFile;
extern char* _pszLogFileSearchPattern;

// Brings every module-wide variable of the library back to its state at
// load: settings not loaded, built-in values, all handles and pointers zero,
// no shared-configuration client. It releases nothing; tests call it after
// the platform that owned the handles has been reset.
void ResetModuleStateForTesting();

// Installs the state at load for the lifetime of a test and again when it
// ends. Only one may exist at a time.
class ScopedFreshModuleForTesting {
public:
    ScopedFreshModuleForTesting();
    ~ScopedFreshModuleForTesting();
    ScopedFreshModuleForTesting(const ScopedFreshModuleForTesting&) = delete;
    ScopedFreshModuleForTesting& operator=(const ScopedFreshModuleForTesting&) = delete;
};

}  // namespace vorlog
