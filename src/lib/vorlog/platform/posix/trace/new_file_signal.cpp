#include "vorlog/platform/posix/trace/new_file_signal.h"

#include "vorlog/platform/platform.h"

namespace vorlog::trace {
namespace {

// The names of the core's log-management listener: the event it waits on,
// and the turn that a run holds (an auto-reset event, signalled while no run
// is under way).
constexpr const char* kNewFileEventName = "Local\\Hvn_Log_Management_New_File_Event";
constexpr const char* kTrimTurnName = "Local\\Hvn_Log_Management_Trim_Turn";

// Opened and closed at each call: a handle kept would keep the object, and
// with it the login session's namespace, after the session's stop.
void WaitWhileTrimming() {
    HANDLE turn = os::CreateEventA(nullptr, /*bManualReset=*/FALSE, /*bInitialState=*/TRUE, kTrimTurnName);
    if (turn == nullptr) return;
    // Taking the turn shows that no run holds it; it goes back at once.
    if (os::WaitForSingleObject(turn, kWaitForTrimMs) == WAIT_OBJECT_0) os::SetEvent(turn);
    os::CloseHandle(turn);
}

}  // namespace

void SignalTraceFileBegun() {
    const DWORD saved = os::GetLastError();
    WaitWhileTrimming();
    HANDLE h = os::CreateEventA(nullptr, /*bManualReset=*/FALSE, /*bInitialState=*/FALSE, kNewFileEventName);
    if (h != nullptr) {
        os::SetEvent(h);
        os::CloseHandle(h);
    }
    os::SetLastError(saved);
}

}  // namespace vorlog::trace
