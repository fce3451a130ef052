// What one call costs the thread that makes it, at the median and in the
// tail: each call timed on its own by the calling thread (rdtscp where the
// TSC is constant, steady_clock elsewhere), into a histogram per thread.
// Every shape runs, in this order and in the same run:
//   - the timer alone (two reads with nothing between): its median is the
//     cost that every figure "above the timer" has taken off;
//   - the plain baseline: a TSC read, the 36 bytes copied into a 48-byte
//     record in a 64 KiB buffer of the thread's own, a write() to a file of
//     its own when the buffer is full;
//   - vorlog through libvorlog.so at the library's default settings;
//   - LTTng-UST with per-user buffers at the channel's defaults, where the
//     benchmark was built with it and a session daemon can be had.
// Shapes: 1 and 4 threads (16 where the machine has 16 CPUs), each call
// followed by a 500 ns gap, and flat out; 2 M calls at 1 thread, 1 M per
// thread at more. Rows report p50 … p99.99 and the worst call in ns, and
// the events lost; a vorlog row fails unless its files account for every
// call. A summary at the end gives each row above the timer's median and
// the goals beside the vorlog rows. `--smoke` makes every row a few calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burst_shapes.h"
#include "latency_hist.h"
#include "vorlog_session.h"

#if VORLOG_BENCH_LTTNG
#include "lttng_burst_tp.h"
#include "lttng_session.h"
#endif

