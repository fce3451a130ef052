// A burst through libvorlog.so as a host links it, at the library's default
// settings (HvnVorlogStart with no registry values), beside a plain buffered
// writer doing the same work in the same run:
//   - 10 M events of an int and a 32-byte string, on 1 and on 4 threads that
//     start from one barrier; every file is decoded afterwards;
//   - the same events paced at 1 M and 8 M events/s in all, on 4 threads;
//   - the baseline: each thread stamps the same 48-byte record (a 12-byte
//     head with a clock reading, the 36 bytes of data) into a 64 KiB buffer
//     of its own and hands each full buffer to write() on a file of its own.
// Reported per run: ns per call (each thread's time over its calls,
// averaged), events lost (refused by the session and counted, as the trace's
// lost-events records say), events decoded, and trace bytes per event.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vorlog/provider.h"
#include "vorlog/traceformat/reader.h"
#include "vorlog/vorlog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr VorlogGuid kProvider = {0x5e1f0b7d, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};
constexpr std::uint64_t kBurstEvents = 10'000'000;
constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0x1};
constexpr char kLabel[33] = "work item done, 32 bytes of text";

VorlogRegHandle Provider() {
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        VorlogEventRegister(&kProvider, nullptr, nullptr, &r);
        return r;
    }();
    return h;
}

inline std::uint32_t WriteEvent(VorlogRegHandle h, std::uint32_t i) {
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &i, sizeof i);
    VorlogEventDataDescCreate(&data[1], kLabel, 32);
    return VorlogEventWrite(h, &kDesc, 2, data);
}

// The files of the running session: the one it holds open names them all.
std::string SessionPrefix() {
    DIR* d = opendir("/proc/self/fd");
    std::string found;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        char link[PATH_MAX];
        const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        const std::string p = link;
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".etl") == 0) found = p;
    }
    if (d != nullptr) closedir(d);
    return found.empty() ? found : found.substr(0, found.rfind('-') + 1);
}

struct Decoded {
    std::uint64_t events = 0, lost = 0, bytes = 0, problems = 0;
};

// Decodes the session's files and deletes them.
Decoded DecodeSession(const std::string& prefix) {
    Decoded d;
    const std::string dir = prefix.substr(0, prefix.rfind('/'));
    const std::string stem = prefix.substr(dir.size() + 1);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(stem, 0) != 0) continue;
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (vorlog::trace::ReadTraceFile(e.path().string(), &bytes, &error)) {
            const auto r = vorlog::trace::DecodeTrace(bytes.data(), bytes.size(), nullptr);
            d.events += r.events;
            d.lost += r.eventsLost;
            d.problems += r.problems.size();
            d.bytes += bytes.size();
        }
        std::filesystem::remove(e.path(), ec);
    }
    return d;
}

struct alignas(64) ThreadResult {
    double seconds = 0;
    std::uint64_t calls = 0, refused = 0;
};

// Runs `perThread` calls of `body` on each of `threads` threads from one
// barrier; `interval` > 0 paces each thread to one call per interval.
template <typename Body>
std::vector<ThreadResult> RunThreads(int threads, std::uint64_t perThread, std::chrono::nanoseconds interval, Body body) {
    std::vector<ThreadResult> results(threads);
    std::barrier sync(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            sync.arrive_and_wait();
            const auto t0 = Clock::now();
            auto next = t0;
            std::uint64_t refused = 0;
            for (std::uint64_t i = 0; i < perThread; ++i) {
                if (interval.count() > 0) {
                    next += interval;
                    while (Clock::now() < next) {
                    }
                }
                refused += body(t, static_cast<std::uint32_t>(i)) != 0;
            }
            results[t].seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            results[t].calls = perThread;
            results[t].refused = refused;
        });
    }
    for (auto& th : pool) th.join();
    return results;
}

