#include "vorlog/platform/posix/trace/sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

namespace vorlog::trace {
namespace {

struct Range {
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::uint32_t> losses{0};
};

Range g_ranges[kMaxGuardedRanges];
std::mutex g_installMutex;
bool g_installed = false;
struct sigaction g_previous {};

bool Replace(Range& r) {
    const std::uintptr_t base = r.base.load(std::memory_order_acquire);
    const std::size_t bytes = r.bytes.load(std::memory_order_acquire);
    if (base == 0 || bytes == 0) return false;
    // mmap is a plain system call: safe in a handler. The pages become zeros,
    // which no block header passes, and the counter tells the block's writer why.
    void* at = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    r.losses.fetch_add(1, std::memory_order_release);
    return true;
}

void OnSigbus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    for (Range& r : g_ranges) {
        const std::uintptr_t base = r.base.load(std::memory_order_acquire);
        if (base != 0 && addr >= base && addr - base < r.bytes.load(std::memory_order_acquire)) {
            if (Replace(r)) return;  // the store is retried on the new pages
            break;
        }
    }
    // Not ours: what the process would have done without us.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: returning re-runs the faulting instruction, which
    // now ends the process as it would have (an ignored SIGBUS from a fault
    // cannot be ignored either).
    signal(SIGBUS, SIG_DFL);
}

void Install() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_installed) return;
    struct sigaction sa {};
    sa.sa_sigaction = &OnSigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &g_previous) == 0) g_installed = true;
}

}  // namespace

int GuardRange(void* base, std::size_t bytes) {
    Install();
    std::lock_guard<std::mutex> lock(g_installMutex);
    for (int i = 0; i < kMaxGuardedRanges; ++i) {
        Range& r = g_ranges[i];
        if (r.base.load(std::memory_order_relaxed) != 0) continue;
        r.losses.store(0, std::memory_order_relaxed);
        r.bytes.store(bytes, std::memory_order_release);
        r.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return i;
    }
    return -1;
}

void UnguardRange(int index) {
    if (index < 0 || index >= kMaxGuardedRanges) return;
    std::lock_guard<std::mutex> lock(g_installMutex);
    g_ranges[index].base.store(0, std::memory_order_release);
    g_ranges[index].bytes.store(0, std::memory_order_release);
}

std::uint32_t GuardLosses(int index) {
    if (index < 0 || index >= kMaxGuardedRanges) return 0;
    return g_ranges[index].losses.load(std::memory_order_acquire);
}

void GuardReplace(int index) {
    if (index < 0 || index >= kMaxGuardedRanges) return;
    Replace(g_ranges[index]);
}

void GuardForgetInChild() {
    new (&g_installMutex) std::mutex;
    for (Range& r : g_ranges) {
        r.base.store(0, std::memory_order_relaxed);
        r.bytes.store(0, std::memory_order_relaxed);
    }
}

}  // namespace vorlog::trace
