// The event clock: CLOCK_MONOTONIC nanoseconds, read for each event. Where
// the kernel's clock source is the TSC, a writer reads the TSC instead
// (about 9 ns against 20 for clock_gettime on the development machine) and
// scales it from an anchor it takes at each block start (and every 0.1 s or
// so): a clock_gettime and a TSC read side by side. The scale is measured at the start and refined by
// the helper against CLOCK_MONOTONIC over the session's life, so two
// threads' times agree to within the scale's error over one block's life. A
// thread's times never go back: the writer keeps the later of the scaled
// time and its last one. Elsewhere every read is clock_gettime.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define VORLOG_HAVE_TSC 1
#endif

namespace vorlog::trace::session {

std::uint64_t MonotonicNs();

// ns per TSC tick in 32.32 fixed point; 0: the TSC is not used.
extern std::atomic<std::uint64_t> g_tscScale;

// At each start: whether the TSC may be used, and its scale.
void CalibrateEventClock();
// Now and then from the helper: the scale over the time since the start.
void RefineEventClock();

struct ClockAnchor {
    std::uint64_t tsc = 0;
    std::uint64_t ns = 0;
    std::uint64_t scale = 0;  // 0: clock_gettime for each read
};

inline std::uint64_t ReadTsc() {
#if defined(VORLOG_HAVE_TSC)
    return __rdtsc();
#else
    return 0;
#endif
}

// A new anchor: at a block start.
inline void Anchor(ClockAnchor* a) {
    a->scale = g_tscScale.load(std::memory_order_relaxed);
    if (a->scale == 0) return;
    a->tsc = ReadTsc();
    a->ns = MonotonicNs();
}

inline std::uint64_t EventNow(ClockAnchor* a) {
    if (a->scale == 0) return MonotonicNs();
    const std::uint64_t ticks = ReadTsc() - a->tsc;
    // Past about 0.1 s from the anchor (or a TSC that went back), anchor
    // again: the scale's error counts only over that much.
    if (ticks > (std::uint64_t{1} << 28)) {
        Anchor(a);
        return a->ns;
    }
    return a->ns + static_cast<std::uint64_t>((static_cast<unsigned __int128>(ticks) * a->scale) >> 32);
}

}  // namespace vorlog::trace::session
