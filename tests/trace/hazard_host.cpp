// hazard_host MODE DIR ...: a tracing host that does to itself what hosts do
// and a tracer must survive. It ends on its own (an alarm ends a hang) and
// says what it saw on standard output, one line each.
//
//   restart DIR BUFFER_KB ROUNDS
//       8 threads write without pause while the main thread starts a session
//       (DIR/s<round>-%d.etl) and stops it, ROUNDS times; after each stop:
//       "session ROUND lost EVENTS". Then "done".
//   signal DIR SIGNALS
//       one thread writes without pause; the main thread sends it SIGNALS
//       signals, one at a time, and the handler writes an event of its own;
//       then "writes W accepted A refused R other O lost L".
//   sigbus DIR KIND
//       KIND: siginfo-chain, siginfo-alone, plain-chain, plain-alone,
//       siginfo-chain-stray. Writes 2 x 3000 events, installs a SIGBUS
//       handler of the host's own (chaining to the one it found, or not),
//       flushes, prints "ready" and waits for a line (the staging file may
//       be cut meanwhile); writes 2 x 3000 more, flushes, "lost EVENTS
//       BUFFERS", stops, "stopped". Then a fault of the host's own: its
//       handler prints "host handler" and ends the host with 0; a fault the
//       host handler did not expect ends it with 77. "-stray": the fault is
//       one the host's handler does not expect either, and it chains on.
//   fsize DIR LIMIT
//       writes 2 x 3000 events, flushes, lowers RLIMIT_FSIZE to LIMIT,
//       prints "lowered FILES" (the trace files so far), writes 2 x 20000
//       more, flushes, "lost EVENTS BUFFERS", stops, "stopped".
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "properties_block.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"

namespace {

using vorlog::EVENT_TRACE_PROPERTIES;
using vorlog::TRACEHANDLE;

constexpr vorlog::GUID kProvider = {0xC0FFEE03, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr unsigned kAlarmSeconds = 30;

void Say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(1, l.data(), l.size());
}

std::uint64_t Check(std::uint32_t thread, std::uint32_t i) {
    return 0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(thread) << 32) ^ i;
}

std::uint32_t WriteOne(VorlogRegHandle h, std::uint16_t id, std::uint32_t thread, std::uint32_t i) {
    VorlogEventDescriptor d{};
    d.Id = id;
    d.Level = 4;
    const std::uint64_t check = Check(thread, i);
    VorlogEventDataDescriptor data[3];
    VorlogEventDataDescCreate(&data[0], &thread, sizeof thread);
    VorlogEventDataDescCreate(&data[1], &i, sizeof i);
    VorlogEventDataDescCreate(&data[2], &check, sizeof check);
    return VorlogEventWrite(h, &d, 3, data);
}

class Session {
public:
    Session(const std::string& pattern, std::uint32_t bufferKb) : block_(pattern, bufferKb) {}
    std::uint32_t Start(VorlogRegHandle) {
        const std::uint32_t err = vorlog::os::StartTraceA(&handle_, "Private_Trace", block_.get());
        if (err != 0) return err;
        return vorlog::os::EnableTraceEx2(handle_, &kProvider, 1, 5, ~0ull, 0, 0, nullptr);
    }
    std::uint32_t Control(std::uint32_t code) { return vorlog::os::ControlTraceA(handle_, nullptr, block_.get(), code); }
    EVENT_TRACE_PROPERTIES* properties() { return block_.get(); }

private:
    vorlog::trace::testing::PropertiesBlock block_;
    TRACEHANDLE handle_ = 0;
};

VorlogRegHandle Register() {
    VorlogRegHandle h = 0;
    VorlogEventRegister(reinterpret_cast<const VorlogGuid*>(&kProvider), nullptr, nullptr, &h);
    return h;
}

// ---- restart -----------------------------------------------------------------

int Restart(const std::string& dir, std::uint32_t bufferKb, int rounds) {
    const VorlogRegHandle h = Register();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                WriteOne(h, 1, t, i);
                written.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int round = 0; round < rounds; ++round) {
        alarm(kAlarmSeconds);  // each round bounded, however slow the build
        Session s(dir + "/s" + std::to_string(round) + "-%d.etl", bufferKb);
        if (s.Start(h) != 0) {
            Say("start failed");
            return 3;
        }
        // Long enough for the writers to fill the ring and grow it.
        const std::uint64_t until = written.load() + 200000;
        while (written.load() < until) std::this_thread::yield();
        if (s.Control(1) != 0) return 4;
        Say("session " + std::to_string(round) + " lost " + std::to_string(s.properties()->EventsLost));
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    Say("done");
    return 0;
}

// ---- signal ------------------------------------------------------------------

VorlogRegHandle g_signalProvider = 0;
std::atomic<std::uint32_t> g_handled{0}, g_accepted{0}, g_refused{0}, g_other{0};

void OnSignal(int) {
    const int saved = errno;
    const std::uint32_t n = g_handled.load(std::memory_order_relaxed);
    const std::uint32_t r = WriteOne(g_signalProvider, 2, 99, n);
    if (r == 0) g_accepted.fetch_add(1);
    else if (r == VORLOG_ERROR_BUSY) g_refused.fetch_add(1);
    else g_other.fetch_add(1);
    g_handled.store(n + 1, std::memory_order_release);
    errno = saved;
}

