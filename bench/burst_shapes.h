// The shapes of load the burst benchmarks drive, shared by burst_bench and
// the peer tracer's program so that both run exactly the same work: threads
// that start from one barrier (optionally paced), short-lived threads with a
// bounded number alive, and the plain buffered writer every row is set
// beside. Each writer is a callable `std::uint32_t(int thread, std::uint32_t
// i)` returning 0 when the event was accepted.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

namespace burst {

using Clock = std::chrono::steady_clock;

// Peak resident memory since the last reset, in KiB (0 where not readable).
// A reset only brings the peak down to what is resident now, so memory an
// earlier row left cached (thread stacks, the allocator's arenas) counts too.
inline void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
inline std::uint64_t StatusKib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line)) {
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    }
    return 0;
}
inline std::uint64_t PeakRssKib() { return StatusKib("VmHWM:"); }
// Resident memory now, in KiB.
inline std::uint64_t RssKib() { return StatusKib("VmRSS:"); }

// Bytes this process has caused to be written to storage (/proc/self/io
// write_bytes: counted as pages are dirtied, a mapped file's included); 0
// where not readable.
inline std::uint64_t DirtiedBytes() {
    std::ifstream f("/proc/self/io");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("write_bytes:", 0) == 0) return std::strtoull(line.c_str() + 12, nullptr, 10);
    }
    return 0;
}

// The event every writer records: an int and a 32-byte string.
inline constexpr char kLabel[33] = "work item done, 32 bytes of text";

struct Sizes {
    std::uint64_t burstEvents = 10'000'000;
    int churnThreads = 2000;
    int churnAlive = 16;
    std::uint32_t churnEventsPerThread = 20;
    int idleThreads = 64;
    std::uint32_t idleWriterEvents = 1000;
    double flushWriteSeconds = 2.0;  // the writers' run beside the flushes
    // and its bound per writer: 4 of them (1.4 GB of trace) stay below the
    // benchmark's 2048 MB quota, so that retention never trims what the row counts.
    std::uint64_t flushWriteEventsPerThread = 8'000'000;
};

// `--smoke` (taken out of argv) shrinks every shape to a quick check that the
// benchmark still runs; the figures of such a run mean nothing.
inline Sizes TakeSizesFromArgs(int* argc, char** argv) {
    Sizes s;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            s.burstEvents = 100'000;
            s.churnThreads = 200;
            s.flushWriteSeconds = 0.1;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    return s;
}

struct alignas(64) ThreadResult {
    double seconds = 0;
    std::uint64_t calls = 0, refused = 0;
};

struct RunResult {
    std::vector<ThreadResult> threads;
    double wallSeconds = 0;  // first thread started to last thread ended (joined)
    std::uint64_t peakRssKib = 0;
    std::uint64_t Calls() const {
        std::uint64_t n = 0;
        for (const ThreadResult& t : threads) n += t.calls;
        return n;
    }
    std::uint64_t Refused() const {
        std::uint64_t n = 0;
        for (const ThreadResult& t : threads) n += t.refused;
        return n;
    }
};

template <typename Body>
ThreadResult TimedCalls(int t, std::uint64_t calls, std::chrono::nanoseconds interval, Body& body) {
    ThreadResult r;
    const auto t0 = Clock::now();
    auto next = t0;
    for (std::uint64_t i = 0; i < calls; ++i) {
        if (interval.count() > 0) {
            next += interval;
            while (Clock::now() < next) {
            }
        }
        r.refused += body(t, static_cast<std::uint32_t>(i)) != 0;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.calls = calls;
    return r;
}

// `perThread` calls of `body` on each of `threads` threads from one barrier;
// `interval` > 0 paces each thread to one call per interval.
template <typename Body>
RunResult RunThreads(int threads, std::uint64_t perThread, std::chrono::nanoseconds interval, Body body) {
    RunResult res;
    res.threads.resize(threads);
    ResetPeakRss();
    std::barrier sync(threads + 1);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            sync.arrive_and_wait();
            res.threads[t] = TimedCalls(t, perThread, interval, body);
        });
    }
    sync.arrive_and_wait();
    const auto t0 = Clock::now();
    for (auto& th : pool) th.join();
    res.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    res.peakRssKib = PeakRssKib();
    return res;
}

