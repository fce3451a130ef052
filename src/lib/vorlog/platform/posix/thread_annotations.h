// Lock annotations for clang's thread-safety analysis (-Wthread-safety),
// empty for other compilers, and a mutex that carries them: libstdc++'s
// std::mutex does not, so members guarded by one could not be checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#if defined(__clang__)
#define VORLOG_TSA(x) __attribute__((x))
#else
#define VORLOG_TSA(x)
#endif

#define CAPABILITY(x) VORLOG_TSA(capability(x))
#define SCOPED_CAPABILITY VORLOG_TSA(scoped_lockable)
#define GUARDED_BY(x) VORLOG_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VORLOG_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORLOG_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORLOG_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORLOG_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORLOG_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLOG_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORLOG_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLOG_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORLOG_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORLOG_TSA(no_thread_safety_analysis)

namespace vorlog {

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { m_.lock(); }
    void Unlock() RELEASE() { m_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // In a forked child, where another thread of the parent may have held it.
    void ForgetInChild() { new (&m_) std::mutex; }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for its scope; Unlock and Lock let it go and take it again
// in between. Waits on a condition variable go through it, so that the
// analysis sees the mutex held before and after (and the variable waits on
// the very mutex the lock holds).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // One wait (it may end spuriously); the caller checks its condition.
    void Wait(std::condition_variable& cv) { cv.wait(lock_); }
    // False when the deadline passed.
    bool WaitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
        return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace vorlog