namespace {

using latency::Histogram;

std::uint64_t g_calls1 = 2'000'000;  // at 1 thread
std::uint64_t g_callsN = 1'000'000;  // per thread at more
double g_ticksPerNs = 1;

constexpr std::uint64_t kGapNs = 500;

struct Shape {
    int threads;
    bool paced;
    std::string Name() const {
        return std::string(paced ? "Paced500ns" : "FlatOut") + "/threads:" + std::to_string(threads);
    }
};

struct Timed {
    Histogram hist;
    std::uint64_t calls = 0, refused = 0;
    double wallSeconds = 0;
};

// Each thread's calls from one barrier, each timed alone; paced, the thread
// waits 500 ns after each call returns.
template <typename Call>
Timed RunTimed(const Shape& shape, Call call) {
    const std::uint64_t perThread = shape.threads == 1 ? g_calls1 : g_callsN;
    const auto gap = static_cast<std::uint64_t>(shape.paced ? kGapNs * g_ticksPerNs : 0);
    std::vector<std::unique_ptr<Timed>> mine(shape.threads);
    std::barrier sync(shape.threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < shape.threads; ++t) {
        mine[t] = std::make_unique<Timed>();
        pool.emplace_back([&, t] {
            Timed& m = *mine[t];
            sync.arrive_and_wait();
            for (std::uint64_t i = 0; i < perThread; ++i) {
                const std::uint64_t t0 = latency::Ticks();
                m.refused += call(t, static_cast<std::uint32_t>(i)) != 0;
                const std::uint64_t t1 = latency::Ticks();
                m.hist.Record(t1 - t0);
                if (gap != 0) {
                    while (latency::Ticks() - t1 < gap) {
                    }
                }
            }
            m.calls = perThread;
        });
    }
    sync.arrive_and_wait();
    const auto t0 = burst::Clock::now();
    for (auto& th : pool) th.join();
    Timed all;
    all.wallSeconds = std::chrono::duration<double>(burst::Clock::now() - t0).count();
    for (const auto& m : mine) {
        all.hist.Merge(m->hist);
        all.calls += m->calls;
        all.refused += m->refused;
    }
    return all;
}

// ---- Reporting ------------------------------------------------------------------

constexpr double kQuantiles[] = {0.50, 0.90, 0.99, 0.999, 0.9999};
constexpr const char* kQuantileNames[] = {"p50", "p90", "p99", "p99.9", "p99.99"};
constexpr int kQuantileCount = 5;

struct Row {
    std::string who;
    double ns[kQuantileCount + 1] = {};  // the quantiles, then the worst call
    double calls = 0, lost = 0;
};
std::map<std::string, std::vector<Row>> g_rows;  // by shape, in run order
std::vector<std::string> g_shapeOrder;

void Report(benchmark::State& state, const Shape& shape, const std::string& who, const Timed& r, double lost) {
    Row row{who};
    for (int q = 0; q < kQuantileCount; ++q) {
        row.ns[q] = static_cast<double>(r.hist.Percentile(kQuantiles[q])) / g_ticksPerNs;
        state.counters[std::string(kQuantileNames[q]) + "_ns"] = row.ns[q];
    }
    row.ns[kQuantileCount] = static_cast<double>(r.hist.Max()) / g_ticksPerNs;
    state.counters["max_ns"] = row.ns[kQuantileCount];
    row.calls = static_cast<double>(r.calls);
    row.lost = lost;
    state.counters["calls"] = row.calls;
    state.counters["lost"] = lost;
    state.SetIterationTime(r.wallSeconds);
    const std::string key = shape.Name();
    if (g_rows.find(key) == g_rows.end()) g_shapeOrder.push_back(key);
    g_rows[key].push_back(row);
}

std::string Ns(double ns) {
    char buf[32];
    if (ns >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    } else if (ns >= 1e4) {
        std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    }
    return buf;
}

const Row* Find(const std::vector<Row>& rows, const std::string& who) {
    for (const Row& r : rows) {
        if (r.who == who) return &r;
    }
    return nullptr;
}

// Every row above the timer's median of its shape, then the goals for the
// paced vorlog rows at 1 and 4 threads.
void PrintSummary() {
    std::printf("\nPer call, above the timer's median (%s); the timer's row is its own cost:\n", latency::TimerName());
    std::printf("%-24s %-10s %10s %10s %10s %10s %10s %10s %12s\n", "shape", "who", "p50", "p90", "p99", "p99.9",
                "p99.99", "max", "lost");
    for (const std::string& key : g_shapeOrder) {
        const std::vector<Row>& rows = g_rows[key];
        const Row* timer = Find(rows, "timer");
        const double base = timer != nullptr ? timer->ns[0] : 0;
        for (const Row& r : rows) {
            const double off = &r == timer ? 0 : base;
            std::printf("%-24s %-10s", key.c_str(), r.who.c_str());
            for (double v : r.ns) std::printf(" %10s", Ns(v - off).c_str());
            std::printf(" %12.0f\n", r.lost);
        }
    }
    std::printf("\nGoals, paced, vorlog (above the timer's median):\n");
    for (int threads : {1, 4}) {
        const std::string key = Shape{threads, true}.Name();
        const auto it = g_rows.find(key);
        if (it == g_rows.end()) continue;
        const Row* timer = Find(it->second, "timer");
        const Row* base = Find(it->second, "baseline");
        const Row* v = Find(it->second, "vorlog");
        if (timer == nullptr || base == nullptr || v == nullptr) continue;
        const double t = timer->ns[0];
        auto line = [&](const char* what, double got, double goal) {
            std::printf("  %-2d thread%s  %-34s %10s  goal %10s  %s\n", threads, threads == 1 ? " " : "s", what,
                        Ns(got).c_str(), Ns(goal).c_str(), got <= goal ? "met" : "missed");
        };
        line("median <= 10 ns", v->ns[0] - t, 10);
        line("p99.9 <= 100 ns", v->ns[3] - t, 100);
        line("p99.99 <= the baseline's", v->ns[4] - t, base->ns[4] - t);
        line("worst call <= 1 ms", v->ns[5] - t, 1e6);
        if (v->lost != 0) std::printf("  %d thread%s  lost %.0f events\n", threads, threads == 1 ? " " : "s", v->lost);
    }
}

// ---- Rows -------------------------------------------------------------------------

void TimerRow(benchmark::State& state, Shape shape) {
    for (auto _ : state) {
        const Timed r = RunTimed(shape, [](int, std::uint32_t) { return 0u; });
        Report(state, shape, "timer", r, 0);
    }
}

// A TSC read for the record's stamp, where the timer reads the TSC too.
struct TscStamp {
    static std::uint32_t Now() {
#if defined(__x86_64__) || defined(__i386__)
        if (latency::UseTsc()) return static_cast<std::uint32_t>(__rdtsc());
#endif
        return static_cast<std::uint32_t>(latency::Ticks());
    }
};

void BaselineRow(benchmark::State& state, Shape shape) {
    for (auto _ : state) {
        burst::BaselineFiles files(vorlog_bench::BaselineDir(), shape.threads);
        std::vector<burst::BasicBaselineWriter<TscStamp>> writers(shape.threads);
        for (int t = 0; t < shape.threads; ++t) writers[t].fd = files.fd(t);
        const Timed r = RunTimed(shape, [&](int t, std::uint32_t i) { return writers[t].Write(i); });
        for (auto& w : writers) w.Drain();
        Report(state, shape, "baseline", r, 0);
    }
}

void VorlogRow(benchmark::State& state, Shape shape) {
    for (auto _ : state) {
        const std::string dir = vorlog_bench::StartSession(state);
        if (dir.empty()) return;
        const Timed r = RunTimed(shape, [](int, std::uint32_t i) { return vorlog_bench::WriteEvent(i); });
        burst::OnDisk d;
        if (!vorlog_bench::StopAndAccount(state, dir, r.calls, r.refused, &d)) return;
        Report(state, shape, "vorlog", r, static_cast<double>(r.refused));
    }
}

#if VORLOG_BENCH_LTTNG
constexpr const char* kLttngEvent = "vorlog_bench:work";

void LttngRow(benchmark::State& state, Shape shape) {
    for (auto _ : state) {
        peer::PeerSession session(vorlog_bench::Root(), kLttngEvent);
        if (!session.Start(state)) return;
        const Timed r = RunTimed(shape, [](int, std::uint32_t i) {
            lttng_ust_tracepoint(vorlog_bench, work, i, burst::kLabel);
            return 0u;
        });
        const burst::OnDisk d = session.StopAndCollect(state);
        session.ReportUnaccounted(state, r.calls, d);
        Report(state, shape, "lttng", r, d.lostUnseen);
    }
}
#endif

template <typename Fn>
void Register(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void RegisterAll(bool lttng) {
    std::vector<int> counts = {1, 4};
    if (std::thread::hardware_concurrency() >= 16) {
        counts.push_back(16);
    } else {
        std::printf("latency_bench: 16 threads not run: %u CPUs\n", std::thread::hardware_concurrency());
    }
    for (bool paced : {true, false}) {
        for (int threads : counts) {
            const Shape shape{threads, paced};
            Register("Latency_" + shape.Name() + "/Timer", [shape](benchmark::State& s) { TimerRow(s, shape); });
            Register("Latency_" + shape.Name() + "/BaselineMemcpyWrite",
                     [shape](benchmark::State& s) { BaselineRow(s, shape); });
            Register("Latency_" + shape.Name() + "/Vorlog", [shape](benchmark::State& s) { VorlogRow(s, shape); });
#if VORLOG_BENCH_LTTNG
            if (lttng) {
                Register("Latency_" + shape.Name() + "/LttngPerUser",
                         [shape](benchmark::State& s) { LttngRow(s, shape); });
            }
#endif
        }
    }
    (void)lttng;
}

// `--smoke` (taken out of argv): a few calls per row, to check that the
// benchmark runs; its figures mean nothing.
bool TakeSmoke(int* argc, char** argv) {
    bool smoke = false;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::string(argv[i]) == "--smoke") {
            smoke = true;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    return smoke;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = TakeSmoke(&argc, argv);
    if (smoke) g_calls1 = g_callsN = 2000;
    if (!vorlog_bench::MakeOwnEnvironment("vorlog-latency")) {
        std::perror("latency_bench: cannot make its private folders");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_ticksPerNs = latency::TicksPerNs(std::chrono::milliseconds(smoke ? 10 : 200));
    std::printf("latency_bench: timer %s, %.3f ticks per ns, advancing in steps of %.1f ns\n", latency::TimerName(),
                g_ticksPerNs, static_cast<double>(latency::Granularity()) / g_ticksPerNs);
    bool lttng = false;
#if VORLOG_BENCH_LTTNG
    peer::SessionDaemon daemon;
    lttng = daemon.Ensure(kLttngEvent);
    if (!lttng) std::printf("latency_bench: LTTng-UST rows not run: %s\n", daemon.Why().c_str());
#else
    std::printf("latency_bench: LTTng-UST rows not run: built without liblttng-ust-dev\n");
#endif
    RegisterAll(lttng);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    vorlog_bench::RemoveOwnEnvironment();
    return 0;
}
