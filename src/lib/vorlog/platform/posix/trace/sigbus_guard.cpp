#include "vorlog/platform/posix/trace/sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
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
// The handler ours chains to: written into the slot not in use, then
// published, so that a handler running on another thread reads a whole one.
struct sigaction g_previous[2] {};
std::atomic<int> g_previousAt{0};
// The fault this thread hands to the host's handler now: a host handler
// that chains back to ours (it was installed over ours, and ours over it
// again) hands it back, and then nobody handles it. Compared by its
// siginfo and address, so that a host handler that jumps out of the
// signal leaves nothing that matches a later fault elsewhere.
struct Chained {
    bool active;
    const siginfo_t* info;
    void* addr;
};
__attribute__((tls_model("initial-exec"))) thread_local Chained t_chained = {false, nullptr, nullptr};

bool Replace(Range& r) {
    const std::uintptr_t base = r.base.load(std::memory_order_acquire);
    const std::size_t bytes = r.bytes.load(std::memory_order_acquire);
    if (base == 0 || bytes == 0) return false;
    // mmap is a plain system call: safe in a handler. The pages become zeros,
    // which no block header passes, and the counter tells the block's writer
    // why. Counted first: a writer on another thread whose write copies the
    // zeros must find the count moved when it looks after its write.
    r.losses.fetch_add(1, std::memory_order_seq_cst);
    void* at = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at != MAP_FAILED;
}

void OnSigbus(int sig, siginfo_t* info, void* context);

bool Ours(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == &OnSigbus; }

void Chain(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous[g_previousAt.load(std::memory_order_acquire)];
    void* const addr = info != nullptr ? info->si_addr : nullptr;
    const bool handedBack = t_chained.active && t_chained.info == info && t_chained.addr == addr;
    if (!handedBack) {
        const Chained outer = t_chained;
        t_chained = {true, info, addr};
        bool called = true;
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, context);
        } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
                   previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
            previous.sa_handler(sig);
        } else {
            called = false;
        }
        t_chained = outer;
        if (called) return;
    }
    // The default action: returning re-runs the faulting instruction, which
    // now ends the process as it would have (an ignored SIGBUS from a fault
    // cannot be ignored either).
    signal(SIGBUS, SIG_DFL);
}

void OnSigbus(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const auto addr = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    bool handled = false;
    for (Range& r : g_ranges) {
        const std::uintptr_t base = r.base.load(std::memory_order_acquire);
        if (base != 0 && addr >= base && addr - base < r.bytes.load(std::memory_order_acquire)) {
            handled = Replace(r);  // the store is retried on the new pages
            break;
        }
    }
    // Not ours: what the process would have done without us.
    if (!handled) Chain(sig, info, context);
    errno = savedErrno;
}

// Ours is the process's SIGBUS handler afterwards, chaining to the one it
// finds there when that is another: a host may install its own at any time
// without chaining to ours.
void Install() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0 || Ours(current)) return;
    const int next = 1 - g_previousAt.load(std::memory_order_relaxed);
    g_previous[next] = current;
    g_previousAt.store(next, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_sigaction = &OnSigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, nullptr) != 0) g_previousAt.store(1 - next, std::memory_order_relaxed);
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

void GuardRenew() {
    bool any = false;
    for (const Range& r : g_ranges) any = any || r.base.load(std::memory_order_relaxed) != 0;
    if (any) Install();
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
