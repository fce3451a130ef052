// Costs of the trace engine on the real POSIX back end:
//   - an enabled event with two small fields (a 32-bit and a 64-bit value),
//     on 1 and 4 threads at the default pool, against copying the same
//     record into memory;
//   - the check of a disabled provider;
//   - memory a session holds;
//   - the cost of a flush (ControlTraceA): the records are in the files'
//     pages as soon as each write returns, so a flush only asks the kernel to
//     start writing them back and finishes the files that rolled;
//   - the time of a stop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "trace_support.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"
#include "vorlog/vorlog.h"

namespace {

using namespace vorlog;
using Clock = std::chrono::steady_clock;

constexpr VorlogGuid kProvider = {0x5e1f0b7a, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};
constexpr VorlogGuid kSilent = {0x5e1f0b7b, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};

VorlogRegHandle Provider() {
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        VorlogEventRegister(&kProvider, nullptr, nullptr, &r);
        return r;
    }();
    return h;
}

VorlogRegHandle SilentProvider() {  // registered, never enabled
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        VorlogEventRegister(&kSilent, nullptr, nullptr, &r);
        return r;
    }();
    return h;
}

std::string BenchDir() {
    static std::string dir = [] {
        char templ[] = "/tmp/vorlog-bench-XXXXXX";
        return std::string(mkdtemp(templ));
    }();
    return dir;
}

void ClearBenchDir() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(BenchDir(), ec)) std::filesystem::remove(e.path(), ec);
}

// A session started directly on the engine, with the library's block layout.
class EngineSession {
public:
    void Start(ULONG bufferKb, ULONG minBuffers, ULONG maxBuffers) {
        block_.emplace(BenchDir() + "/bench-%d.etl", bufferKb, minBuffers, maxBuffers);
        EVENT_TRACE_PROPERTIES* p = props();
        if (os::StartTraceA(&handle_, "Private_Trace", p) != ERROR_SUCCESS) std::abort();
        GUID g;
        std::memcpy(&g, &kProvider, sizeof g);
        os::EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 8, 0xFFFFFFFFull, 0, 0, nullptr);
    }
    ULONG Control(ULONG code) { return os::ControlTraceA(handle_, nullptr, props(), code); }
    void Stop() {
        if (handle_ != 0) Control(EVENT_TRACE_CONTROL_STOP);
        handle_ = 0;
        ClearBenchDir();
    }
    EVENT_TRACE_PROPERTIES* props() { return block_->get(); }

private:
    std::optional<trace::testing::PropertiesBlock> block_;
    TRACEHANDLE handle_ = 0;
};

EngineSession g_session;

inline std::uint32_t WriteTwoFields(VorlogRegHandle h, std::uint32_t a, std::uint64_t b) {
    static constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0x1};
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &a, sizeof a);
    VorlogEventDataDescCreate(&data[1], &b, sizeof b);
    return VorlogEventWrite(h, &kDesc, 2, data);
}

// ---- Per event ---------------------------------------------------------------

// The library's settings (0: the engine's default pool); "recorded" shows the
// share that was kept.
void StartForWrites(const benchmark::State&) { g_session.Start(0, 0, 0); }
void StopAfterWrites(const benchmark::State&) { g_session.Stop(); }