int Signal(const std::string& dir, std::uint32_t signals) {
    g_signalProvider = Register();
    Session s(dir + "/host-%d.etl", 4);  // small blocks: the writer is often in the pool mutex
    if (s.Start(g_signalProvider) != 0) return 3;
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<bool> stop{false}, running{false};
    std::uint32_t writes = 0, failed = 0;
    std::thread writer([&] {
        // Its first write makes the thread's state, which a handler's write
        // must not have to (that would allocate in the handler).
        failed += WriteOne(g_signalProvider, 1, 0, writes++) != 0;
        running.store(true);
        while (!stop.load(std::memory_order_relaxed)) {
            failed += WriteOne(g_signalProvider, 1, 0, writes) != 0;
            ++writes;
        }
    });
    while (!running.load()) std::this_thread::yield();
    for (std::uint32_t i = 0; i < signals; ++i) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        // One at a time: a signal sent while one is pending would be merged.
        while (g_handled.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    stop.store(true);
    writer.join();
    if (s.Control(3) != 0) return 4;
    if (s.Control(0) != 0) return 5;
    const unsigned long lost = s.properties()->EventsLost;
    if (s.Control(1) != 0) return 6;
    Say("writes " + std::to_string(writes - failed) + " accepted " + std::to_string(g_accepted.load()) + " refused " +
        std::to_string(g_refused.load()) + " other " + std::to_string(g_other.load() + failed) + " lost " +
        std::to_string(lost));
    return 0;
}

// ---- sigbus ------------------------------------------------------------------

struct sigaction g_hostPrevious {};
bool g_chain = false;
volatile sig_atomic_t g_armed = 0;

void HostChain(int sig, siginfo_t* info, void* context) {
    if ((g_hostPrevious.sa_flags & SA_SIGINFO) != 0) {
        g_hostPrevious.sa_sigaction(sig, info, context);
    } else if (g_hostPrevious.sa_handler != SIG_DFL && g_hostPrevious.sa_handler != SIG_IGN) {
        g_hostPrevious.sa_handler(sig);
    } else {
        signal(SIGBUS, SIG_DFL);
    }
}

void HostSiginfo(int sig, siginfo_t* info, void* context) {
    if (g_armed) {
        static const char kSeen[] = "host handler\n";
        (void)!write(1, kSeen, sizeof kSeen - 1);
        _exit(0);
    }
    if (!g_chain) _exit(77);
    HostChain(sig, info, context);
}

void HostPlain(int sig) {
    if (g_armed) {
        static const char kSeen[] = "host handler\n";
        (void)!write(1, kSeen, sizeof kSeen - 1);
        _exit(0);
    }
    if (!g_chain) _exit(77);
    HostChain(sig, nullptr, nullptr);
}

void WriteOnTwoThreads(VorlogRegHandle h, std::uint32_t from, std::uint32_t count) {
    std::vector<std::thread> pool;
    for (std::uint32_t t = 0; t < 2; ++t) {
        pool.emplace_back([=] {
            for (std::uint32_t i = from; i < from + count; ++i) WriteOne(h, 1, t, i);
        });
    }
    for (auto& t : pool) t.join();
}

int Sigbus(const std::string& dir, const std::string& kind) {
    const VorlogRegHandle h = Register();
    Session s(dir + "/host-%d.etl", 0);
    if (s.Start(h) != 0) return 3;
    WriteOnTwoThreads(h, 0, 3000);
    // A crash reporter that starts late, after the tracer.
    g_chain = kind.find("-chain") != std::string::npos;
    struct sigaction sa {};
    if (kind.rfind("siginfo", 0) == 0) {
        sa.sa_sigaction = &HostSiginfo;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = &HostPlain;
    }
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_hostPrevious);
    s.Control(3);
    Say("ready");
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;
    WriteOnTwoThreads(h, 3000, 3000);
    s.Control(3);
    s.Control(0);
    Say("lost " + std::to_string(s.properties()->EventsLost) + " " + std::to_string(s.properties()->LogBuffersLost));
    if (s.Control(1) != 0) return 5;
    Say("stopped");
    // A fault of the host's own: a page of a file of its own, cut.
    const std::string own = dir + "/own.bin";
    const int fd = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const long page = sysconf(_SC_PAGESIZE);
    if (fd < 0 || ftruncate(fd, page) != 0) return 6;
    auto* p = static_cast<volatile char*>(mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) return 7;
    g_armed = kind.find("-stray") == std::string::npos;
    p[0] = 1;
    return 8;  // the fault never came
}

// ---- fsize -------------------------------------------------------------------

int FileSize(const std::string& dir, rlim_t limit) {
    const VorlogRegHandle h = Register();
    Session s(dir + "/host-%d.etl", 0);
    if (s.Start(h) != 0) return 3;
    WriteOnTwoThreads(h, 0, 3000);
    s.Control(3);
    int files = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) files += std::strstr(e->d_name, ".etl") != nullptr;
        closedir(d);
    }
    const struct rlimit rl {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 4;
    Say("lowered " + std::to_string(files));
    WriteOnTwoThreads(h, 3000, 20000);
    s.Control(3);
    s.Control(0);
    Say("lost " + std::to_string(s.properties()->EventsLost) + " " + std::to_string(s.properties()->LogBuffersLost));
    if (s.Control(1) != 0) return 5;
    Say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    alarm(kAlarmSeconds);  // a hang ends the host, and the test says so
    const std::string mode = argv[1], dir = argv[2];
    if (mode == "restart" && argc == 5) return Restart(dir, static_cast<std::uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]));
    if (mode == "signal" && argc == 4) return Signal(dir, static_cast<std::uint32_t>(std::atoi(argv[3])));
    if (mode == "sigbus" && argc == 4) return Sigbus(dir, argv[3]);
    if (mode == "fsize" && argc == 4) return FileSize(dir, static_cast<rlim_t>(std::strtoull(argv[3], nullptr, 10)));
    return 2;
}