// `total` threads of `perThread` calls each, at most `alive` of them at a
// time: a new thread starts only once the one it replaces has been joined,
// so its exit (where a tracer hands its buffer back) is inside the run.
// `body` sees the slot (0..alive-1) as its thread number; `onExit(slot)` runs
// on the thread after its calls.
template <typename Body, typename OnExit>
RunResult RunChurn(int total, int alive, std::uint64_t perThread, Body body, OnExit onExit) {
    RunResult res;
    res.threads.resize(total);
    std::vector<std::thread> slots(alive);
    ResetPeakRss();
    const auto t0 = Clock::now();
    for (int i = 0; i < total; ++i) {
        std::thread& slot = slots[i % alive];
        if (slot.joinable()) slot.join();
        slot = std::thread([&, i] {
            const int s = i % alive;
            res.threads[i] = TimedCalls(s, perThread, std::chrono::nanoseconds(0), body);
            onExit(s);
        });
    }
    for (auto& th : slots) {
        if (th.joinable()) th.join();
    }
    res.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    res.peakRssKib = PeakRssKib();
    return res;
}

// The plain buffered writer: the same 36 bytes stamped by `Stamp::Now()`
// into a 48-byte record in a 64 KiB buffer of the thread's own, each full
// buffer handed to write(). BaselineWriter reads the clock for each record,
// as a tracer must; NoClockBaselineWriter stamps nothing, so it is memcpy and
// write() alone.
struct ClockStamp {
    static std::uint32_t Now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint32_t>(ts.tv_nsec);
    }
};
struct NoStamp {
    static std::uint32_t Now() { return 0; }
};

template <typename Stamp>
struct alignas(64) BasicBaselineWriter {
    int fd = -1;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
    std::size_t at = 0;

    std::uint32_t Write(std::uint32_t i) {
        struct {
            std::uint16_t size, kind;
            std::uint32_t delta;
            std::uint32_t seq;
        } head{48, 1, Stamp::Now(), i};
        if (at + 48 > buffer.size()) Drain();
        std::memcpy(buffer.data() + at, &head, sizeof head);
        std::memcpy(buffer.data() + at + 12, &i, sizeof i);
        std::memcpy(buffer.data() + at + 16, kLabel, 32);
        at += 48;
        return 0;
    }
    void Drain() {
        if (at != 0 && write(fd, buffer.data(), at) != static_cast<ssize_t>(at)) std::abort();
        at = 0;
    }
};
using BaselineWriter = BasicBaselineWriter<ClockStamp>;
using NoClockBaselineWriter = BasicBaselineWriter<NoStamp>;

// What a row found on disk afterwards.
struct OnDisk {
    double decoded = 0;      // events read back from the files
    double lostInTrace = 0;  // events the files say were lost
    double lostUnseen = 0;   // events the tracer dropped without refusing a call
    double bytes = 0;        // every file the run left, by its size
    double allocated = 0;    // the same files, by the blocks the file system gave them
    double files = 0;
    double dirtied = -1;     // bytes the process dirtied over the row (DirtiedBytes), -1 not measured

    void Add(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return;
        bytes += static_cast<double>(st.st_size);
        allocated += static_cast<double>(st.st_blocks) * 512.0;
        files += 1;
    }
};

