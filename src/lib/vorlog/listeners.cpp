#include "vorlog/listeners.h"

#include "vorlog/diag_trace.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/retention.h"
#include "vorlog/session.h"
#include "vorlog/settings.h"
#include "vorlog/strsafe.h"

namespace vorlog {
namespace {

// The listener's own handle to the stop event: the teardown closes the
// module's handle even when it gives up waiting for a listener, and the
// event must stay valid for that listener until it ends.
HANDLE DuplicateStopEvent(HANDLE hStopEvent) {
    // With DUPLICATE_SAME_ACCESS the access argument of 0 is ignored. On failure the last error is
    // left for the caller to report.
    HANDLE hCopy = nullptr;
    HANDLE self = os::GetCurrentProcess();
    if (!os::DuplicateHandle(self, hStopEvent, self, &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
    return hCopy;
}

// Closes a handle and reports a failure without passing it on. The caller hands in its own
// __LINE__ so that the trace line points at the call, and the message goes through "%s" so that it
// is never read as a format.
void CloseReporting(HANDLE h, const char* message, int line) {
    if (!os::CloseHandle(h)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, line, "%s", message);
    }
}

}  // namespace

// Starts the trimming thread and returns the first failure as an HRESULT. The order matters: the
// thread starts last, when both handles in the array are ready.
HRESULT StartLogMgmtListener(HANDLE hStopEvent) {
    DiagTrace(nullptr, __LINE__, "@StartLogMgmtListener|Started");

    // An auto-reset timer goes back to unsignalled when a wait takes its tick, so one tick leads
    // to one trim.
    HANDLE hTimer = os::CreateWaitableTimerA(nullptr, /*bManualReset=*/FALSE, kLogMgmtTimerName);
    if (hTimer == nullptr) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|CreateWaitableTimer returned NULL.");
        return hr;
    }
    // Creating a named timer that already exists succeeds and sets ERROR_ALREADY_EXISTS, so this
    // value must be read before another call can change it. It decides below whether the schedule
    // is set.
    const DWORD createError = os::GetLastError();
    HRESULT hr = HResultFromWin32(createError);
    DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|On CreateWaitableTimer");

    // Only the creator sets the shared schedule; an opened timer keeps its creator's.
    if (createError == ERROR_SUCCESS) {
        // The period is in milliseconds: a setting of 60 seconds gives 60000. A period of 0 would
        // make the timer fire only once.
        const LONG period = static_cast<LONG>(GetVorlogCfgData()->LogMgmtTimerInSec * 1000u);
        DiagTrace(nullptr, __LINE__, "@StartLogMgmtListener|Timer period = %d", static_cast<int>(period));
        // A negative due time is relative and counts units of 100 ns, so -100 is 10 microseconds:
        // the first trim comes almost at once, not after a whole period. The timer stays signalled
        // until a wait takes it, so this tick is not lost if the thread starts later.
        const LONGLONG dueTime = -100;
        if (!os::SetWaitableTimer(hTimer, &dueTime, period, nullptr, nullptr, /*fResume=*/FALSE)) {
            hr = HResultFromWin32(os::GetLastError());
            DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|On SetWaitableTimer:");
            CloseReporting(hTimer, "@StartLogMgmtListener|On CloseHandle", __LINE__);
            return hr;
        }
    }

    HANDLE hOwnStopEvent = DuplicateStopEvent(hStopEvent);
    if (hOwnStopEvent == nullptr) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|On DuplicateHandle");
        CloseReporting(hTimer, "@StartLogMgmtListener|On CloseHandle", __LINE__);
        return hr;
    }

    // The positions are a contract with LogMgmtListener: the timer is 0 and the stop event is 1.
    // The flush listener uses the opposite order.
    _hLogMgmtWaitHandles[0] = hTimer;
    _hLogMgmtWaitHandles[1] = hOwnStopEvent;
    _hLogMgmtListenerThread = os::CreateThread(nullptr, 0, LogMgmtListener, _hLogMgmtWaitHandles, 0, nullptr);
    if (_hLogMgmtListenerThread == nullptr) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|On CreateThread {LogMgmtListener} returned NULL");
        // No thread took over the handles, so they are still this function's to close.
        CloseReporting(hTimer, "@StartLogMgmtListener|On CloseHandle", __LINE__);
        os::CloseHandle(hOwnStopEvent);
        return hr;
    }

    hr = S_OK;
    DiagTrace(&hr, __LINE__, "@StartLogMgmtListener|Returned");
    return hr;
}

