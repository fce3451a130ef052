// Kernel objects, threads and waits: real signalling, real threads.
#include <algorithm>

#include "fake_internal.h"

namespace vorlog::fake {

using namespace detail;

// Handle values start at 0x1000 and step by 4, so the first two are 0x1000 and 0x1004. A closed
// value is not handed out again while the counter runs on, so a stale handle fails the lookup
// instead of reaching a newer object. The table entry owns one reference to the object. Call with
// the lock held.
HANDLE detail::NewHandleLocked(std::shared_ptr<Object> object) {
    std::uintptr_t h = S().nextHandle;
    S().nextHandle += 4;
    S().handles[h] = std::move(object);
    return reinterpret_cast<HANDLE>(h);
}

// Gives null for a handle that was never issued or is already closed. The returned pointer shares
// ownership, so the object outlives a close of its handle for as long as the caller keeps it.
std::shared_ptr<Object> detail::ObjectLocked(HANDLE h) {
    auto it = S().handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == S().handles.end() ? nullptr : it->second;
}

void detail::ResetObjectsLocked() {}

namespace {

// The name table holds weak pointers: a name resolves only while something still owns the object,
// normally an open handle. An expired entry may stay in the map, and lock() then yields null just
// as for an unknown name. Names match exactly, including case.
std::shared_ptr<Object> NamedLocked(std::string_view name) {
    auto it = S().named.find(std::string(name));
    if (it == S().named.end()) return nullptr;
    return it->second.lock();
}

}  // namespace

// Counts handles, not objects: one event created and then opened again by name counts as two.
std::size_t OpenHandleCount(ObjectKind kind) {
    std::lock_guard<std::mutex> lock(Lock());
    std::size_t n = 0;
    for (auto& [h, obj] : S().handles) {
        if (kind == ObjectKind::Any || obj->kind == kind) ++n;
    }
    return n;
}

bool NamedObjectExists(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    return NamedLocked(name) != nullptr;
}

// Signals from the test side without going through Enter, so the call is not logged or counted and
// no scripted fault applies.
bool SetNamedEvent(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = NamedLocked(name);
    if (!obj || obj->kind != ObjectKind::Event) return false;
    obj->signalled = true;
    Changed().notify_all();
    return true;
}

// Timers never expire by the clock here; this call alone signals one. The stored schedule is not
// consulted, and several calls before a wait raise fireCount each time but leave just one signal
// to consume.
bool FireTimer(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = NamedLocked(name);
    if (!obj || obj->kind != ObjectKind::Timer) return false;
    obj->signalled = true;
    ++obj->fireCount;
    Changed().notify_all();
    return true;
}

// Looks without consuming, so an auto-reset object stays signalled for the next wait.
bool IsNamedObjectSignalled(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = NamedLocked(name);
    return obj && obj->signalled;
}

std::optional<TimerSchedule> TimerScheduleOf(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = NamedLocked(name);
    if (!obj || obj->kind != ObjectKind::Timer) return std::nullopt;
    return obj->schedule;
}

int RunningThreadCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().runningThreads;
}

// Returns true once the count is zero, at once if no thread runs, and false on time-out. Each
// thread lowers the count under the lock after its routine has returned, so true means that every
// started routine has finished.
bool WaitForThreadsToEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(Lock());
    return Changed().wait_for(lock, timeout, [] { return S().runningThreads == 0; });
}

void SetWaitTimeouts(WaitTimeouts mode) {
    std::lock_guard<std::mutex> lock(Lock());
    S().waitTimeouts = mode;
}

// The key is the operation name plus the call number that Enter gives it, so the two wait
// functions are scripted separately. A second script for the same pair replaces the first.
void ScriptWaitResult(std::string_view op, int nth, DWORD result, DWORD lastError) {
    std::lock_guard<std::mutex> lock(Lock());
    S().scriptedWaits[{std::string(op), nth}] = ScriptedWait{result, lastError};
}

// Affects only sleeps that begin afterwards, since Sleep reads the flag once on entry.
void HoldSleeps() {
    std::lock_guard<std::mutex> lock(Lock());
    S().sleepsHeld = true;
}

void ReleaseSleeps() {
    std::lock_guard<std::mutex> lock(Lock());
    S().sleepsHeld = false;
    Changed().notify_all();
}

int SleepersWaiting() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().sleepersWaiting;
}