// The baseline's files, one per writer (thread, or churn slot), in a fresh
// directory that goes with the object.
class BaselineFiles {
public:
    BaselineFiles(const std::string& dir, int count) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        for (int i = 0; i < count; ++i) {
            const int fd = open(Path(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) std::abort();
            fds_.push_back(fd);
        }
    }
    ~BaselineFiles() {
        for (int fd : fds_) close(fd);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BaselineFiles(const BaselineFiles&) = delete;
    BaselineFiles& operator=(const BaselineFiles&) = delete;

    int fd(int i) const { return fds_[i]; }

    OnDisk CloseAndSize(double events) {
        OnDisk d;
        for (int fd : fds_) close(fd);
        for (std::size_t i = 0; i < fds_.size(); ++i) d.Add(Path(static_cast<int>(i)));
        fds_.clear();
        d.decoded = events;
        return d;
    }

private:
    std::string Path(int i) const { return dir_ + "/base-" + std::to_string(i); }

    std::string dir_;
    std::vector<int> fds_;
};

// The counters every row reports. ns_per_call is each thread's time over its
// calls, averaged over threads; wall_ns_per_event is the whole run's time
// over all its events (the process's throughput, thread starts and exits
// included for the churn).
inline void Report(benchmark::State& state, const RunResult& r, const OnDisk& disk, bool callCost) {
    double ns = 0;
    for (const ThreadResult& x : r.threads) {
        ns += x.seconds * 1e9 / static_cast<double>(std::max<std::uint64_t>(x.calls, 1));
    }
    const double calls = static_cast<double>(r.Calls());
    const double lost = static_cast<double>(r.Refused()) + disk.lostUnseen;
    state.SetIterationTime(r.wallSeconds);
    // Paced, the time is the pacing's: the cost per call is not measured there.
    if (callCost) {
        state.counters["ns_per_call"] = ns / static_cast<double>(r.threads.size());
        state.counters["wall_ns_per_event"] = r.wallSeconds * 1e9 / calls;
    }
    state.counters["events"] = calls;
    state.counters["lost"] = lost;
    state.counters["lost_pct"] = 100.0 * lost / calls;
    state.counters["decoded"] = disk.decoded;
    state.counters["bytes_per_event"] = disk.decoded > 0 ? disk.bytes / disk.decoded : 0;
    state.counters["disk_bytes_per_event"] = disk.decoded > 0 ? disk.allocated / disk.decoded : 0;
    state.counters["files"] = disk.files;
    state.counters["peak_rss_mib"] = static_cast<double>(r.peakRssKib) / 1024.0;
    if (disk.dirtied >= 0) {
        state.counters["dirtied_mib"] = disk.dirtied / (1024.0 * 1024.0);
        state.counters["dirtied_x_trace"] = disk.bytes > 0 ? disk.dirtied / disk.bytes : 0;
    }
}

// The baselines' ns per call of each shape in this run: the rows that
// follow report theirs as a multiple of each (x_baseline: the baseline that
// reads the clock per record; x_baseline_noclock: memcpy and write() alone).
enum class Role { kBaseline, kNoClockBaseline, kTracer };
inline void CompareWithBaseline(benchmark::State& state, const std::string& shape, Role role) {
    static std::map<std::string, double> baseline[2];
    const auto it = state.counters.find("ns_per_call");
    if (it == state.counters.end()) return;
    if (role != Role::kTracer) {
        baseline[role == Role::kNoClockBaseline][shape] = it->second.value;
        return;
    }
    const char* names[2] = {"x_baseline", "x_baseline_noclock"};
    for (int k = 0; k < 2; ++k) {
        if (const auto b = baseline[k].find(shape); b != baseline[k].end() && b->second > 0) {
            state.counters[names[k]] = it->second.value / b->second;
        }
    }
}
inline std::string BurstShape(int threads) { return "burst/" + std::to_string(threads); }
inline std::string ChurnShape(bool pool) { return pool ? "churn/pool" : "churn/short"; }

// One call per interval on each thread, so that `threads` make
// `eventsPerSecond` in all; 0 is unpaced.
inline std::chrono::nanoseconds Interval(int threads, std::uint64_t eventsPerSecond) {
    return eventsPerSecond == 0 ? std::chrono::nanoseconds(0)
                                : std::chrono::nanoseconds(1'000'000'000ull * threads / eventsPerSecond);
}

// Paced rows write a quarter of the burst, so that 1 M events/s takes a few seconds.
inline std::uint64_t PerThread(const Sizes& s, int threads, std::uint64_t eventsPerSecond) {
    const std::uint64_t n = s.burstEvents / static_cast<std::uint64_t>(threads);
    return eventsPerSecond == 0 ? n : n / 4;
}

// The churn's short-lived threads, or the pool that writes the same events.
template <typename Body>
RunResult RunChurnOrPool(const Sizes& s, bool pool, Body body) {
    const std::uint64_t events = static_cast<std::uint64_t>(s.churnThreads) * s.churnEventsPerThread;
    if (pool) return RunThreads(s.churnAlive, events / s.churnAlive, std::chrono::nanoseconds(0), body);
    return RunChurn(s.churnThreads, s.churnAlive, s.churnEventsPerThread, body, [](int) {});
}

// The baseline rows, with their files in `dir`; Writer is BaselineWriter or
// NoClockBaselineWriter.
template <typename Writer = BaselineWriter>
void BurstBaseline(benchmark::State& state, const std::string& dir, const Sizes& s, int threads,
                   std::uint64_t eventsPerSecond) {
    for (auto _ : state) {
        const std::uint64_t dirtied0 = DirtiedBytes();
        BaselineFiles files(dir, threads);
        std::vector<Writer> writers(threads);
        for (int t = 0; t < threads; ++t) writers[t].fd = files.fd(t);
        const RunResult r =
            RunThreads(threads, PerThread(s, threads, eventsPerSecond), Interval(threads, eventsPerSecond),
                       [&](int t, std::uint32_t i) { return writers[t].Write(i); });
        for (Writer& w : writers) w.Drain();
        OnDisk d = files.CloseAndSize(static_cast<double>(r.Calls()));
        d.dirtied = static_cast<double>(DirtiedBytes() - dirtied0);
        Report(state, r, d, /*callCost=*/eventsPerSecond == 0);
        CompareWithBaseline(state, BurstShape(threads),
                            std::is_same_v<Writer, BaselineWriter> ? Role::kBaseline : Role::kNoClockBaseline);
    }
}

inline void ChurnBaseline(benchmark::State& state, const std::string& dir, const Sizes& s, bool pool) {
    for (auto _ : state) {
        const std::uint64_t dirtied0 = DirtiedBytes();
        BaselineFiles files(dir, s.churnAlive);
        RunResult r;
        if (pool) {
            std::vector<BaselineWriter> writers(s.churnAlive);
            for (int t = 0; t < s.churnAlive; ++t) writers[t].fd = files.fd(t);
            r = RunChurnOrPool(s, pool, [&](int t, std::uint32_t i) { return writers[t].Write(i); });
            for (BaselineWriter& w : writers) w.Drain();
        } else {
            // A short thread's buffer is its own and goes to its slot's file
            // when the thread ends.
            static thread_local BaselineWriter* mine = nullptr;
            r = RunChurn(
                s.churnThreads, s.churnAlive, s.churnEventsPerThread,
                [&](int slot, std::uint32_t i) {
                    if (mine == nullptr) {
                        mine = new BaselineWriter;
                        mine->fd = files.fd(slot);
                    }
                    return mine->Write(i);
                },
                [](int) {
                    mine->Drain();
                    delete mine;
                    mine = nullptr;
                });
        }
        OnDisk d = files.CloseAndSize(static_cast<double>(r.Calls()));
        d.dirtied = static_cast<double>(DirtiedBytes() - dirtied0);
        Report(state, r, d, /*callCost=*/true);
        CompareWithBaseline(state, ChurnShape(pool), Role::kBaseline);
    }
}

}  // namespace burst