namespace {

// What one log-management listener keeps between its runs.
struct MgmtState {
    HANDLE stop = nullptr;
    HANDLE turn = nullptr;      // null: runs take no turn
    HANDLE looked = nullptr;    // null: no writer waits for a look
    bool overTwice = false;     // the line for twice the quota was written and not yet rearmed
};

// This process's turn to trim: taken before a run looks at the directory and
// given back after it, so that one process trims at a time and a trace file
// begun meanwhile waits for the run (SignalTraceFileBegun). False when a
// stop came while waiting; a turn not back in time is taken as lost.
bool TakeTurn(const MgmtState& state, DWORD* result) {
    *result = WAIT_FAILED;
    if (state.turn == nullptr) return true;
    const HANDLE handles[2] = {state.turn, state.stop};
    *result = os::WaitForMultipleObjects(2, handles, FALSE, kTrimTurnWaitMs);
    if (*result == WAIT_OBJECT_0 + 1) return false;
    if (*result == WAIT_TIMEOUT) {
        DiagTrace(nullptr, __LINE__, "@LogMgmtListener|The turn to trim did not come back within %u ms; trimming",
                  static_cast<unsigned>(kTrimTurnWaitMs));
    }
    return true;
}

// Given back when taken, and when taken as lost (so that it comes back at
// all); a wait that failed took nothing and gives nothing back.
void GiveTurn(const MgmtState& state, DWORD result) {
    if (state.turn != nullptr && (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT)) os::SetEvent(state.turn);
}

// One retention run, in this process's turn. A stop while waiting for the
// turn skips the run.
void TrimInTurn(const MgmtState& state) {
    DWORD result = WAIT_FAILED;
    if (!TakeTurn(state, &result)) return;
    TrimLogFiles();
    GiveTurn(state, result);
}

// After a trace file was begun somewhere in the login session: a run when the
// trace files have reached the quota, nothing at all (not even the wait's
// line) below it, so that a busy host under its quota stays silent. A look
// below the quota is made outside the turn: every file begun waits for a run
// in the turn, and a look in it would make every file wait for the look. A
// look at the quota is made again in the turn, so that files begun while it
// is made wait for the run it leads to.
void TrimIfQuotaReached(MgmtState* state, DWORD waitResult) {
    const unsigned long long quotaInMB = GetVorlogCfgData()->QuotaInMB;
    unsigned long long bytes = 0;
    bool measured = MeasureTraceFiles(&bytes);
    DWORD turn = WAIT_FAILED;
    const bool reached = measured && (bytes >> 20) >= quotaInMB;
    if (reached) {
        if (!TakeTurn(*state, &turn)) return;
        measured = MeasureTraceFiles(&bytes);
    }
    const unsigned long long megabytes = bytes >> 20;
    if (!measured || megabytes < quotaInMB) {
        if (measured) state->overTwice = false;
        if (reached) GiveTurn(*state, turn);
        if (state->looked != nullptr) os::SetEvent(state->looked);
        return;
    }
    DiagTrace(nullptr, __LINE__, "@LogMgmtListener|WaitForMultipleObjects returned 0x%08X",
              static_cast<unsigned>(waitResult));
    // Once per episode: written when the trace files reach twice the quota,
    // again only after they were seen below the quota.
    if (megabytes >= 2 * quotaInMB && !state->overTwice) {
        state->overTwice = true;
        DiagTrace(nullptr, __LINE__,
                  "@LogMgmtListener|Trace files at %llu bytes (%f MB), twice the quota of %u MB or more: "
                  "retention does not keep up with the writers",
                  bytes, static_cast<double>(bytes) * (1.0 / 1048576.0), static_cast<unsigned>(quotaInMB));
    }
    TrimLogFiles();
    GiveTurn(*state, turn);
    if (state->looked != nullptr) os::SetEvent(state->looked);
}

// The listener's own named objects; a failure leaves it trimming on the
// timer alone (no new-file event) or without turns.
HANDLE OpenListenerEvent(const char* name, BOOL initialState, const char* failure, int line) {
    HANDLE h = os::CreateEventA(nullptr, /*bManualReset=*/FALSE, initialState, name);
    if (h == nullptr) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, line, "%s", failure);
    }
    return h;
}

}  // namespace

DWORD VL_WINAPI LogMgmtListener(void* lpParameter) {
    // Copied once: the array belongs to the module, the handles to this thread.
    const HANDLE* slots = static_cast<const HANDLE*>(lpParameter);
    // The timer first, the stop next: a pending expiry still trims once
    // before the stop; a new file pending at the stop does not.
    HANDLE handles[3] = {slots[0], slots[1], nullptr};

    DiagTrace(nullptr, __LINE__, "@LogMgmtListener|Started");
    MgmtState state;
    state.stop = handles[1];
    handles[2] = OpenListenerEvent(kLogMgmtNewFileEventName, FALSE,
                                   "@LogMgmtListener|CreateEvent returned NULL for the new-file event", __LINE__);
    state.turn = OpenListenerEvent(kLogMgmtTrimTurnName, TRUE,
                                   "@LogMgmtListener|CreateEvent returned NULL for the turn to trim", __LINE__);
    // Optional: without it writers do not wait for a look, and nothing else changes.
    state.looked = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kLogMgmtLookedEventName);
    const DWORD count = handles[2] != nullptr ? 3 : 2;
    for (;;) {
        DWORD result = os::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        const DWORD waitError = os::GetLastError();
        if (result == WAIT_OBJECT_0 + 2) {
            TrimIfQuotaReached(&state, result);
            continue;
        }
        DiagTrace(nullptr, __LINE__, "@LogMgmtListener|WaitForMultipleObjects returned 0x%08X",
                  static_cast<unsigned>(result));
        if (result == WAIT_OBJECT_0) {
            TrimInTurn(state);
        } else if (result == WAIT_OBJECT_0 + 1) {
            break;
        } else if (result == WAIT_FAILED) {
            // A wait that failed once fails again on the same handles: end
            // rather than spin.
            HRESULT hr = HResultFromWin32(waitError);
            DiagTrace(&hr, __LINE__, "@LogMgmtListener|On WaitForMultipleObjects");
            break;
        }
    }
    DiagTrace(nullptr, __LINE__, "@LogMgmtListener|Thread is exiting ...");
    CloseReporting(handles[0], "@LogMgmtListener|On CloseHandle", __LINE__);
    os::CloseHandle(handles[1]);
    if (handles[2] != nullptr) os::CloseHandle(handles[2]);
    if (state.turn != nullptr) os::CloseHandle(state.turn);
    if (state.looked != nullptr) os::CloseHandle(state.looked);
    DiagTrace(nullptr, __LINE__, "@LogMgmtListener|Ended");
    return 0;
}

