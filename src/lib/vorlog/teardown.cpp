/*
 * Shuts down the log listeners and releases the module state behind them. It signals the stop
 * event, gives the two listener threads a bounded wait in turn, closes the handles, then frees the
 * path strings and the session properties. Module-level handles and pointers are the shared state,
 * and null marks what is already gone. The signal has to come before the waits, and the strings go
 * only once the log-management listener's handle is null. Failures are traced rather than
 * returned, and the later frees still run.
 */
#include "vorlog/teardown.h"

#include <mutex>

#include "vorlog/diag_trace.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/session.h"
#include "vorlog/strsafe.h"

namespace vorlog {
namespace {

// timeout is used as a format string and must hold exactly one %d for the wait in ms; the others
// are printed through "%s".
struct ListenerMessages {
    const char* isZero;
    const char* timeout;
    const char* waitFailed;
    const char* closeFailed;
};

// Leaves *phThread set when the wait times out or fails, which tells the caller that the thread
// may still be running.
void EndListener(HANDLE* phThread, const ListenerMessages& m, int line) {
    if (*phThread == nullptr) {
        DiagTrace(nullptr, line, "%s", m.isZero);
        return;
    }
    DWORD result = os::WaitForSingleObject(*phThread, kListenerWaitMs);
    if (result == WAIT_TIMEOUT) {
        DiagTrace(nullptr, line, m.timeout, static_cast<int>(kListenerWaitMs));
        return;
    }
    if (result != WAIT_OBJECT_0) {
        // The error is read before DiagTrace runs, as further calls may change it. Error 6, for
        // example, becomes 0x80070006.
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, line, "%s", m.waitFailed);
        return;
    }
    // A failed close is only traced: the wait has already shown that the thread ended, so the
    // handle is cleared either way.
    if (!os::CloseHandle(*phThread)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, line, "%s", m.closeFailed);
    }
    *phThread = nullptr;
}

void FreePathString(char** ppsz) {
    os::free(*ppsz);
    *ppsz = nullptr;
}

}  // namespace

void StopLogListenersAndFreeMemory() {
    DiagTrace(nullptr, __LINE__, "@StopLogListenersAndFreeMemory|Started");

    // Without a signalled event the listeners have no reason to end, so both waits are skipped.
    if (_hStopEvent == nullptr) {
        DiagTrace(nullptr, __LINE__, "@StopLogListenersAndFreeMemory|_hStopEvent == 0");
    } else if (!os::SetEvent(_hStopEvent)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StopLogListenersAndFreeMemory|On SetEvent");
    } else {
        // The waits run one after the other, so two hung listeners can hold this call for about
        // 10000 ms.
        EndListener(&_hLogMgmtListenerThread,
                    {"@StopLogListenersAndFreeMemory|_hLogMgmtListenerThread == 0",
                     "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogMgmtListenerThread) timeout exceeded "
                     "(%d ms)",
                     "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogMgmtListenerThread)",
                     "@StopLogListenersAndFreeMemory|On CloseHandle(_hLogMgmtListenerThread)"},
                    __LINE__);
        EndListener(&_hLogFlushListenerThread,
                    {"@StopLogListenersAndFreeMemory|_hLogFlushListenerThread == 0",
                     "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogFlushListenerThread) timeout exceeded "
                     "(%d ms)",
                     "@StopLogListenersAndFreeMemory|On WaitForSingleObject(_hLogFlushListenerThread)",
                     "@StopLogListenersAndFreeMemory|On CloseHandle(_hLogFlushListenerThread)"},
                    __LINE__);
        // Each listener waits on its own duplicate of the stop event, so this
        // close cannot pull the handle from under one that is still running.
        if (!os::CloseHandle(_hStopEvent)) {
            HRESULT hr = HResultFromWin32(os::GetLastError());
            DiagTrace(&hr, __LINE__, "@StopLogListenersAndFreeMemory|On CloseHandle(_hStopEvent)");
        }
        _hStopEvent = nullptr;
    }

    // A log-management listener left behind by an earlier teardown may have
    // ended since; only then are the strings it reads free to go.
    ReapListenerThread(&_hLogMgmtListenerThread);
    if (_hLogMgmtListenerThread == nullptr) {
        FreePathString(&_pszLogFileSearchPattern);
        FreePathString(&_pszReferenceFile);
        FreePathString(&_pszLogDirectory);
    }

    {
        // Freeing and clearing under one lock means that a holder of this mutex sees either a live
        // block or null.
        std::lock_guard<std::mutex> lock(SessionBlockMutex());
        os::free(_pSessionProperties);
        _pSessionProperties = nullptr;
    }

    DiagTrace(nullptr, __LINE__, "@StopLogListenersAndFreeMemory|Ended");
}

}  // namespace vorlog
