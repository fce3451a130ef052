#include "vorlog/platform/posix/sync/sync_core.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "vorlog/platform/posix/sync/sync_wait.h"

namespace vorlog::posix {
namespace {

timespec ToTimespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

long FutexWaitOne(std::atomic<std::uint32_t>& word, std::uint32_t expected, bool shared, std::int64_t deadlineNs) {
    timespec ts = ToTimespec(deadlineNs);
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, which spares
    // recomputing a relative timeout after each spurious return.
    const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, expected,
                   deadlineNs == kNoDeadline ? nullptr : &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

std::atomic<bool> gNoFutexWaitv{false};

}  // namespace

std::int64_t MonotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void InitSyncCore(SyncCore& core, SyncKind kind, bool manualReset, bool initialState) {
    core.word.store(0, std::memory_order_relaxed);
    core.kind = kind;
    core.manualReset = manualReset ? 1 : 0;
    core.signalled = initialState ? 1 : 0;
    core.armed = 0;
    core.dueNs = 0;
    core.periodNs = 0;
}

void RefreshTimer(SyncCore& core, std::int64_t nowNs) {
    if (core.kind != SyncKind::kTimer || !core.armed || nowNs < core.dueNs) return;
    core.signalled = 1;
    if (core.periodNs > 0) {
        const std::int64_t missed = (nowNs - core.dueNs) / core.periodNs + 1;
        core.dueNs += missed * core.periodNs;
    } else {
        core.armed = 0;
    }
}

bool TryAcquire(SyncCore& core, std::int64_t nowNs) {
    RefreshTimer(core, nowNs);
    if (!core.signalled) return false;
    if (!core.manualReset) core.signalled = 0;
    return true;
}

std::int64_t NextDueNs(const SyncCore& core) {
    return core.kind == SyncKind::kTimer && core.armed ? core.dueNs : kNoDeadline;
}

void SignalCore(SyncCore& core) {
    core.signalled = 1;
    core.word.fetch_add(1, std::memory_order_release);
}

void ResetCore(SyncCore& core) { core.signalled = 0; }

void ArmTimer(SyncCore& core, std::int64_t dueNs, std::int64_t periodNs) {
    // Setting a timer cancels a pending signal, as on Windows.
    core.signalled = 0;
    core.armed = 1;
    core.dueNs = dueNs;
    core.periodNs = periodNs;
    // Waiters sleep until the old due time; they must look at the new one.
    core.word.fetch_add(1, std::memory_order_release);
}

void WakeAll(std::atomic<std::uint32_t>& word, bool shared) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

void BlockOnWords(Waitable* const* objects, const std::uint32_t* expected, std::size_t count,
                  std::int64_t deadlineNs) {
    if (count == 1) {
        FutexWaitOne(objects[0]->Word(), expected[0], objects[0]->SharedWord(), deadlineNs);
        return;
    }
    if (!gNoFutexWaitv.load(std::memory_order_relaxed)) {
        futex_waitv waiters[kMaxWaitObjects] = {};
        for (std::size_t i = 0; i < count; ++i) {
            waiters[i].val = expected[i];
            waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(&objects[i]->Word());
            waiters[i].flags = FUTEX_32 | (objects[i]->SharedWord() ? 0 : FUTEX_PRIVATE_FLAG);
        }
        timespec ts = ToTimespec(deadlineNs);
        const long r = syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u,
                               deadlineNs == kNoDeadline ? nullptr : &ts, CLOCK_MONOTONIC);
        if (r >= 0 || errno != ENOSYS) return;
        gNoFutexWaitv.store(true, std::memory_order_relaxed);
    }
    // Kernels before 5.16 cannot block on several words: block on the first
    // and look at the others every few milliseconds.
    constexpr std::int64_t kSliceNs = 5000000;
    const std::int64_t slice = MonotonicNowNs() + kSliceNs;
    FutexWaitOne(objects[0]->Word(), expected[0], objects[0]->SharedWord(),
                 deadlineNs < slice ? deadlineNs : slice);
}

DWORD WaitForAny(const std::shared_ptr<Waitable>* objects, std::size_t count, DWORD milliseconds) {
    Waitable* raw[kMaxWaitObjects];
    std::uint32_t expected[kMaxWaitObjects];
    for (std::size_t i = 0; i < count; ++i) raw[i] = objects[i].get();

    const std::int64_t deadline =
        milliseconds == INFINITE ? kNoDeadline : MonotonicNowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
    for (;;) {
        // The words are read before the states: a change after this read
        // makes the futex wait return at once instead of being slept through.
        for (std::size_t i = 0; i < count; ++i) expected[i] = raw[i]->Word().load(std::memory_order_acquire);
        const std::int64_t now = MonotonicNowNs();
        std::int64_t wakeAt = deadline;
        for (std::size_t i = 0; i < count; ++i) {
            const bool acquired = raw[i]->WithCore([&](SyncCore& core) {
                if (TryAcquire(core, now)) return true;
                const std::int64_t due = NextDueNs(core);
                if (due < wakeAt) wakeAt = due;
                return false;
            });
            if (acquired) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        // Only a deadline that has passed ends the wait: spurious futex
        // returns and early timeouts loop, so a wait never returns early.
        if (now >= deadline) return WAIT_TIMEOUT;
        BlockOnWords(raw, expected, count, wakeAt);
    }
}

}  // namespace vorlog::posix