// Starts the flushing thread. It returns nothing, so a failure shows only in the trace output and
// the caller goes on without the listener.
void StartLogFlushListener(HANDLE hStopEvent) {
    DiagTrace(nullptr, __LINE__, "@StartLogFlushListener|Started");

    // Manual reset keeps the event signalled from the request until the listener resets it, after
    // the flush and the pause. If the named event already exists it is opened, and the initial
    // state given here is ignored.
    HANDLE hFlushEvent = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kFlushEventName);
    if (hFlushEvent == nullptr) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogFlushListener|CreateEvent returned NULL for hFlushEvent");
        return;
    }
    HRESULT hr = HResultFromWin32(os::GetLastError());
    DiagTrace(&hr, __LINE__, "@StartLogFlushListener|On CreateEvent");

    HANDLE hOwnStopEvent = DuplicateStopEvent(hStopEvent);
    if (hOwnStopEvent == nullptr) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogFlushListener|On DuplicateHandle");
        CloseReporting(hFlushEvent, "@StartLogFlushListener|On CloseHandle", __LINE__);
        return;
    }

    // The stop event comes first here, so it wins when a flush request is pending at the same
    // time; LogFlushListener relies on these positions.
    _hLogFlushWaitHandles[0] = hOwnStopEvent;
    _hLogFlushWaitHandles[1] = hFlushEvent;
    _hLogFlushListenerThread = os::CreateThread(nullptr, 0, LogFlushListener, _hLogFlushWaitHandles, 0, nullptr);
    if (_hLogFlushListenerThread == nullptr) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@StartLogFlushListener|On CreateThread {LogFlushListener} returned NULL");
        CloseReporting(hFlushEvent, "@StartLogFlushListener|On CloseHandle", __LINE__);
        os::CloseHandle(hOwnStopEvent);
        return;
    }

    hr = S_OK;
    DiagTrace(&hr, __LINE__, "@StartLogFlushListener|Returned");
}

// Serves flush requests one at a time until the stop event is set or the wait fails, then closes
// both handles.
DWORD VL_WINAPI LogFlushListener(void* lpParameter) {
    const HANDLE* slots = static_cast<const HANDLE*>(lpParameter);
    const HANDLE handles[2] = {slots[0], slots[1]};

    DiagTrace(nullptr, __LINE__, "@LogFlushListener|Started");
    for (;;) {
        DWORD result = os::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        // Read straight after the wait, before other calls can replace it; it is used only when
        // the wait failed.
        const DWORD waitError = os::GetLastError();
        DiagTrace(nullptr, __LINE__, "@LogFlushListener|WaitForMultipleObjects returned 0x%08X",
                  static_cast<unsigned>(result));
        if (result == WAIT_OBJECT_0) {
            // A flush request still pending at this point is not served by this thread.
            break;
        } else if (result == WAIT_OBJECT_0 + 1) {
            // The flush and the pause run on this thread, so a stop set meanwhile is noticed only
            // at the next wait. The pause also spaces out flushes when requests come in quick
            // succession.
            FlushTraceSession();
            // Requests that arrive during the flush and the pause are served by it.
            os::Sleep(kFlushPauseMs);
            os::ResetEvent(handles[1]);
        } else if (result == WAIT_FAILED) {
            HRESULT hr = HResultFromWin32(waitError);
            DiagTrace(&hr, __LINE__, "@LogFlushListener|On WaitForMultipleObjects");
            break;
        }
    }
    DiagTrace(nullptr, __LINE__, "@LogFlushListener|Thread is exiting ...");
    CloseReporting(handles[1], "@LogFlushListener|On CloseHandle", __LINE__);
    os::CloseHandle(handles[0]);
    DiagTrace(nullptr, __LINE__, "@LogFlushListener|Ended");
    return 0;
}

}  // namespace vorlog
