#include "vorlog/module_state.h"

#include <cstdio>
#include <cstdlib>

#include "vorlog/settings.h"
#include "vorlog/sharedconfig/nolt_client.h"

namespace vorlog {

TRACEHANDLE _hTraceSession = 0;
EVENT_TRACE_PROPERTIES* _pSessionProperties = nullptr;
HANDLE _hStopEvent = nullptr;
HANDLE _hLogMgmtListenerThread = nullptr;
HANDLE _hLogFlushListenerThread = nullptr;
DWORD _dwTraceSessionProcessId = 0;
HANDLE _hLogMgmtWaitHandles[2] = {nullptr, nullptr};
HANDLE _hLogFlushWaitHandles[2] = {nullptr, nullptr};
bool _bModulePinned = false;
// Zero would be a valid second (the 1970 epoch), so -1 marks "none yet".
std::int64_t _tLastTraceFileTime = -1;
char* _pszLogDirectory = nullptr;
char* _pszReferenceFile = nullptr;
char* _pszLogFileSearchPattern = nullptr;

void ResetModuleStateForTesting() {
    _hTraceSession = 0;
    _pSessionProperties = nullptr;
    _hStopEvent = nullptr;
    _hLogMgmtListenerThread = nullptr;
    _hLogFlushListenerThread = nullptr;
    _dwTraceSessionProcessId = 0;
    _hLogMgmtWaitHandles[0] = _hLogMgmtWaitHandles[1] = nullptr;
    _hLogFlushWaitHandles[0] = _hLogFlushWaitHandles[1] = nullptr;
    _bModulePinned = false;
    _tLastTraceFileTime = -1;
    _pszLogDirectory = nullptr;
    _pszReferenceFile = nullptr;
    _pszLogFileSearchPattern = nullptr;
    ResetSettingsForTesting();
    NoltClientServiceDllApi::ResetForTesting();
}

namespace {
bool g_freshModuleActive = false;
}

ScopedFreshModuleForTesting::ScopedFreshModuleForTesting() {
    // Checked before the reset, because an inner guard would wipe the state the outer test is
    // still using.
    if (g_freshModuleActive) {
        std::fputs("ScopedFreshModuleForTesting must not be nested\n", stderr);
        std::abort();
    }
    g_freshModuleActive = true;
    ResetModuleStateForTesting();
}

ScopedFreshModuleForTesting::~ScopedFreshModuleForTesting() {
    ResetModuleStateForTesting();
    g_freshModuleActive = false;
}

}  // namespace vorlog
