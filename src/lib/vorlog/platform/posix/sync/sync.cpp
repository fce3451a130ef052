// Events, waitable timers, threads, waits and handles of the POSIX back end.
// Unnamed objects live in this process; named ones in named_objects.cpp.
#include "vorlog/platform/platform.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/fork.h"
#include "vorlog/platform/posix/handles.h"
#include "vorlog/platform/posix/sync/named_objects.h"
#include "vorlog/platform/posix/sync/sync_core.h"
#include "vorlog/platform/posix/sync/sync_wait.h"

namespace vorlog {
namespace posix {
namespace {

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr DWORD kCreateSuspended = 0x4;
constexpr DWORD kStackSizeIsReservation = 0x10000;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;

class LocalObject : public Waitable {
public:
    LocalObject(SyncKind kind, bool manualReset, bool initialState) {
        InitSyncCore(core_, kind, manualReset, initialState);
    }
    std::atomic<std::uint32_t>& Word() override { return core_.word; }
    bool SharedWord() const override { return false; }

protected:
    SyncCore& Lock() override {
        mutex_.lock();
        return core_;
    }
    void Unlock() override { mutex_.unlock(); }

public:
    // In the child of a fork: a thread that held the lock at the fork does
    // not exist there to release it.
    void RenewLockInChild() { new (&mutex_) std::mutex; }

private:
    std::mutex mutex_;
    SyncCore core_;
};

class ThreadObject;
// The thread object of the calling thread, when CreateThread started it.
thread_local ThreadObject* tlsOwnThread = nullptr;

// Signalled once its routine has returned; stays signalled.
class ThreadObject final : public LocalObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, void* parameter)
        : LocalObject(SyncKind::kThread, /*manualReset=*/true, /*initialState=*/false),
          start_(start),
          parameter_(parameter) {}

    static void* Run(void* arg) {
        // The thread owns itself while it runs, so its handle may be closed at any time.
        std::shared_ptr<ThreadObject> self = std::move(static_cast<ThreadObject*>(arg)->self_);
        tlsOwnThread = self.get();
        self->threadId_.store(os::GetCurrentThreadId(), std::memory_order_release);
        self->threadId_.notify_all();
        const DWORD code = self->start_(self->parameter_);
        self->WithCore([&](SyncCore& core) {
            self->exitCode_ = code;
            SignalCore(core);
            return 0;
        });
        self->WakeWaiters();
        return nullptr;
    }

    DWORD WaitForThreadId() {
        threadId_.wait(0, std::memory_order_acquire);
        return threadId_.load(std::memory_order_acquire);
    }

    std::shared_ptr<ThreadObject> self_;

private:
    LPTHREAD_START_ROUTINE start_;
    void* parameter_;
    std::atomic<DWORD> threadId_{0};
    DWORD exitCode_ = 0;
};

HANDLE Fail(DWORD error) {
    os::SetLastError(error);
    return nullptr;
}

BOOL FailBool(DWORD error) {
    os::SetLastError(error);
    return FALSE;
}

HANDLE CreateSyncObject(SyncKind kind, bool manualReset, bool initialState, const char* name) {
    std::shared_ptr<Waitable> object;
    DWORD lastError = ERROR_SUCCESS;
    // An empty name makes an unnamed object, as on Windows.
    if (name != nullptr && name[0] != '\0') {
        object = CreateOrOpenNamedObject(name, kind, manualReset, initialState, &lastError);
        if (!object) return Fail(lastError);
    } else {
        object = std::make_shared<LocalObject>(kind, manualReset, initialState);
    }
    HANDLE h = InsertHandle(std::move(object));
    os::SetLastError(lastError);
    return h;
}

// Saturating: due times far in the future simply never come.
std::int64_t AddSaturated(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kNoDeadline : INT64_MIN;
    return r;
}

std::int64_t DueTimeToMonotonicNs(LONGLONG dueTime) {
    const std::int64_t now = MonotonicNowNs();
    std::int64_t offsetNs;
    if (dueTime < 0) {
        // Relative, in 100-ns units.
        offsetNs = dueTime < -(INT64_MAX / 100) ? INT64_MAX : -dueTime * 100;
    } else {
        // Absolute UTC FILETIME, taken against the wall clock once: a later
        // change of the wall clock does not move the timer.
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        const std::int64_t nowFileTime =
            kFileTimeUnixEpoch + static_cast<std::int64_t>(real.tv_sec) * 10000000 + real.tv_nsec / 100;
        const std::int64_t diff = dueTime - nowFileTime;  // both non-negative: no overflow
        offsetNs = diff > INT64_MAX / 100 ? INT64_MAX : diff < INT64_MIN / 100 ? INT64_MIN : diff * 100;
    }
    return AddSaturated(now, offsetNs);
}

}  // namespace

