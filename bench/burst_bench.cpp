// Bursts through libvorlog.so as a host links it, at the library's default
// settings (HvnVorlogStart with no registry values), each row run right after
// plain buffered writers doing the same work (on the bursts two: one that
// reads the clock for each record and one that does not, memcpy and write()
// alone; on the churn the first), and followed by LTTng-UST per-user buffers at the channel's defaults where the
// benchmark was built with it and a session daemon can be had:
//   - 10 M events of an int and a 32-byte string, on 1, 4, 8, 16, 100 and
//     1,000 threads that start from one barrier;
//   - the same events paced at 1 M and 8 M events/s in all, on 4 threads;
//   - churn: 2,000 short-lived threads of 20 events each, at most 16 alive,
//     against a pool of 16 threads writing the same 40,000 events;
//   - 64 idle threads that wrote one event each and stay alive while a 65th
//     writes 1,000 events, and 1,000 more 200 ms later;
//   - a flush every 10 ms beside 4 threads writing flat out for 2 s.
// Every row reports ns per call (x_baseline and x_baseline_noclock: as a
// multiple of each baseline row before it), the whole run's time per event,
// events lost (calls the session refused and counted), the events decoded
// from the session's files afterwards, the bytes those files take per
// decoded event (by size and by allocated blocks), the process's peak
// resident memory, and the bytes the process dirtied over the row against
// the bytes of the files it left. vorlog rows also give the staging ring's
// file (`*.vlstage`), sampled every millisecond: its size at the start, its
// peak size and blocks, and its size at the end of the run; where it grew,
// the row then waits (before the stop) for the ring to come back to its size
// at the start, and gives that size, how long after the end of the run it
// was reached (5 s at most), and the process's resident memory then. A
// vorlog row fails when the files do not account for every call: accepted
// events decoded, refused ones in the lost-events records.
//
// The run gets a temporary folder and an empty registry of its own, so the
// session's directory holds only its files and the settings are the
// defaults whatever the user has configured. `--smoke` makes every shape
// small, to check that the benchmark runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burst_shapes.h"
#include "vorlog_session.h"

#if VORLOG_BENCH_LTTNG
#include "lttng_burst_tp.h"
#include "lttng_session.h"
#endif

namespace {

using burst::OnDisk;
using burst::RunResult;
using vorlog_bench::WriteEvent;

burst::Sizes g_sizes;
#if VORLOG_BENCH_LTTNG
bool g_lttng = false;
#endif

// Samples the size of the session's staging file (the first `*.vlstage` in
// its directory, looked for again when it goes) every millisecond.
class StageSampler {
public:
    explicit StageSampler(std::string dir) : dir_(std::move(dir)), thread_([this] { Loop(); }) {}
    ~StageSampler() { Stop(); }
    StageSampler(const StageSampler&) = delete;
    StageSampler& operator=(const StageSampler&) = delete;

    // Ends the sampling, with one last sample; call before the stop.
    void Stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        Sample();
    }
    // After Stop, where the ring grew past its size at the start: waits
    // (up to kRestWait) for the session to give the growth back, as it does
    // a while after the load has gone, and notes how long that took, the
    // file's size then and the process's resident memory.
    void WaitForRest() {
        if (firstSize_ == 0 || peakSize_ <= firstSize_) {
            restSize_ = lastSize_;
            return;
        }
        constexpr auto kRestWait = std::chrono::seconds(5);
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t size = lastSize_;
        struct stat st {};
        while (size > firstSize_ && std::chrono::steady_clock::now() - t0 < kRestWait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (path_.empty() || stat(path_.c_str(), &st) != 0) break;
            size = static_cast<std::uint64_t>(st.st_size);
        }
        restMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        restSize_ = size;
        restRssKib_ = burst::RssKib();
        rested_ = true;
    }
    void Report(benchmark::State& state) const {
        constexpr double kMiB = 1024.0 * 1024.0;
        state.counters["stage_start_mib"] = static_cast<double>(firstSize_) / kMiB;
        state.counters["stage_peak_mib"] = static_cast<double>(peakSize_) / kMiB;
        state.counters["stage_peak_alloc_mib"] = static_cast<double>(peakAllocated_) / kMiB;
        state.counters["stage_end_mib"] = static_cast<double>(lastSize_) / kMiB;
        if (rested_) {
            // Past the end of the run: the ring given back, and when.
            state.counters["stage_rest_mib"] = static_cast<double>(restSize_) / kMiB;
            state.counters["stage_rest_after_ms"] = restMs_;
            state.counters["rss_at_rest_mib"] = static_cast<double>(restRssKib_) / 1024.0;
        }
    }

private:
    void Loop() {
        while (!done_) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Sample() {
        struct stat st {};
        if (path_.empty() || stat(path_.c_str(), &st) != 0) {
            path_.clear();
            std::error_code ec;
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
                if (e.path().extension() == ".vlstage") {
                    path_ = e.path().string();
                    break;
                }
            }
            if (path_.empty() || stat(path_.c_str(), &st) != 0) return;
        }
        lastSize_ = static_cast<std::uint64_t>(st.st_size);
        if (firstSize_ == 0) firstSize_ = lastSize_;
        peakSize_ = std::max(peakSize_, lastSize_);
        peakAllocated_ = std::max(peakAllocated_, static_cast<std::uint64_t>(st.st_blocks) * 512);
    }

