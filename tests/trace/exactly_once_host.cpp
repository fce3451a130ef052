// The host of the exactly-once trials, on the public API.
//
//   exactly_once_host write DIR NAME LEDGER THREADS [PER_THREAD]
//     starts a session writing DIR/NAME-%d.etl (1 MB files), and writes on
//     THREADS threads: PER_THREAD events each, then flushes, stops and
//     prints "lost N" (the session's count); without PER_THREAD until it is
//     killed, or at most kForever events each: then it prints "capped" and
//     exits 6. Event i of thread t carries (i, t) and takes the thread's
//     sequence number i.
//   exactly_once_host steps DIR NAME LEDGER THREADS
//     the same session, driven by lines on standard input: "write N" writes
//     N more events on each thread and flushes ("ok" when done), "stop"
//     stops and prints "lost N".
//   exactly_once_host adopt DIR NAME
//     starts a session writing DIR/NAME-%d.etl, which adopts what a killed
//     host left in DIR, and stops it; prints "adopted".
// A start that fails prints "start ERROR" and exits 3.
//
// A host never outlives the test that runs it, nor kHostSeconds: one that
// no kill reaches must not fill the disk.
//
// LEDGER is a file the host maps shared: for each thread its id, how many
// of its writes have returned and how many the session refused, so that
// whoever kills the host knows what it had written.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "exactly_once_ledger.h"
#include "properties_block.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"

namespace {

using vorlog::trace::testing::LedgerEntry;
using vorlog::trace::testing::kLedgerThreads;

constexpr vorlog::GUID kProvider = {0xC0FFEE27, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr std::uint32_t kForever = 500000;  // events a thread writes when no count is given: 8 MB
constexpr unsigned kHostSeconds = 120;

struct Session {
    vorlog::trace::testing::PropertiesBlock block;
    vorlog::TRACEHANDLE handle = 0;
    explicit Session(const std::string& pattern) : block(pattern) {}
    // Says why when the start fails.
    bool Start() {
        const unsigned long err = vorlog::os::StartTraceA(&handle, "Private_Trace", block.get());
        if (err == 0) return true;
        std::printf("start %lu\n", err);
        std::fflush(stdout);
        return false;
    }
    unsigned long Control(unsigned long code) { return vorlog::os::ControlTraceA(handle, nullptr, block.get(), code); }
};

LedgerEntry* MapLedger(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(LedgerEntry) * kLedgerThreads) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(LedgerEntry) * kLedgerThreads, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<LedgerEntry*>(p);
}

std::uint32_t Write(VorlogRegHandle h, std::uint32_t thread, std::uint32_t i) {
    VorlogEventDescriptor d{};
    d.Id = static_cast<std::uint16_t>(thread);
    d.Level = 4;
    d.Keyword = 1;
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &i, sizeof i);
    VorlogEventDataDescCreate(&data[1], &thread, sizeof thread);
    return VorlogEventWrite(h, &d, 2, data);
}

// Writes events [from, to) of a thread, counting each in the ledger once it returned.
void WriteRange(VorlogRegHandle h, LedgerEntry* ledger, std::uint32_t t, std::uint32_t from, std::uint32_t to) {
    std::atomic_ref<std::uint64_t>(ledger[t].threadId).store(static_cast<std::uint64_t>(gettid()));
    std::atomic_ref<std::uint64_t> refused(ledger[t].refused);
    for (std::uint32_t i = from; i < to; ++i) {
        if (Write(h, t, i) != 0) refused.store(refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_ref<std::uint64_t>(ledger[t].returned).store(i + 1, std::memory_order_release);
    }
}

int Run(const std::string& mode, int argc, char** argv) {
    if (mode == "adopt" && argc == 4) {
        Session s(std::string(argv[2]) + "/" + argv[3] + "-%d.etl");
        if (!s.Start()) return 3;
        if (s.Control(1) != 0) return 5;
        std::printf("adopted\n");
        return 0;
    }
    if ((mode != "write" && mode != "steps") || argc < 6) return 2;
    LedgerEntry* ledger = MapLedger(argv[4]);
    const auto threads = static_cast<std::uint32_t>(std::atoi(argv[5]));
    if (ledger == nullptr || threads == 0 || threads > kLedgerThreads) return 2;
    Session s(std::string(argv[2]) + "/" + argv[3] + "-%d.etl");
    if (!s.Start()) return 3;
    VorlogRegHandle h = 0;
    VorlogEventRegister(reinterpret_cast<const VorlogGuid*>(&kProvider), nullptr, nullptr, &h);
    vorlog::os::EnableTraceEx2(s.handle, &kProvider, 1, 5, ~0ull, 0, 0, nullptr);

    // One writer per thread for the whole run, so that a thread's sequence
    // numbers run on across the steps: each writes up to the target given.
    std::mutex m;
    std::condition_variable cv;
    std::uint32_t target = 0, done = 0;
    std::vector<std::thread> pool;
    for (std::uint32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::uint32_t at = 0;
            for (;;) {
                std::uint32_t to;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return target > at; });
                    to = target;
                }
                WriteRange(h, ledger, t, at, to);
                at = to;
                std::lock_guard<std::mutex> lock(m);
                ++done;
                cv.notify_all();
            }
        });
    }
    for (auto& t : pool) t.detach();
    auto onThreads = [&](std::uint32_t count) {
        std::unique_lock<std::mutex> lock(m);
        target += count == 0 ? kForever : count;
        done = 0;
        cv.notify_all();
        cv.wait(lock, [&] { return done == threads; });
    };
    auto stop = [&] {
        s.Control(0);  // a query: the session's count of events lost
        const unsigned long lost = s.block.get()->EventsLost;
        if (s.Control(1) != 0) return 5;
        std::printf("lost %lu\n", lost);
        std::fflush(stdout);
        _exit(0);  // the writers wait for ever
    };
    if (mode == "write") {
        const std::uint32_t count = argc > 6 ? static_cast<std::uint32_t>(std::atoi(argv[6])) : 0;
        onThreads(count);
        if (count == 0) {
            std::printf("capped\n");
            std::fflush(stdout);
            _exit(6);
        }
        return stop();
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("write ", 0) == 0) {
            onThreads(static_cast<std::uint32_t>(std::atoi(line.c_str() + 6)));
            s.Control(3);
            std::printf("ok\n");
            std::fflush(stdout);
        } else if (line == "stop") {
            return stop();
        }
    }
    return 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 7;
    alarm(kHostSeconds);
    return Run(argv[1], argc, argv);
}
