#include "vorlog/platform/posix/trace/new_file_signal.h"

#include "vorlog/platform/platform.h"

#include <atomic>
#include <cstdint>

namespace vorlog::trace {
namespace {

// The names of the core's log-management listener: the event it waits on,
// and the turn that a run holds (an auto-reset event, signalled while no run
// is under way).
constexpr const char* kNewFileEventName = "Local\\Hvn_Log_Management_New_File_Event";
constexpr const char* kTrimTurnName = "Local\\Hvn_Log_Management_Trim_Turn";
// Set by a listener after each look at the directory (manual-reset).
constexpr const char* kLookedEventName = "Local\\Hvn_Log_Management_Looked_Event";

// Files this process began since it last saw a look; past kFilesAheadOfALook
// the next file waits for one. A wait that timed out marks the listeners
// slow, and no file waits again until a look is seen: a stalled listener
// costs one wait, not one per file.
std::atomic<std::uint32_t> g_filesSinceLook{0};
std::atomic<bool> g_listenersSlow{false};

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

void SignalTraceFileBegun(std::uint32_t files) {
    const DWORD saved = os::GetLastError();
    WaitWhileTrimming();
    // Opened only where a listener made it: a session without listeners
    // never waits for a look.
    HANDLE looked = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kLookedEventName);
    const bool listening = looked != nullptr && os::GetLastError() == ERROR_ALREADY_EXISTS;
    if (listening && os::WaitForSingleObject(looked, 0) == WAIT_OBJECT_0) {
        os::ResetEvent(looked);
        g_filesSinceLook.store(0, std::memory_order_relaxed);
        g_listenersSlow.store(false, std::memory_order_relaxed);
    }
    HANDLE h = os::CreateEventA(nullptr, /*bManualReset=*/FALSE, /*bInitialState=*/FALSE, kNewFileEventName);
    if (h != nullptr) {
        os::SetEvent(h);
        os::CloseHandle(h);
    }
    // A writer faster than the listeners' looks stays a few files ahead of
    // the last one, however long the listener thread waits for a processor.
    if (listening && g_filesSinceLook.fetch_add(files, std::memory_order_relaxed) + files > kFilesAheadOfALook &&
        !g_listenersSlow.load(std::memory_order_relaxed)) {
        if (os::WaitForSingleObject(looked, kWaitForTrimMs) == WAIT_OBJECT_0) {
            os::ResetEvent(looked);
            g_filesSinceLook.store(0, std::memory_order_relaxed);
        } else {
            g_listenersSlow.store(true, std::memory_order_relaxed);
        }
    }
    if (looked != nullptr) os::CloseHandle(looked);
    os::SetLastError(saved);
}

}  // namespace vorlog::trace