std::shared_ptr<Waitable> LookupWaitable(HANDLE h) { return LookupHandleAs<Waitable>(h); }

void ThreadsEndInChild() {
    for (const std::shared_ptr<KernelObject>& object : HandleObjects()) {
        auto* local = dynamic_cast<LocalObject*>(object.get());
        if (local == nullptr) continue;
        local->RenewLockInChild();
        auto* thread = dynamic_cast<ThreadObject*>(local);
        // Only the thread that forked runs on in the child; every other one
        // has ended as far as the child can tell, so a wait for it returns
        // at once instead of running into its time-out.
        if (thread == nullptr || thread == tlsOwnThread) continue;
        thread->WithCore([](SyncCore& core) {
            SignalCore(core);
            return 0;
        });
    }
}

}  // namespace posix

namespace os {

using posix::FailBool;
using posix::SyncCore;
using posix::SyncKind;

HANDLE CreateEventA(void* /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    return posix::CreateSyncObject(SyncKind::kEvent, bManualReset != FALSE, bInitialState != FALSE, lpName);
}

BOOL SetEvent(HANDLE hEvent) {
    auto object = posix::LookupWaitable(hEvent);
    if (!object) return FailBool(ERROR_INVALID_HANDLE);
    const bool isEvent = object->WithCore([](SyncCore& core) {
        if (core.kind != SyncKind::kEvent) return false;
        posix::SignalCore(core);
        return true;
    });
    if (!isEvent) return FailBool(ERROR_INVALID_HANDLE);
    object->WakeWaiters();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto object = posix::LookupWaitable(hEvent);
    if (!object) return FailBool(ERROR_INVALID_HANDLE);
    const bool isEvent = object->WithCore([](SyncCore& core) {
        if (core.kind != SyncKind::kEvent) return false;
        posix::ResetCore(core);
        return true;
    });
    return isEvent ? TRUE : FailBool(ERROR_INVALID_HANDLE);
}

HANDLE CreateWaitableTimerA(void* /*lpTimerAttributes*/, BOOL bManualReset, const char* lpTimerName) {
    return posix::CreateSyncObject(SyncKind::kTimer, bManualReset != FALSE, /*initialState=*/false, lpTimerName);
}

BOOL SetWaitableTimer(HANDLE hTimer, const LONGLONG* lpDueTime, LONG lPeriod, void* pfnCompletionRoutine,
                      void* /*lpArgToCompletionRoutine*/, BOOL fResume) {
    auto object = posix::LookupWaitable(hTimer);
    if (!object) return FailBool(ERROR_INVALID_HANDLE);
    if (lpDueTime == nullptr || lPeriod < 0) return FailBool(ERROR_INVALID_PARAMETER);
    // Completion routines run as APCs in alertable waits, which this back end
    // does not have.
    if (pfnCompletionRoutine != nullptr) return FailBool(ERROR_NOT_SUPPORTED);
    const std::int64_t dueNs = posix::DueTimeToMonotonicNs(*lpDueTime);
    const std::int64_t periodNs = static_cast<std::int64_t>(lPeriod) * 1000000;
    const bool isTimer = object->WithCore([&](SyncCore& core) {
        if (core.kind != SyncKind::kTimer) return false;
        posix::ArmTimer(core, dueNs, periodNs);
        return true;
    });
    if (!isTimer) return FailBool(ERROR_INVALID_HANDLE);
    object->WakeWaiters();
    // As on Windows without resume support: the timer is set, and the last
    // error says that resume is not.
    if (fResume) SetLastError(ERROR_NOT_SUPPORTED);
    return TRUE;
}

HANDLE CreateThread(void* /*lpThreadAttributes*/, std::size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId) {
    if (lpStartAddress == nullptr || (dwCreationFlags & ~(posix::kCreateSuspended | posix::kStackSizeIsReservation)) != 0)
        return posix::Fail(ERROR_INVALID_PARAMETER);
    // No ResumeThread here, so a suspended thread could never run.
    if (dwCreationFlags & posix::kCreateSuspended) return posix::Fail(ERROR_NOT_SUPPORTED);

    auto thread = std::make_shared<posix::ThreadObject>(lpStartAddress, lpParameter);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = dwStackSize < minimum ? minimum : dwStackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    thread->self_ = thread;
    pthread_t tid;
    const int r = pthread_create(&tid, &attr, &posix::ThreadObject::Run, thread.get());
    pthread_attr_destroy(&attr);
    if (r != 0) {
        thread->self_.reset();
        return posix::Fail(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : posix::Win32ErrorFromErrno(r));
    }
    if (lpThreadId != nullptr) *lpThreadId = thread->WaitForThreadId();
    return posix::InsertHandle(std::move(thread));
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    // Waiting for all is not offered: nothing here needs it.
    if (nCount == 0 || nCount > posix::kMaxWaitObjects || lpHandles == nullptr || bWaitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The wait holds the objects, so closing a handle during the wait leaves
    // the wait intact, as on Windows.
    std::shared_ptr<posix::Waitable> objects[posix::kMaxWaitObjects];
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = posix::LookupWaitable(lpHandles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return posix::WaitForAny(objects, nCount, dwMilliseconds);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    const std::int64_t deadline = posix::MonotonicNowNs() + static_cast<std::int64_t>(dwMilliseconds) * 1000000;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000);
    // Absolute, so a signal that interrupts the sleep does not lengthen or shorten it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

BOOL CloseHandle(HANDLE hObject) {
    // Closing a pseudo-handle does nothing and succeeds, as on Windows.
    if (hObject == posix::kCurrentProcess) return TRUE;
    if (!posix::RemoveHandle(hObject)) return FailBool(ERROR_INVALID_HANDLE);
    return TRUE;
}

HANDLE GetCurrentProcess() { return posix::kCurrentProcess; }

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, DWORD dwOptions) {
    // Only this process's handles: there are no handles to other processes here.
    if (hSourceProcessHandle != posix::kCurrentProcess || hTargetProcessHandle != posix::kCurrentProcess)
        return FailBool(ERROR_INVALID_HANDLE);
    if ((dwOptions & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) return FailBool(ERROR_INVALID_PARAMETER);
    // There is no process object behind the pseudo-handle to hand out.
    if (hSourceHandle == posix::kCurrentProcess) return FailBool(ERROR_NOT_SUPPORTED);
    std::shared_ptr<posix::KernelObject> object = posix::LookupHandle(hSourceHandle);
    if (!object) return FailBool(ERROR_INVALID_HANDLE);
    // Windows closes the source whatever else happens.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) posix::RemoveHandle(hSourceHandle);
    // Without a place for the new handle there is nothing to insert: with
    // DUPLICATE_CLOSE_SOURCE that is how a handle is closed "in" a process.
    if (lpTargetHandle != nullptr) *lpTargetHandle = posix::InsertHandle(std::move(object));
    return TRUE;
}

}  // namespace os
}  // namespace vorlog