    std::string dir_, path_;
    std::uint64_t peakSize_ = 0, peakAllocated_ = 0, lastSize_ = 0, firstSize_ = 0;
    std::uint64_t restSize_ = 0, restRssKib_ = 0;
    double restMs_ = 0;
    bool rested_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A vorlog row: the session started, the stage sampled and the process's
// dirtied bytes counted from before the start to after the stop.
class VorlogRow {
public:
    explicit VorlogRow(benchmark::State& state)
        : state_(state), dirtied0_(burst::DirtiedBytes()), dir_(vorlog_bench::StartSession(state)) {
        if (!dir_.empty()) stage_.emplace(dir_);
    }
    bool Started() const { return !dir_.empty(); }

    void StopAndReport(const RunResult& r, bool callCost) {
        stage_->Stop();
        stage_->WaitForRest();
        OnDisk d;
        if (!vorlog_bench::StopAndAccount(state_, dir_, r.Calls(), r.Refused(), &d)) return;
        d.dirtied = static_cast<double>(burst::DirtiedBytes() - dirtied0_);
        burst::Report(state_, r, d, callCost);
        stage_->Report(state_);
    }

private:
    benchmark::State& state_;
    std::uint64_t dirtied0_;
    std::string dir_;
    std::optional<StageSampler> stage_;
};

// --- Threads from one barrier, optionally paced ---------------------------

void BurstVorlog(benchmark::State& state, int threads, std::uint64_t eventsPerSecond) {
    for (auto _ : state) {
        VorlogRow row(state);
        if (!row.Started()) return;
        const RunResult r = burst::RunThreads(threads, burst::PerThread(g_sizes, threads, eventsPerSecond),
                                              burst::Interval(threads, eventsPerSecond),
                                              [](int, std::uint32_t i) { return WriteEvent(i); });
        row.StopAndReport(r, /*callCost=*/eventsPerSecond == 0);
        burst::CompareWithBaseline(state, burst::BurstShape(threads), burst::Role::kTracer);
    }
}

// --- Short-lived threads against a pool ----------------------------------

void ChurnVorlog(benchmark::State& state, bool pool) {
    for (auto _ : state) {
        VorlogRow row(state);
        if (!row.Started()) return;
        const RunResult r = burst::RunChurnOrPool(g_sizes, pool, [](int, std::uint32_t i) { return WriteEvent(i); });
        row.StopAndReport(r, /*callCost=*/true);
        burst::CompareWithBaseline(state, burst::ChurnShape(pool), burst::Role::kTracer);
    }
}

// --- Idle threads beside a writing one ------------------------------------

void IdleThreadsVorlog(benchmark::State& state) {
    const burst::Sizes& s = g_sizes;
    for (auto _ : state) {
        VorlogRow row(state);
        if (!row.Started()) return;
        std::mutex m;
        std::condition_variable cv;
        int wrote = 0;
        bool release = false;
        RunResult r;
        r.threads.resize(s.idleThreads + 2);
        std::vector<std::thread> idle;
        for (int t = 0; t < s.idleThreads; ++t) {
            idle.emplace_back([&, t] {
                r.threads[t].refused = WriteEvent(0) != 0;
                r.threads[t].calls = 1;
                std::unique_lock<std::mutex> lock(m);
                ++wrote;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return wrote == s.idleThreads; });
        }
        burst::ResetPeakRss();
        const auto t0 = burst::Clock::now();
        std::thread writer([&] {
            auto once = [](int, std::uint32_t i) { return WriteEvent(i); };
            r.threads[s.idleThreads] = burst::TimedCalls(0, s.idleWriterEvents, std::chrono::nanoseconds(0), once);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            r.threads[s.idleThreads + 1] = burst::TimedCalls(0, s.idleWriterEvents, std::chrono::nanoseconds(0), once);
        });
        writer.join();
        r.wallSeconds = std::chrono::duration<double>(burst::Clock::now() - t0).count();
        r.peakRssKib = burst::PeakRssKib();
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        for (auto& th : idle) th.join();
        state.counters["writer_refused"] = static_cast<double>(r.threads[s.idleThreads].refused);
        state.counters["writer_refused_200ms_later"] = static_cast<double>(r.threads[s.idleThreads + 1].refused);
        // Most of its threads made one call: the refusals are the figure here.
        row.StopAndReport(r, /*callCost=*/false);
    }
}

// --- Flushes beside writers running flat out -------------------------------

// 4 threads write flat out for a while (2 s, or until one has written its
// bound of events); meanwhile HvnVorlogFlush is called every 10 ms (the gap
// after each return), each call timed. The figures are the flushes' times;
// the writers' rows are as in the burst.
void FlushBesideWritersVorlog(benchmark::State& state) {
    constexpr int kWriters = 4;
    for (auto _ : state) {
        VorlogRow row(state);
        if (!row.Started()) return;
        RunResult r;
        r.threads.resize(kWriters);
        std::atomic<bool> stop{false};
        std::atomic<int> done{0};
        std::barrier sync(kWriters + 1);
        burst::ResetPeakRss();
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t) {
            writers.emplace_back([&, t] {
                burst::ThreadResult mine;
                sync.arrive_and_wait();
                const auto t0 = burst::Clock::now();
                std::uint32_t i = 0;
                while (!stop.load(std::memory_order_relaxed) && i < g_sizes.flushWriteEventsPerThread) {
                    for (int k = 0; k < 256; ++k) mine.refused += WriteEvent(i++) != 0;
                }
                mine.seconds = std::chrono::duration<double>(burst::Clock::now() - t0).count();
                mine.calls = i;
                r.threads[t] = mine;
                done.fetch_add(1);
            });
        }
        std::vector<double> flushMs;
        std::uint64_t failed = 0;
        sync.arrive_and_wait();
        const auto t0 = burst::Clock::now();
        const auto until = t0 + std::chrono::duration<double>(g_sizes.flushWriteSeconds);
        while (burst::Clock::now() < until && done.load() == 0) {
            const auto f0 = burst::Clock::now();
            failed += HvnVorlogFlush() != 0;
            flushMs.push_back(std::chrono::duration<double, std::milli>(burst::Clock::now() - f0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        for (auto& th : writers) th.join();
        r.wallSeconds = std::chrono::duration<double>(burst::Clock::now() - t0).count();
        r.peakRssKib = burst::PeakRssKib();
        std::sort(flushMs.begin(), flushMs.end());
        auto at = [&](double q) {
            if (flushMs.empty()) return 0.0;
            const auto k = static_cast<std::size_t>(q * static_cast<double>(flushMs.size() - 1) + 0.5);
            return flushMs[std::min(k, flushMs.size() - 1)];
        };
        state.counters["flushes"] = static_cast<double>(flushMs.size());
        state.counters["flushes_failed"] = static_cast<double>(failed);
        state.counters["flush_p50_ms"] = at(0.50);
        state.counters["flush_p99_ms"] = at(0.99);
        state.counters["flush_max_ms"] = flushMs.empty() ? 0 : flushMs.back();
        row.StopAndReport(r, /*callCost=*/true);
    }
}

// --- The peer tracer ---------------------------------------------------------

#if VORLOG_BENCH_LTTNG
constexpr const char* kLttngEvent = "vorlog_bench:work";

inline std::uint32_t WriteLttng(std::uint32_t i) {
    lttng_ust_tracepoint(vorlog_bench, work, i, burst::kLabel);
    return 0;
}

template <typename RunFn>
void LttngRow(benchmark::State& state, const std::string& shape, bool callCost, RunFn run) {
    for (auto _ : state) {
        peer::PeerSession session(vorlog_bench::Root(), kLttngEvent);
        if (!session.Start(state)) return;
        const RunResult r = run();
        // Its consumer daemon writes the trace, not this process, so the
        // bytes this process dirtied say nothing here.
        const OnDisk d = session.StopAndCollect(state);
        burst::Report(state, r, d, callCost);
        session.ReportUnaccounted(state, r.Calls(), d);
        burst::CompareWithBaseline(state, shape, burst::Role::kTracer);
    }
}
#endif

template <typename Fn>
void Register(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

#if VORLOG_BENCH_LTTNG
// The LTTng row of a shape, where it runs.
template <typename RunFn>
void RegisterLttng(const std::string& name, const std::string& shape, bool callCost, RunFn run) {
    if (g_lttng) Register(name, [=](benchmark::State& s) { LttngRow(s, shape, callCost, run); });
}
#endif

void RegisterAll() {
    const std::string baseline = vorlog_bench::BaselineDir();
    for (int threads : {1, 4, 8, 16, 100, 1000}) {
        const std::string arg = "/threads:" + std::to_string(threads);
        Register("Burst_BaselineMemcpyWrite" + arg, [=](benchmark::State& s) {
            burst::BurstBaseline(s, baseline, g_sizes, threads, 0);
        });
        Register("Burst_BaselineNoClock" + arg, [=](benchmark::State& s) {
            burst::BurstBaseline<burst::NoClockBaselineWriter>(s, baseline, g_sizes, threads, 0);
        });
        Register("Burst_Vorlog" + arg, [threads](benchmark::State& s) { BurstVorlog(s, threads, 0); });
#if VORLOG_BENCH_LTTNG
        RegisterLttng("Burst_LttngPerUser" + arg, burst::BurstShape(threads), true, [threads] {
            return burst::RunThreads(threads, burst::PerThread(g_sizes, threads, 0), std::chrono::nanoseconds(0),
                                     [](int, std::uint32_t i) { return WriteLttng(i); });
        });
#endif
    }
    for (std::uint64_t rate : {1'000'000ull, 8'000'000ull}) {
        const std::string name = "Paced_" + std::to_string(rate / 1'000'000) + "M_per_s";
        Register(name + "_BaselineMemcpyWrite/threads:4",
                 [=](benchmark::State& s) { burst::BurstBaseline(s, baseline, g_sizes, 4, rate); });
        Register(name + "_Vorlog/threads:4", [rate](benchmark::State& s) { BurstVorlog(s, 4, rate); });
#if VORLOG_BENCH_LTTNG
        RegisterLttng(name + "_LttngPerUser/threads:4", burst::BurstShape(4) + "/paced", false, [rate] {
            return burst::RunThreads(4, burst::PerThread(g_sizes, 4, rate), burst::Interval(4, rate),
                                     [](int, std::uint32_t i) { return WriteLttng(i); });
        });
#endif
    }
    for (bool pool : {false, true}) {
        const std::string shape = pool ? "ChurnPool16" : "Churn" + std::to_string(g_sizes.churnThreads) + "Short";
        Register(shape + "_BaselineMemcpyWrite",
                 [=](benchmark::State& s) { burst::ChurnBaseline(s, baseline, g_sizes, pool); });
        Register(shape + "_Vorlog", [pool](benchmark::State& s) { ChurnVorlog(s, pool); });
#if VORLOG_BENCH_LTTNG
        RegisterLttng(shape + "_LttngPerUser", burst::ChurnShape(pool), true, [pool] {
            return burst::RunChurnOrPool(g_sizes, pool, [](int, std::uint32_t i) { return WriteLttng(i); });
        });
#endif
    }
    Register("Idle" + std::to_string(g_sizes.idleThreads) + "ThreadsThenOneWriter_Vorlog", IdleThreadsVorlog);
    Register("FlushEvery10msBeside4FlatOutWriters_Vorlog", FlushBesideWritersVorlog);
}

}  // namespace

int main(int argc, char** argv) {
    g_sizes = burst::TakeSizesFromArgs(&argc, argv);
    if (!vorlog_bench::MakeOwnEnvironment("vorlog-burst")) {
        std::perror("burst_bench: cannot make its private folders");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if VORLOG_BENCH_LTTNG
    peer::SessionDaemon daemon;
    g_lttng = daemon.Ensure(kLttngEvent);
    if (!g_lttng) std::printf("burst_bench: LTTng-UST rows not run: %s\n", daemon.Why().c_str());
#else
    std::printf("burst_bench: LTTng-UST rows not run: built without liblttng-ust-dev\n");
#endif
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vorlog_bench::RemoveOwnEnvironment();
    return 0;
}