void BM_EventWriteEnabled(benchmark::State& state) {
    const VorlogRegHandle h = Provider();
    std::uint64_t kept = 0, all = 0;
    std::uint32_t i = 0;
    for (auto _ : state) {
        kept += WriteTwoFields(h, i, 0x1122334455667788ull) == 0;
        ++all;
        ++i;
    }
    state.counters["recorded"] = benchmark::Counter(static_cast<double>(kept) / static_cast<double>(all),
                                                    benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EventWriteEnabled)
    ->Setup(StartForWrites)
    ->Teardown(StopAfterWrites)
    ->Iterations(200000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Threads(1)
    ->Threads(4);

void BM_EventWriteDisabled(benchmark::State& state) {
    const VorlogRegHandle h = SilentProvider();
    std::uint32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(WriteTwoFields(h, i++, 7));
}
BENCHMARK(BM_EventWriteDisabled)->Threads(1)->Threads(4);

void BM_EventEnabledCheckDisabled(benchmark::State& state) {
    const VorlogRegHandle h = SilentProvider();
    static constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0x1};
    for (auto _ : state) benchmark::DoNotOptimize(VorlogEventEnabled(h, &kDesc));
}
BENCHMARK(BM_EventEnabledCheckDisabled);

// The host-side check of include/vorlog/provider.h: a load and a compare.
void BM_ProviderStateCheckDisabled(benchmark::State& state) {
    static VorlogProviderState silent{};
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        const VorlogGuid g = {0x5e1f0b7c, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};
        VorlogEventRegister(&g, VorlogProviderStateCallback, &silent, &r);
        return r;
    }();
    benchmark::DoNotOptimize(h);
    std::uint8_t level = 4;
    for (auto _ : state) {
        benchmark::DoNotOptimize(level);
        benchmark::DoNotOptimize(VorlogProviderStateEnabled(&silent, level, 1));
    }
}
BENCHMARK(BM_ProviderStateCheckDisabled);

// The floor: the same 20-byte record (an 8-byte head with a clock reading,
// 12 bytes of fields) copied into a thread's own buffer.
void BM_CopyRecordBaseline(benchmark::State& state) {
    static thread_local std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t at = 0;
    std::uint32_t i = 0;
    for (auto _ : state) {
        struct {
            std::uint32_t head;
            std::uint32_t delta;
        } h{};
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        h.head = 20;
        h.delta = static_cast<std::uint32_t>(ts.tv_nsec);
        std::uint64_t v = 0x1122334455667788ull;
        if (at + 20 > buffer.size()) at = 0;
        std::memcpy(buffer.data() + at, &h, sizeof h);
        std::memcpy(buffer.data() + at + 8, &i, 4);
        std::memcpy(buffer.data() + at + 12, &v, 8);
        benchmark::DoNotOptimize(buffer.data() + at);
        at += 20;
        ++i;
    }
}
BENCHMARK(BM_CopyRecordBaseline)->Threads(1)->Threads(4);

// ---- Memory ------------------------------------------------------------------

long RssKb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The library passes 0 for the three buffer settings; these are the buffers
// the session then holds, idle and after four threads have written.
void BM_SessionMemory(benchmark::State& state) {
    for (auto _ : state) {
        const long before = RssKb();
        g_session.Start(0, 0, 0);
        g_session.Control(EVENT_TRACE_CONTROL_QUERY);
        const EVENT_TRACE_PROPERTIES idle = *g_session.props();
        const long afterStart = RssKb();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([] {
                for (std::uint32_t i = 0; i < 20000; ++i) WriteTwoFields(Provider(), i, i);
            });
        }
        for (auto& w : writers) w.join();
        g_session.Control(EVENT_TRACE_CONTROL_FLUSH);
        const EVENT_TRACE_PROPERTIES busy = *g_session.props();
        const long afterWrites = RssKb();
        g_session.Stop();
        state.counters["buffer_kb"] = idle.BufferSize;
        state.counters["idle_buffers"] = idle.NumberOfBuffers;
        state.counters["idle_kb"] = idle.NumberOfBuffers * idle.BufferSize;
        state.counters["busy_buffers"] = busy.NumberOfBuffers;
        state.counters["busy_kb"] = busy.NumberOfBuffers * busy.BufferSize;
        state.counters["max_kb"] = idle.MaximumBuffers * idle.BufferSize;
        state.counters["rss_start_kb"] = static_cast<double>(afterStart - before);
        state.counters["rss_busy_kb"] = static_cast<double>(afterWrites - before);
    }
}
BENCHMARK(BM_SessionMemory)->Iterations(1);

// ---- Flush and stop --------------------------------------------------------------