// Lets a test be sure that a thread is parked in Sleep before it goes on. Sleep notifies after
// raising the count, which wakes this wait.
bool WaitForSleeper(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(Lock());
    return Changed().wait_for(lock, timeout, [] { return S().sleepersWaiting > 0; });
}

std::vector<DWORD> SleepDurations() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().sleeps;
}

}  // namespace vorlog::fake

namespace vorlog::os {

using namespace vorlog::fake;
using namespace vorlog::fake::detail;

namespace {

// Creates or opens a named object of `kind`; an unnamed one is always new.
HANDLE CreateObject(ObjectKind kind, bool manualReset, bool initialState, const char* name) {
    // The lock spans both the lookup and the registration, so two threads creating the same name
    // end up with one shared object.
    std::lock_guard<std::mutex> lock(Lock());
    if (name != nullptr && name[0] != '\0') {
        if (std::shared_ptr<Object> existing = NamedLocked(name)) {
            // All kinds share one name space: asking for a timer under the name of a live event
            // fails.
            if (existing->kind != kind) {
                SetError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // The caller gets a second handle to the same object; its reset mode and initial state
            // arguments are ignored. ERROR_ALREADY_EXISTS beside a valid handle is how a caller
            // tells opening from creating.
            HANDLE h = NewHandleLocked(existing);
            SetError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    auto obj = std::make_shared<Object>();
    obj->kind = kind;
    obj->manualReset = manualReset;
    obj->signalled = initialState;
    if (name != nullptr) obj->name = name;
    // Assignment also overwrites an expired entry left by an earlier object of this name. The
    // table does not own the object; the handle made next keeps it alive after this function
    // returns.
    if (!obj->name.empty()) S().named[obj->name] = obj;
    HANDLE h = NewHandleLocked(obj);
    // Clears the error so that a caller checking for ERROR_ALREADY_EXISTS does not read a value
    // left by an earlier call.
    SetError(ERROR_SUCCESS);
    return h;
}

bool Waitable(const Object& o) {
    return o.kind == ObjectKind::Event || o.kind == ObjectKind::Timer || o.kind == ObjectKind::Thread;
}

// Applies the side effect of a satisfied wait: an auto-reset event or timer goes back to
// non-signalled, so one signal releases one waiter. A finished thread stays signalled for good.
void Consume(Object& o) {
    if (!o.manualReset && o.kind != ObjectKind::Thread) o.signalled = false;
}

DWORD Wait(std::string_view op, const Entered& e, DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
           DWORD dwMilliseconds) {
    // Results are decided in order: a fault first, then a scripted result, then the argument
    // checks, then the real state. A scripted call therefore returns without looking at its
    // handles or consuming any signal.
    if (e.fault) {
        SetError(*e.fault);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(Lock());
    auto scripted = S().scriptedWaits.find({std::string(op), e.callNumber});
    if (scripted != S().scriptedWaits.end()) {
        SetError(scripted->second.lastError);
        return scripted->second.result;
    }
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Fixed once before the loop, so wake-ups caused by unrelated objects do not restart the
    // time-out. An INFINITE wait does not use it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        // Handles are looked up on every pass: one closed during the wait fails it.
        std::vector<std::shared_ptr<Object>> objects;
        for (DWORD i = 0; i < nCount; ++i) {
            std::shared_ptr<Object> obj = ObjectLocked(lpHandles[i]);
            // During shutdown every wait fails here, even an INFINITE one, once it is woken.
            if (!obj || !Waitable(*obj) || S().shuttingDown) {
                SetError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            objects.push_back(std::move(obj));
        }
        if (bWaitAll) {
            // Nothing is consumed until all objects are signalled together. With two auto-reset
            // events and only the first set, the first keeps its signal and stays available to
            // other waiters.
            if (std::all_of(objects.begin(), objects.end(), [](auto& o) { return o->signalled; })) {
                for (auto& o : objects) Consume(*o);
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins and only that object is consumed. If handles 1 and 2
            // of three are signalled, the result is WAIT_OBJECT_0 + 1 and handle 2 keeps its
            // signal for a later wait.
            for (DWORD i = 0; i < nCount; ++i) {
                if (objects[i]->signalled) {
                    Consume(*objects[i]);
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        // Tested after the state, so a zero time-out is a poll that can still succeed. In
        // Immediate mode a 5000 ms wait behaves the same way, while INFINITE still blocks.
        if (dwMilliseconds == 0 || (dwMilliseconds != INFINITE && S().waitTimeouts == WaitTimeouts::Immediate)) {
            return WAIT_TIMEOUT;
        }
        // Releases the lock while blocked. No predicate is needed, because the loop checks the
        // handles and states again after each wake-up, spurious ones included.
        if (dwMilliseconds == INFINITE) {
            Changed().wait(lock);
        } else if (Changed().wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a signal may have come with the time-out.
            bool any = false;
            for (DWORD i = 0; i < nCount && !any; ++i) {
                std::shared_ptr<Object> obj = ObjectLocked(lpHandles[i]);
                any = obj && obj->signalled;
            }
            if (!any) return WAIT_TIMEOUT;
        }
    }
}

// Renders the array for the call log. A null array gives "{}" whatever the count, because this
// runs before Wait rejects it.
std::string HandleList(DWORD n, const HANDLE* h) {
    std::string r = "{";
    for (DWORD i = 0; h != nullptr && i < n; ++i) {
        if (i > 0) r += " ";
        r += HandleText(h[i]);
    }
    return r + "}";
}

}  // namespace

HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    Entered e = Enter("CreateEventA", {HandleText(lpEventAttributes), Dec(bManualReset), Dec(bInitialState), Quote(lpName)});
    if (e.fault) {
        SetError(*e.fault);
        return nullptr;
    }
    // Any non-zero BOOL counts as true, hence the comparison with FALSE.
    return CreateObject(ObjectKind::Event, bManualReset != FALSE, bInitialState != FALSE, lpName);
}

namespace {

// SetEvent and ResetEvent differ only in the state they leave.
BOOL SignalEvent(const char* op, HANDLE hEvent, bool signalled) {
    Entered e = Enter(op, {HandleText(hEvent)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    // The lock is taken only after Enter, since hooks run without it. The handle is looked up
    // afterwards, so a hook that closes it makes this call fail.
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hEvent);
    if (!obj || obj->kind != ObjectKind::Event) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->signalled = signalled;
    // Clearing a signal cannot satisfy a wait, so only setting one wakes the waiters.
    if (signalled) Changed().notify_all();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE hEvent) { return SignalEvent("SetEvent", hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return SignalEvent("ResetEvent", hEvent, false); }

HANDLE CreateWaitableTimerA(void* lpTimerAttributes, BOOL bManualReset, const char* lpTimerName) {
    Entered e = Enter("CreateWaitableTimerA", {HandleText(lpTimerAttributes), Dec(bManualReset), Quote(lpTimerName)});
    if (e.fault) {
        SetError(*e.fault);
        return nullptr;
    }
    return CreateObject(ObjectKind::Timer, bManualReset != FALSE, false, lpTimerName);
}

BOOL SetWaitableTimer(HANDLE hTimer, const LONGLONG* lpDueTime, LONG lPeriod, void* pfnCompletionRoutine,
                      void* lpArgToCompletionRoutine, BOOL fResume) {
    Entered e = Enter("SetWaitableTimer", {HandleText(hTimer), lpDueTime == nullptr ? "NULL" : Dec(*lpDueTime),
                                           Dec(lPeriod), HandleText(pfnCompletionRoutine),
                                           HandleText(lpArgToCompletionRoutine), Dec(fResume)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hTimer);
    if (!obj || obj->kind != ObjectKind::Timer || lpDueTime == nullptr || lPeriod < 0) {
        // A bad handle takes precedence over bad arguments: a null due time on a valid timer gives
        // ERROR_INVALID_PARAMETER, but on an event handle it gives ERROR_INVALID_HANDLE.
        SetError(obj && obj->kind == ObjectKind::Timer ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Arming a timer makes it non-signalled until its next expiry, which the test drives.
    obj->signalled = false;
    // The schedule is only recorded, for TimerScheduleOf to return; nothing starts counting down.
    obj->schedule = TimerSchedule{true, *lpDueTime, lPeriod};
    SetError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE CreateThread(void* lpThreadAttributes, std::size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId) {
    Entered e = Enter("CreateThread", {HandleText(lpThreadAttributes), Dec(static_cast<std::int64_t>(dwStackSize)),
                                       "routine", HandleText(lpParameter), Hex(dwCreationFlags),
                                       lpThreadId == nullptr ? "NULL" : "ptr"});
    if (e.fault) {
        SetError(*e.fault);
        return nullptr;
    }
    if (lpStartAddress == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD id = NextThreadId();
    std::lock_guard<std::mutex> lock(Lock());
    auto obj = std::make_shared<Object>();
    obj->kind = ObjectKind::Thread;
    obj->manualReset = true;
    HANDLE h = NewHandleLocked(obj);
    // Counted before the thread starts, so WaitForThreadsToEnd called right after CreateThread
    // cannot see zero while the routine has yet to run.
    ++S().runningThreads;
    // The lambda shares ownership of the object, so the exit code has somewhere to go even if the
    // caller closes the handle while the routine runs.
    S().threads.emplace_back([obj, id, lpStartAddress, lpParameter] {
        AssignThreadId(id);
        DWORD code = lpStartAddress(lpParameter);
        // Taken only after the routine returns, because the routine calls operations that need
        // this lock. Exit code, signal and thread count then change together, and one notification
        // serves both handle waiters and WaitForThreadsToEnd.
        std::lock_guard<std::mutex> inner(Lock());
        obj->exitCode = code;
        obj->signalled = true;
        --S().runningThreads;
        Changed().notify_all();
    });
    if (lpThreadId != nullptr) *lpThreadId = id;
    return h;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    Entered e = Enter("WaitForMultipleObjects", {Dec(nCount), HandleList(nCount, lpHandles), Dec(bWaitAll),
                                                 dwMilliseconds == INFINITE ? "INFINITE" : Dec(dwMilliseconds)});
    return Wait("WaitForMultipleObjects", e, nCount, lpHandles, bWaitAll, dwMilliseconds);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Entered e = Enter("WaitForSingleObject",
                      {HandleText(hHandle), dwMilliseconds == INFINITE ? "INFINITE" : Dec(dwMilliseconds)});
    // A single wait is a one-element wait-any, so success is plain WAIT_OBJECT_0.
    return Wait("WaitForSingleObject", e, 1, &hHandle, FALSE, dwMilliseconds);
}

// No real time passes: the requested duration is recorded and the call returns at once, unless
// sleeps are held. A held call blocks until ReleaseSleeps or shutdown, whatever its duration.
void Sleep(DWORD dwMilliseconds) {
    Enter("Sleep", {Dec(dwMilliseconds)});
    std::unique_lock<std::mutex> lock(Lock());
    S().sleeps.push_back(dwMilliseconds);
    if (!S().sleepsHeld) return;
    ++S().sleepersWaiting;
    Changed().notify_all();
    Changed().wait(lock, [] { return !S().sleepsHeld || S().shuttingDown; });
    --S().sleepersWaiting;
}

BOOL CloseHandle(HANDLE hObject) {
    Entered e = Enter("CloseHandle", {HandleText(hObject)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hObject);
    // Find handles share the table but are refused here, as they are not closed with CloseHandle
    // on Windows.
    if (!obj || obj->kind == ObjectKind::Find) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Removes this handle only. The object, and its name if it has one, live on while another
    // handle refers to it.
    S().handles.erase(reinterpret_cast<std::uintptr_t>(hObject));
    // A waiter on this handle must see that it is gone.
    Changed().notify_all();
    return TRUE;
}

// The Windows pseudo-handle for the current process. It has no entry in the handle table;
// DuplicateHandle compares against it directly.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    Entered e = Enter("DuplicateHandle", {HandleText(hSourceProcessHandle), HandleText(hSourceHandle),
                                          HandleText(hTargetProcessHandle), lpTargetHandle == nullptr ? "NULL" : "ptr",
                                          Hex(dwDesiredAccess), Dec(bInheritHandle), Hex(dwOptions)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    // Only duplication within the current process is modelled, so both process arguments must be
    // the pseudo-handle.
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Both handles will refer to one object: setting an event through the copy is seen by a wait
    // on the source, and closing either leaves the other usable.
    std::shared_ptr<Object> obj = ObjectLocked(hSourceHandle);
    if (!obj || obj->kind == ObjectKind::Find) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpTargetHandle = NewHandleLocked(obj);
    // The new handle already owns a reference, so removing the source moves the object to the new
    // value and leaves the open handle count as it was.
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) S().handles.erase(reinterpret_cast<std::uintptr_t>(hSourceHandle));
    return TRUE;
}

}  // namespace vorlog::os
