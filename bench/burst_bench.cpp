// Bursts through libvorlog.so as a host links it, at the library's default
// settings (HvnVorlogStart with no registry values), each row run right after
// the plain buffered writer doing the same work:
//   - 10 M events of an int and a 32-byte string, on 1, 4, 8, 16, 100 and
//     1,000 threads that start from one barrier;
//   - the same events paced at 1 M and 8 M events/s in all, on 4 threads;
//   - churn: 2,000 short-lived threads of 20 events each, at most 16 alive,
//     against a pool of 16 threads writing the same 40,000 events;
//   - 64 idle threads that wrote one event each and stay alive while a 65th
//     writes 1,000 events, and 1,000 more 200 ms later.
// Every row reports ns per call (x_baseline: as a multiple of the baseline
// row before it), the whole run's time per event, events lost (calls the
// session refused and counted), the events decoded from the session's files
// afterwards, the bytes those files take per decoded event (by size and by
// allocated blocks), and the process's peak resident memory. A row fails
// when the files do not account for every call: accepted events decoded,
// refused ones in the lost-events records.
//
// The run gets a temporary folder and an empty registry of its own, so the
// session's directory holds only its files and the settings are the
// defaults whatever the user has configured. `--smoke` makes every shape
// small, to check that the benchmark runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burst_shapes.h"
#include "vorlog/provider.h"
#include "vorlog/reader.h"
#include "vorlog/vorlog.h"

namespace {

using burst::OnDisk;
using burst::RunResult;

constexpr VorlogGuid kProvider = {0x5e1f0b7d, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};
constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0x1};

burst::Sizes g_sizes;
std::string g_root;  // the run's own directory: temporary folder, registry, baseline files

VorlogRegHandle Provider() {
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        VorlogEventRegister(&kProvider, nullptr, nullptr, &r);
        return r;
    }();
    return h;
}

inline std::uint32_t WriteEvent(std::uint32_t i) {
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &i, sizeof i);
    VorlogEventDataDescCreate(&data[1], burst::kLabel, 32);
    return VorlogEventWrite(Provider(), &kDesc, 2, data);
}

// Starts the session and returns its directory; empty (and the row
// skipped) when it did not start.
std::string StartSession(benchmark::State& state) {
    if (HvnVorlogStart() != 0) {
        state.SkipWithError("HvnVorlogStart failed");
        return {};
    }
    HvnVorlogEnableProvider(kProvider);
    Provider();
    char dir[4096];
    if (VorlogTraceQuerySession(dir, sizeof dir, nullptr, 0) != 0) {
        HvnVorlogStop();
        state.SkipWithError("VorlogTraceQuerySession found no session");
        return {};
    }
    return dir;
}

// After the stop: decodes every trace file the session left in its
// directory, sizes every file there but retention's bookkeeping (whatever
// the engine keeps beside its trace files counts too), and deletes them for
// the next row.
OnDisk CollectSession(const std::string& dir, std::uint64_t* problems) {
    OnDisk d;
    *problems = 0;
    std::vector<std::filesystem::path> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename() != "reference") left.push_back(e.path());
    }
    for (const auto& top : left) {
        std::vector<std::filesystem::path> files{top};
        for (const auto& e : std::filesystem::recursive_directory_iterator(top, ec)) files.push_back(e.path());
        for (const auto& f : files) {
            if (!std::filesystem::is_regular_file(f, ec)) continue;
            d.Add(f.string());
            if (f.extension() != ".etl") continue;
            VorlogTraceReader* r = nullptr;
            if (VorlogTraceOpen(f.c_str(), &r) != 0) {
                ++*problems;
                continue;
            }
            VorlogTraceFileInfo info;
            VorlogTraceGetInfo(r, &info);
            d.decoded += static_cast<double>(info.Events);
            d.lostInTrace += info.EventsLost;
            *problems += info.Problems + info.MissingSequences;
            VorlogTraceClose(r);
        }
        std::filesystem::remove_all(top, ec);
    }
    return d;
}

void StopAndReport(benchmark::State& state, const std::string& dir, const RunResult& r, bool callCost) {
    HvnVorlogStop();
    std::uint64_t problems = 0;
    const OnDisk d = CollectSession(dir, &problems);
    const double refused = static_cast<double>(r.Refused());
    const double accepted = static_cast<double>(r.Calls()) - refused;
    if (d.decoded != accepted || d.lostInTrace != refused || problems != 0) {
        const std::string why = "the files do not account for every call: " + std::to_string(accepted) + " accepted, " +
                                std::to_string(d.decoded) + " decoded, " + std::to_string(refused) + " refused, " +
                                std::to_string(d.lostInTrace) + " in lost-events records, " +
                                std::to_string(problems) + " decode problems";
        state.SkipWithError(why.c_str());
        return;
    }
    burst::Report(state, r, d, callCost);
}