// Writer threads that stay alive between batches: a thread that ends hands
// its buffer to the logger at once, which would leave a flush nothing to do.
class WriterPool {
public:
    explicit WriterPool(int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this] {
                std::uint64_t seen = 0;
                while (true) {
                    std::uint32_t count;
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        cv_.wait(lock, [&] { return quit_ || round_ != seen; });
                        if (quit_) return;
                        seen = round_;
                        count = perThread_;
                    }
                    for (std::uint32_t i = 0; i < count; ++i) WriteTwoFields(Provider(), i, i);
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (++done_ == threads_.size()) cv_.notify_all();
                }
            });
        }
    }
    ~WriterPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void Write(std::uint32_t perThread) {
        std::unique_lock<std::mutex> lock(mutex_);
        perThread_ = perThread;
        done_ = 0;
        ++round_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_ == threads_.size(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::uint64_t round_ = 0;
    std::uint32_t perThread_ = 0;
    std::size_t done_ = 0;
    bool quit_ = false;
};

// A new thread's first write: its state is made (and its end registered)
// there. Timed around that one call, a fresh thread each iteration, at the
// library's settings; "recorded" shows the share that was kept. The baseline
// is what a thread's first state costs from the allocator: a new of the same
// size with a thread_local owner whose destructor frees it.
struct FirstStateBaseline {
    void* state = nullptr;
    ~FirstStateBaseline() { ::operator delete(state); }
};
thread_local FirstStateBaseline t_firstState;

template <typename First>
void TimeFirstCalls(benchmark::State& state, First first) {
    std::uint64_t kept = 0, all = 0;
    for (auto _ : state) {
        double seconds = 0;
        bool ok = false;
        std::thread fresh([&] {
            const auto t0 = Clock::now();
            ok = first();
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        });
        fresh.join();
        state.SetIterationTime(seconds);
        kept += ok;
        ++all;
    }
    state.counters["recorded"] = static_cast<double>(kept) / static_cast<double>(all);
}

void BM_FirstWriteOfAThread(benchmark::State& state) {
    g_session.Start(0, 0, 0);
    const VorlogRegHandle h = Provider();
    TimeFirstCalls(state, [h] { return WriteTwoFields(h, 1, 0x1122334455667788ull) == 0; });
    g_session.Stop();
}
BENCHMARK(BM_FirstWriteOfAThread)->UseManualTime()->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_FirstStateBaseline(benchmark::State& state) {
    TimeFirstCalls(state, [] {
        t_firstState.state = ::operator new(2400);
        std::memset(t_firstState.state, 0, 2400);
        benchmark::DoNotOptimize(t_firstState.state);
        return true;
    });
}
BENCHMARK(BM_FirstStateBaseline)->UseManualTime()->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// ControlTraceA(FLUSH) after 4 threads wrote about 1000 events each into
// their open blocks; every event written so far decodes from the files.
void BM_Flush(benchmark::State& state) {
    g_session.Start(0, 0, 0);
    WriterPool writers(4);
    std::uint64_t written = 0;
    for (auto _ : state) {
        writers.Write(1000);
        written += 4000;
        const auto t0 = Clock::now();
        g_session.Control(EVENT_TRACE_CONTROL_FLUSH);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (trace::testing::AllEvents(BenchDir()).size() != written) state.SkipWithError("an event is not in the files");
    }
    g_session.Stop();
}
BENCHMARK(BM_Flush)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// ControlTraceA(STOP) with 4 threads' buffers to write out and the files to finish.
void BM_StopEngine(benchmark::State& state) {
    WriterPool writers(4);
    for (auto _ : state) {
        g_session.Start(0, 0, 0);
        writers.Write(5000);
        const auto t0 = Clock::now();
        g_session.Control(EVENT_TRACE_CONTROL_STOP);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        g_session.Stop();
    }
}
BENCHMARK(BM_StopEngine)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// HvnVorlogStop: the session's stop plus the library's teardown of its two
// listener threads.
void BM_HvnVorlogStop(benchmark::State& state) {
    WriterPool writers(4);
    for (auto _ : state) {
        if (HvnVorlogStart() != 0) {
            state.SkipWithError("HvnVorlogStart failed");
            break;
        }
        HvnVorlogEnableProvider(kProvider);
        writers.Write(5000);
        const auto t0 = Clock::now();
        HvnVorlogStop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_HvnVorlogStop)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(BenchDir(), ec);
    return 0;
}
