#include "vorlog/platform/posix/trace/event_clock.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace vorlog::trace::session {
namespace {

std::mutex g_calibration;
std::uint64_t g_startTsc = 0;  // under g_calibration
std::uint64_t g_startNs = 0;

bool KernelClockIsTsc() {
    std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (f == nullptr) return false;
    char name[32] = {};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    return read && std::strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || name[3] == '\0');
}

// A TSC read between two clock reads: the pair with the narrowest window of a few.
void Pair(std::uint64_t* tsc, std::uint64_t* ns) {
    std::uint64_t best = ~std::uint64_t{0};
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t a = MonotonicNs();
        const std::uint64_t t = ReadTsc();
        const std::uint64_t b = MonotonicNs();
        if (b - a < best) {
            best = b - a;
            *tsc = t;
            *ns = a + (b - a) / 2;
        }
    }
}

std::uint64_t ScaleOf(std::uint64_t ticks, std::uint64_t ns) {
    if (ticks == 0 || ns == 0) return 0;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) << 32) / ticks);
}

}  // namespace

std::atomic<std::uint64_t> g_tscScale{0};

void CalibrateEventClock() {
    std::lock_guard<std::mutex> lock(g_calibration);
    g_tscScale.store(0, std::memory_order_relaxed);
#if defined(VORLOG_HAVE_TSC)
    if (!KernelClockIsTsc()) return;
    Pair(&g_startTsc, &g_startNs);
    // A millisecond gives the first scale to about 1e-4; the helper refines it.
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
    std::uint64_t tsc = 0, ns = 0;
    Pair(&tsc, &ns);
    if (tsc <= g_startTsc || ns <= g_startNs) return;
    g_tscScale.store(ScaleOf(tsc - g_startTsc, ns - g_startNs), std::memory_order_relaxed);
#endif
}

void RefineEventClock() {
    std::lock_guard<std::mutex> lock(g_calibration);
    if (g_tscScale.load(std::memory_order_relaxed) == 0) return;
    std::uint64_t tsc = 0, ns = 0;
    Pair(&tsc, &ns);
    if (tsc <= g_startTsc || ns <= g_startNs) return;
    const std::uint64_t scale = ScaleOf(tsc - g_startTsc, ns - g_startNs);
    if (scale != 0) g_tscScale.store(scale, std::memory_order_relaxed);
}

}  // namespace vorlog::trace::session