// --- Threads from one barrier, optionally paced ---------------------------

void BurstVorlog(benchmark::State& state, int threads, std::uint64_t eventsPerSecond) {
    for (auto _ : state) {
        const std::string dir = StartSession(state);
        if (dir.empty()) return;
        const RunResult r = burst::RunThreads(threads, burst::PerThread(g_sizes, threads, eventsPerSecond),
                                              burst::Interval(threads, eventsPerSecond),
                                              [](int, std::uint32_t i) { return WriteEvent(i); });
        StopAndReport(state, dir, r, /*callCost=*/eventsPerSecond == 0);
        burst::CompareWithBaseline(state, burst::BurstShape(threads), /*isBaseline=*/false);
    }
}

// --- Short-lived threads against a pool ----------------------------------

void ChurnVorlog(benchmark::State& state, bool pool) {
    for (auto _ : state) {
        const std::string dir = StartSession(state);
        if (dir.empty()) return;
        const RunResult r = burst::RunChurnOrPool(g_sizes, pool, [](int, std::uint32_t i) { return WriteEvent(i); });
        StopAndReport(state, dir, r, /*callCost=*/true);
        burst::CompareWithBaseline(state, burst::ChurnShape(pool), /*isBaseline=*/false);
    }
}

// --- Idle threads beside a writing one ------------------------------------

void IdleThreadsVorlog(benchmark::State& state) {
    const burst::Sizes& s = g_sizes;
    for (auto _ : state) {
        const std::string dir = StartSession(state);
        if (dir.empty()) return;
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
        StopAndReport(state, dir, r, /*callCost=*/false);
    }
}

// The private folders must be in place before the library first reads its
// environment.
bool MakeOwnEnvironment() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vorlog-burst-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return false;
    g_root = templ;
    const std::string tmp = g_root + "/tmp", registry = g_root + "/registry";
    if (mkdir(tmp.c_str(), 0700) != 0 || mkdir(registry.c_str(), 0700) != 0) return false;
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("VORLOG_REGISTRY_DIR", registry.c_str(), 1);
    return true;
}

std::string Baseline() { return g_root + "/baseline"; }

template <typename Fn>
void Register(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterAll() {
    for (int threads : {1, 4, 8, 16, 100, 1000}) {
        const std::string arg = "/threads:" + std::to_string(threads);
        Register("Burst_BaselineMemcpyWrite" + arg,
                 [threads](benchmark::State& s) { burst::BurstBaseline(s, Baseline(), g_sizes, threads, 0); });
        Register("Burst_Vorlog" + arg, [threads](benchmark::State& s) { BurstVorlog(s, threads, 0); });
    }
    for (std::uint64_t rate : {1'000'000ull, 8'000'000ull}) {
        const std::string name = "Paced_" + std::to_string(rate / 1'000'000) + "M_per_s";
        Register(name + "_BaselineMemcpyWrite/threads:4",
                 [rate](benchmark::State& s) { burst::BurstBaseline(s, Baseline(), g_sizes, 4, rate); });
        Register(name + "_Vorlog/threads:4", [rate](benchmark::State& s) { BurstVorlog(s, 4, rate); });
    }
    for (bool pool : {false, true}) {
        const std::string shape = pool ? "ChurnPool16" : "Churn" + std::to_string(g_sizes.churnThreads) + "Short";
        Register(shape + "_BaselineMemcpyWrite",
                 [pool](benchmark::State& s) { burst::ChurnBaseline(s, Baseline(), g_sizes, pool); });
        Register(shape + "_Vorlog", [pool](benchmark::State& s) { ChurnVorlog(s, pool); });
    }
    Register("Idle" + std::to_string(g_sizes.idleThreads) + "ThreadsThenOneWriter_Vorlog", IdleThreadsVorlog);
}

}  // namespace

int main(int argc, char** argv) {
    g_sizes = burst::TakeSizesFromArgs(&argc, argv);
    if (!MakeOwnEnvironment()) {
        std::perror("burst_bench: cannot make its private folders");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
