// The shapes of burst_bench on the peer tracer (LTTng-UST, per-user buffers,
// the channel's default settings), each row right after the same plain
// buffered writer. Run by bench/peer_burst.sh, which provides the session
// daemon; every peer row makes a recording session of its own with the
// `lttng` client, and afterwards reads the channel's discarded events, counts
// the events babeltrace2 decodes from the session's output, and sizes it.
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "burst_shapes.h"

#include "lttng_burst_tp.h"
#include "lttng_session.h"

namespace {

using burst::OnDisk;
using burst::RunResult;

burst::Sizes g_sizes;
std::string g_root;
constexpr const char* kEvent = "vorlog_bench:work";

inline std::uint32_t WriteEvent(std::uint32_t i) {
    lttng_ust_tracepoint(vorlog_bench, work, i, burst::kLabel);
    return 0;
}

void Finish(benchmark::State& state, peer::PeerSession& session, const RunResult& r, bool callCost) {
    const OnDisk d = session.StopAndCollect(state);
    burst::Report(state, r, d, callCost);
    session.ReportUnaccounted(state, r.Calls(), d);
}


void BurstPeer(benchmark::State& state, int threads, std::uint64_t eventsPerSecond) {
    for (auto _ : state) {
        peer::PeerSession session(g_root, kEvent);
        if (!session.Start(state)) return;
        const RunResult r = burst::RunThreads(threads, burst::PerThread(g_sizes, threads, eventsPerSecond),
                                              burst::Interval(threads, eventsPerSecond),
                                              [](int, std::uint32_t i) { return WriteEvent(i); });
        Finish(state, session, r, /*callCost=*/eventsPerSecond == 0);
        burst::CompareWithBaseline(state, burst::BurstShape(threads), burst::Role::kTracer);
    }
}

void ChurnPeer(benchmark::State& state, bool pool) {
    for (auto _ : state) {
        peer::PeerSession session(g_root, kEvent);
        if (!session.Start(state)) return;
        const RunResult r = burst::RunChurnOrPool(g_sizes, pool, [](int, std::uint32_t i) { return WriteEvent(i); });
        Finish(state, session, r, /*callCost=*/true);
        burst::CompareWithBaseline(state, burst::ChurnShape(pool), burst::Role::kTracer);
    }
}

std::string Baseline() { return g_root + "/baseline"; }

template <typename Fn>
void Register(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void RegisterAll() {
    for (int threads : {1, 4, 8, 16, 100, 1000}) {
        const std::string arg = "/threads:" + std::to_string(threads);
        Register("Burst_BaselineMemcpyWrite" + arg,
                 [threads](benchmark::State& s) { burst::BurstBaseline(s, Baseline(), g_sizes, threads, 0); });
        Register("Burst_BaselineNoClock" + arg, [threads](benchmark::State& s) {
            burst::BurstBaseline<burst::NoClockBaselineWriter>(s, Baseline(), g_sizes, threads, 0);
        });
        Register("Burst_LttngPerUser" + arg, [threads](benchmark::State& s) { BurstPeer(s, threads, 0); });
    }
    for (std::uint64_t rate : {1'000'000ull, 8'000'000ull}) {
        const std::string name = "Paced_" + std::to_string(rate / 1'000'000) + "M_per_s";
        Register(name + "_BaselineMemcpyWrite/threads:4",
                 [rate](benchmark::State& s) { burst::BurstBaseline(s, Baseline(), g_sizes, 4, rate); });
        Register(name + "_LttngPerUser/threads:4", [rate](benchmark::State& s) { BurstPeer(s, 4, rate); });
    }
    for (bool pool : {false, true}) {
        const std::string shape = pool ? "ChurnPool16" : "Churn" + std::to_string(g_sizes.churnThreads) + "Short";
        Register(shape + "_BaselineMemcpyWrite",
                 [pool](benchmark::State& s) { burst::ChurnBaseline(s, Baseline(), g_sizes, pool); });
        Register(shape + "_LttngPerUser", [pool](benchmark::State& s) { ChurnPeer(s, pool); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_sizes = burst::TakeSizesFromArgs(&argc, argv);
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/lttng-burst-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror("lttng_burst: cannot make its folder");
        return 1;
    }
    g_root = templ;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
