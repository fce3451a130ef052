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

namespace {

using burst::OnDisk;
using burst::RunResult;

burst::Sizes g_sizes;
std::string g_root;
int g_sessions = 0;

inline std::uint32_t WriteEvent(std::uint32_t i) {
    lttng_ust_tracepoint(vorlog_bench, work, i, burst::kLabel);
    return 0;
}

// Runs a command; true when it succeeded, with its output in *out.
bool Run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = pclose(p);
    if (out != nullptr) *out = text;
    if (status != 0) std::fprintf(stderr, "lttng_burst: `%s` failed:\n%s", cmd.c_str(), text.c_str());
    return status == 0;
}

// Sum of the channels' discarded events. Under load `lttng list` (2.13)
// sometimes prints the count with bit 63 set; the low bits are the count,
// matching the calls that babeltrace2 does not find, so the bit is dropped
// and the row says it was there.
double SumDiscarded(const std::string& text, bool* flagged) {
    const std::string label = "Discarded events:";
    double sum = 0;
    for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        std::uint64_t n = std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
        if ((n >> 63) != 0) {
            *flagged = true;
            n &= ~(std::uint64_t{1} << 63);
        }
        sum += static_cast<double>(n);
    }
    return sum;
}

// The number at the start of the line that holds label.
double SumBefore(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    const std::size_t line = text.rfind('\n', at);
    return std::strtod(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
}

class PeerSession {
public:
    bool Start(benchmark::State& state) {
        name_ = "vorlog-burst-" + std::to_string(getpid()) + "-" + std::to_string(++g_sessions);
        out_ = g_root + "/" + name_;
        if (!Run("lttng create " + name_ + " --output=" + out_) ||
            !Run("lttng enable-event --userspace --session=" + name_ + " 'vorlog_bench:work'") ||
            !Run("lttng start " + name_)) {
            state.SkipWithError("the lttng session did not start (is the session daemon running?)");
            return false;
        }
        return true;
    }

    // Stops the session (the consumer has written everything when `stop`
    // returns), reads what it kept and removes it.
    OnDisk StopAndCollect(benchmark::State& state) {
        OnDisk d;
        std::string listing, counts;
        const bool ok = Run("lttng stop " + name_) && Run("lttng list " + name_, &listing) &&
                        Run("babeltrace2 " + out_ + " --component=sink.utils.counter --params=step=+0", &counts);
        Run("lttng destroy " + name_);
        if (!ok) state.SkipWithError("could not read the lttng session back");
        d.lostUnseen = SumDiscarded(listing, &discardedBit63_);
        d.decoded = SumBefore(counts, " Event messages");
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out_, ec)) {
            if (e.is_regular_file()) d.Add(e.path().string());
        }
        std::filesystem::remove_all(out_, ec);
        listing_ = listing + counts;
        return d;
    }

    // What lttng and babeltrace2 said about the session.
    const std::string& Listing() const { return listing_; }
    bool DiscardedBit63() const { return discardedBit63_; }

private:
    std::string name_, out_, listing_;
    bool discardedBit63_ = false;
};

void Finish(benchmark::State& state, PeerSession& session, const RunResult& r, bool callCost) {
    const OnDisk d = session.StopAndCollect(state);
    burst::Report(state, r, d, callCost);
    // Discard mode: every event is either in the trace or counted discarded.
    const double unaccounted = static_cast<double>(r.Calls()) - d.decoded - d.lostUnseen;
    state.counters["unaccounted"] = unaccounted;
    if (session.DiscardedBit63()) state.counters["discarded_bit63"] = 1;
    if (unaccounted != 0) {
        std::fprintf(stderr, "lttng_burst: calls and counts disagree; the session said:\n%s\n",
                     session.Listing().c_str());
    }
}


void BurstPeer(benchmark::State& state, int threads, std::uint64_t eventsPerSecond) {
    for (auto _ : state) {
        PeerSession session;
        if (!session.Start(state)) return;
        const RunResult r = burst::RunThreads(threads, burst::PerThread(g_sizes, threads, eventsPerSecond),
                                              burst::Interval(threads, eventsPerSecond),
                                              [](int, std::uint32_t i) { return WriteEvent(i); });
        Finish(state, session, r, /*callCost=*/eventsPerSecond == 0);
        burst::CompareWithBaseline(state, burst::BurstShape(threads), /*isBaseline=*/false);
    }
}

void ChurnPeer(benchmark::State& state, bool pool) {
    for (auto _ : state) {
        PeerSession session;
        if (!session.Start(state)) return;
        const RunResult r = burst::RunChurnOrPool(g_sizes, pool, [](int, std::uint32_t i) { return WriteEvent(i); });
        Finish(state, session, r, /*callCost=*/true);
        burst::CompareWithBaseline(state, burst::ChurnShape(pool), /*isBaseline=*/false);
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
