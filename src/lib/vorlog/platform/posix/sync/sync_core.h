// What every waitable kernel object of the POSIX back end shares, unnamed or
// named: the state machine of events, waitable timers and threads, and the
// futex word that waiters block on. The state is plain data so that a named
// object can keep it in a segment shared by several processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vorlog/platform/posix/handles.h"

namespace vorlog::posix {

// Monotonic nanoseconds (CLOCK_MONOTONIC: one clock for every process of the
// machine, so due times can live in a shared segment).
std::int64_t MonotonicNowNs();
inline constexpr std::int64_t kNoDeadline = INT64_MAX;

enum class SyncKind : std::uint32_t { kEvent = 1, kTimer = 2, kThread = 3 };

// Guarded by the owning object's lock, except `word`.
struct SyncCore {
    // Bumped (and waiters woken) whenever the object may have become
    // signalled or its due time moved, so that a waiter never sleeps through
    // a change it has not yet looked at.
    std::atomic<std::uint32_t> word;
    SyncKind kind;
    std::uint32_t manualReset;
    std::uint32_t signalled;
    std::uint32_t armed;   // timers: a due time is pending
    std::int64_t dueNs;    // timers: monotonic time of the next expiry
    std::int64_t periodNs; // timers: 0 for a one-shot timer
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void InitSyncCore(SyncCore& core, SyncKind kind, bool manualReset, bool initialState);

// Lock held. Brings a timer's state up to now: an expiry that has passed
// signals the timer once, however many periods went by, and the next due time
// moves past now, as a Windows periodic timer that nobody waited on does.
void RefreshTimer(SyncCore& core, std::int64_t nowNs);

// Lock held. True when the object is signalled at nowNs; an auto-reset object
// is reset by the call, so exactly one waiter receives each signal.
bool TryAcquire(SyncCore& core, std::int64_t nowNs);

// Lock held. The monotonic time at which the object may become signalled on
// its own (a timer's due time), or kNoDeadline.
std::int64_t NextDueNs(const SyncCore& core);

// Lock held; callers wake the waiters after dropping the lock.
void SignalCore(SyncCore& core);
void ResetCore(SyncCore& core);
void ArmTimer(SyncCore& core, std::int64_t dueNs, std::int64_t periodNs);

// Futex helpers on SyncCore::word. shared: the word lies in memory shared
// between processes.
void WakeAll(std::atomic<std::uint32_t>& word, bool shared);

// Every waitable kind: events and timers (unnamed or named) and threads.
class Waitable : public KernelObject {
public:
    // Runs fn(core) under the object's lock and returns its result.
    template <class Fn>
    auto WithCore(Fn&& fn) {
        struct Unlocker {
            Waitable* self;
            ~Unlocker() { self->Unlock(); }
        };
        SyncCore& core = Lock();
        Unlocker unlock{this};
        return fn(core);
    }
    // The word waiters block on; stable for the object's life.
    virtual std::atomic<std::uint32_t>& Word() = 0;
    virtual bool SharedWord() const = 0;
    // Wakes every waiter of this object after a change of its state.
    void WakeWaiters() { WakeAll(Word(), SharedWord()); }

protected:
    virtual SyncCore& Lock() = 0;
    virtual void Unlock() = 0;
};

// The Waitable behind h, or null for a bad handle or a kind that cannot be
// waited on.
std::shared_ptr<Waitable> LookupWaitable(HANDLE h);

}  // namespace vorlog::posix
