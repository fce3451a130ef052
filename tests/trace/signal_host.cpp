// signal_host MODE DIR ...: a tracing host whose signal handler writes
// where a handler may find the thread: anywhere. Every allocation made while
// the handler runs is counted (a handler that allocates deadlocks a host
// whose thread it interrupted inside malloc), and the handler's own writes
// are told apart from the thread's. It ends on its own (an alarm ends a
// hang) and says what it saw on standard output, one line.
//
//   first DIR
//       a thread's very first write (id 2) is made by a handler, on that
//       thread; then "result R allocations A".
//   roll DIR
//       a thread writes a few events; a handler on it writes enough events
//       (id 3) for its blocks to fill and its lane to roll to new files;
//       then "accepted A of N allocations M files-before F files-after G".
//   inside DIR CALL
//       the handler comes at the thread's first file write inside CALL:
//       flush (the main thread's flush, which revokes the thread's own
//       block) or end (a thread's end, which writes its last block), after
//       10 events (id 1) of the thread; the handler writes one (id 2); then
//       "result R lost L" (the session's EventsLost after the stop).
//   helper DIR
//       after the start the host's one thread blocks SIGUSR1 and sends it
//       to the process, then unblocks it a second later; then "on helper"
//       or "on host": the thread the handler ran on.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "properties_block.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIGNAL_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIGNAL_HOST_SANITIZED 1
#endif
#endif

#if defined(SIGNAL_HOST_SANITIZED)
// The sanitizers' runtime calls these on every allocation of theirs.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

// Set by the handler around its writes; counted by the allocator's front.
thread_local volatile sig_atomic_t t_inHandler = 0;
std::atomic<std::uint64_t> g_handlerAllocations{0};

void NoteAllocation() {
    if (t_inHandler != 0) g_handlerAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(SIGNAL_HOST_SANITIZED)
namespace {
void OnMalloc(const volatile void*, std::size_t) { NoteAllocation(); }
void OnFree(const volatile void*) {}
const bool kHooked = (__sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree), true);
}  // namespace
#else
// The allocator's entry points, each counted, then glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
    NoteAllocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    NoteAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    NoteAllocation();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    NoteAllocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    NoteAllocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    NoteAllocation();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

// The file writes of the engine, through the host first: the thread that
// armed it gets its signal at its next one, inside the call that writes.
thread_local bool t_signalAtWrite = false;

extern "C" ssize_t pwritev(int fd, const struct iovec* v, int count, off_t at) {
    using Fn = ssize_t (*)(int, const struct iovec*, int, off_t);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwritev"));
    if (t_signalAtWrite) {
        t_signalAtWrite = false;
        pthread_kill(pthread_self(), SIGUSR1);
    }
    return next(fd, v, count, at);
}

namespace {

using vorlog::TRACEHANDLE;

constexpr vorlog::GUID kProvider = {0xC0FFEE04, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr unsigned kAlarmSeconds = 60;
constexpr std::uint32_t kRollEvents = 120000;  // about three 1 MB files

VorlogRegHandle g_provider = 0;

void Say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(1, l.data(), l.size());
}

// The payload the hazard tests check: the writer, its number, a check of both.
std::uint32_t WriteOne(std::uint16_t id, std::uint32_t thread, std::uint32_t i) {
    VorlogEventDescriptor d{};
    d.Id = id;
    d.Level = 4;
    const std::uint64_t check = 0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(thread) << 32) ^ i;
    VorlogEventDataDescriptor data[3];
    VorlogEventDataDescCreate(&data[0], &thread, sizeof thread);
    VorlogEventDataDescCreate(&data[1], &i, sizeof i);
    VorlogEventDataDescCreate(&data[2], &check, sizeof check);
    return VorlogEventWrite(g_provider, &d, 3, data);
}

class Session {
public:
    explicit Session(const std::string& pattern) : block_(pattern) {}
    std::uint32_t Start() {
        const std::uint32_t err = vorlog::os::StartTraceA(&handle_, "Private_Trace", block_.get());
        if (err != 0) return err;
        return vorlog::os::EnableTraceEx2(handle_, &kProvider, 1, 5, ~0ull, 0, 0, nullptr);
    }
    std::uint32_t Control(std::uint32_t code) { return vorlog::os::ControlTraceA(handle_, nullptr, block_.get(), code); }
    unsigned long Lost() const { return block_.get()->EventsLost; }
    vorlog::HANDLE LoggerThread() const { return block_.get()->LoggerThreadId; }

private:
    mutable vorlog::trace::testing::PropertiesBlock block_;
    TRACEHANDLE handle_ = 0;
};

int TraceFiles(const std::string& dir) {
    int files = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) files += std::strstr(e->d_name, ".etl") != nullptr;
        closedir(d);
    }
    return files;
}