void Report(benchmark::State& state, const std::vector<ThreadResult>& r, double lost, double decoded, double bytes,
            bool paced) {
    double ns = 0, calls = 0, seconds = 0;
    for (const ThreadResult& x : r) {
        ns += x.seconds * 1e9 / static_cast<double>(x.calls);
        calls += static_cast<double>(x.calls);
        seconds = std::max(seconds, x.seconds);
    }
    state.SetIterationTime(seconds);
    // Paced, the time is the pacing's; the cost per call is not measured there.
    if (!paced) state.counters["ns_per_call"] = ns / static_cast<double>(r.size());
    state.counters["events"] = calls;
    state.counters["lost"] = lost;
    state.counters["lost_pct"] = 100.0 * lost / calls;
    state.counters["decoded"] = decoded;
    state.counters["bytes_per_event"] = decoded > 0 ? bytes / decoded : 0;
}

void RunVorlog(benchmark::State& state, std::uint64_t eventsPerSecond) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (HvnVorlogStart() != 0) {
            state.SkipWithError("HvnVorlogStart failed (tracing disabled by configuration?)");
            return;
        }
        HvnVorlogEnableProvider(kProvider);
        const std::string prefix = SessionPrefix();
        const VorlogRegHandle h = Provider();
        const std::uint64_t perThread = kBurstEvents / static_cast<std::uint64_t>(threads);
        const auto interval = eventsPerSecond == 0 ? std::chrono::nanoseconds(0)
                                                   : std::chrono::nanoseconds(1'000'000'000ull * threads / eventsPerSecond);
        const auto r = RunThreads(threads, eventsPerSecond == 0 ? perThread : perThread / 4, interval,
                                  [h](int, std::uint32_t i) { return WriteEvent(h, i); });
        HvnVorlogStop();
        std::uint64_t refused = 0;
        for (const ThreadResult& x : r) refused += x.refused;
        const Decoded d = DecodeSession(prefix);
        if (d.lost != refused) state.SkipWithError("the trace's lost-events records disagree with the refused calls");
        if (d.problems != 0) state.SkipWithError("a trace file did not decode cleanly");
        Report(state, r, static_cast<double>(d.lost), static_cast<double>(d.events), static_cast<double>(d.bytes),
               eventsPerSecond != 0);
    }
}

void BM_Burst_Vorlog(benchmark::State& state) { RunVorlog(state, 0); }
BENCHMARK(BM_Burst_Vorlog)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Paced_Vorlog_1M_per_s(benchmark::State& state) { RunVorlog(state, 1'000'000); }
BENCHMARK(BM_Paced_Vorlog_1M_per_s)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Paced_Vorlog_8M_per_s(benchmark::State& state) { RunVorlog(state, 8'000'000); }
BENCHMARK(BM_Paced_Vorlog_8M_per_s)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The plain buffered writer.
struct alignas(64) BaselineWriter {
    int fd = -1;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
    std::size_t at = 0;
    std::uint64_t bytes = 0;

    std::uint32_t Write(std::uint32_t i) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        struct {
            std::uint16_t size, kind;
            std::uint32_t delta;
            std::uint32_t seq;
        } head{48, 1, static_cast<std::uint32_t>(ts.tv_nsec), i};
        if (at + 48 > buffer.size()) Drain();
        std::memcpy(buffer.data() + at, &head, sizeof head);
        std::memcpy(buffer.data() + at + 12, &i, sizeof i);
        std::memcpy(buffer.data() + at + 16, kLabel, 32);
        at += 48;
        return 0;
    }
    void Drain() {
        if (write(fd, buffer.data(), at) != static_cast<ssize_t>(at)) std::abort();
        bytes += at;
        at = 0;
    }
};

void BM_Burst_BaselineMemcpyWrite(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    char templ[] = "/tmp/vorlog-burst-XXXXXX";
    const std::string dir = mkdtemp(templ);
    for (auto _ : state) {
        std::vector<BaselineWriter> writers(threads);
        for (int t = 0; t < threads; ++t) {
            writers[t].fd = open((dir + "/base-" + std::to_string(t)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        const auto r = RunThreads(threads, kBurstEvents / threads, std::chrono::nanoseconds(0),
                                  [&](int t, std::uint32_t i) { return writers[t].Write(i); });
        std::uint64_t bytes = 0;
        for (BaselineWriter& w : writers) {
            w.Drain();
            close(w.fd);
            bytes += w.bytes;
        }
        Report(state, r, 0, static_cast<double>(kBurstEvents), static_cast<double>(bytes), false);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Burst_BaselineMemcpyWrite)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
