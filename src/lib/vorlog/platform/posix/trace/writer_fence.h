// The asymmetric fence between a writer and a revoker. A writer marks itself
// busy and then reads the enable word and its revoke mark; a revoker sets
// those and then reads the busy marks. Either side must see the other's
// store (store-load ordering). membarrier() lets the revoker pay for that
// alone; where the kernel refuses it, the writers fall back to a full fence.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define VORLOG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLOG_TSAN 1
#endif
#endif

namespace vorlog::trace::session {

extern std::atomic<bool> g_writerFence;

// At each start: asks the kernel for the expedited barrier.
void RegisterMembarrier();
// The revoker's half.
void RevokerFence();

// The writer's half: marks the thread inside the write path.
inline void EnterWritePath(std::atomic<std::uint32_t>* busy) {
#if defined(VORLOG_TSAN)
    busy->store(1, std::memory_order_seq_cst);
#else
    busy->store(1, std::memory_order_relaxed);
    if (g_writerFence.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
#endif
}

}  // namespace vorlog::trace::session