// What the handler does, and what it found.
std::atomic<int> g_mode{0};
enum { kOne = 1, kMany = 2 };
std::atomic<std::uint32_t> g_result{~0u};
std::atomic<std::uint32_t> g_accepted{0};
std::atomic<bool> g_handled{false};
std::atomic<long> g_handlerThread{0};

void OnSignal(int) {
    const int saved = errno;
    t_inHandler = 1;
    if (g_mode.load() == kMany) {
        std::uint32_t accepted = 0;
        for (std::uint32_t i = 0; i < kRollEvents; ++i) accepted += WriteOne(3, 3, i) == 0;
        g_accepted.store(accepted);
    } else {
        g_result.store(WriteOne(2, 2, 0));
    }
    t_inHandler = 0;
    g_handlerThread.store(static_cast<long>(gettid()));
    g_handled.store(true, std::memory_order_release);
    errno = saved;
}

void Install() {
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

std::string Allocations() { return std::to_string(g_handlerAllocations.load()); }

int First(const std::string& dir) {
    Session s(dir + "/first-%d.etl");
    if (s.Start() != 0) return 3;
    g_mode = kOne;
    std::thread fresh([] {
        // Nothing of the engine's has run on this thread yet.
        pthread_kill(pthread_self(), SIGUSR1);
        while (!g_handled.load(std::memory_order_acquire)) std::this_thread::yield();
    });
    fresh.join();
    if (s.Control(1) != 0) return 4;
    Say("result " + std::to_string(g_result.load()) + " allocations " + Allocations());
    return 0;
}

int Roll(const std::string& dir) {
    Session s(dir + "/roll-%d.etl");
    if (s.Start() != 0) return 3;
    g_mode = kMany;
    int before = 0;
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < 10; ++i) WriteOne(1, 1, i);
        before = TraceFiles(dir);
        pthread_kill(pthread_self(), SIGUSR1);
        while (!g_handled.load(std::memory_order_acquire)) std::this_thread::yield();
    });
    writer.join();
    const int after = TraceFiles(dir);
    if (s.Control(1) != 0) return 4;
    Say("accepted " + std::to_string(g_accepted.load()) + " of " + std::to_string(kRollEvents) + " allocations " +
        Allocations() + " files-before " + std::to_string(before) + " files-after " + std::to_string(after));
    return 0;
}

int Inside(const std::string& dir, const std::string& call) {
    Session s(dir + "/inside-%d.etl");
    if (s.Start() != 0) return 3;
    g_mode = kOne;
    if (call == "flush") {
        // The main thread holds an open block, which its own flush takes.
        for (std::uint32_t i = 0; i < 10; ++i) WriteOne(1, 1, i);
        t_signalAtWrite = true;
        if (s.Control(3) != 0) return 4;
    } else if (call == "end") {
        std::thread ending([] {
            for (std::uint32_t i = 0; i < 10; ++i) WriteOne(1, 1, i);
            t_signalAtWrite = true;  // its last block is written at its end
        });
        ending.join();
    } else {
        return 2;
    }
    if (!g_handled.load()) return 5;
    if (s.Control(1) != 0) return 6;
    Say("result " + std::to_string(g_result.load()) + " lost " + std::to_string(s.Lost()));
    return 0;
}

// A signal sent to the process goes to a thread that does not block it:
// with the host's own blocking it, the engine's helper would be the one.
int Helper(const std::string& dir) {
    Session s(dir + "/helper-%d.etl");
    if (s.Start() != 0) return 3;
    if (s.Control(0) != 0) return 4;
    const long helper = static_cast<long>(reinterpret_cast<std::uintptr_t>(s.LoggerThread()));
    g_mode = kOne;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 100 && !g_handled.load(std::memory_order_acquire); ++i) usleep(10000);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    if (!g_handled.load()) return 5;
    if (s.Control(1) != 0) return 6;
    Say(g_handlerThread.load() == helper ? "on helper" : "on host");
    return 0;
}

}  // namespace

// The count sees malloc and new, or the host says so and ends.
bool CounterWorks() {
    t_inHandler = 1;
    void* volatile p = std::malloc(16);
    int* volatile q = new int(1);
    t_inHandler = 0;
    std::free(p);
    delete q;
    const bool works = g_handlerAllocations.exchange(0) == 2;
    if (!works) Say("allocations are not counted");
    return works;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    alarm(kAlarmSeconds);  // a hang ends the host, and the test says so
    if (!CounterWorks()) return 9;
    const std::string mode = argv[1], dir = argv[2];
    VorlogEventRegister(reinterpret_cast<const VorlogGuid*>(&kProvider), nullptr, nullptr, &g_provider);
    Install();
    if (mode == "first") return First(dir);
    if (mode == "roll") return Roll(dir);
    if (mode == "inside" && argc == 4) return Inside(dir, argv[3]);
    if (mode == "helper") return Helper(dir);
    return 2;
}
