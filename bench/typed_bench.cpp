// A typed event (include/vorlog/event.h) of an int and a 32-byte string
// beside the raw VorlogEventWrite of the same bytes (the int, the string's
// 16-bit length, its 32 bytes), on one session; a disabled typed event; and
// copying the same bytes into memory as the floor. "recorded" is the share
// of events the session kept; "lost" the events it dropped and counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "trace_support.h"
#include "vorlog/event.hpp"
#include "vorlog/platform/platform.h"

namespace {

using namespace vorlog;

constexpr VorlogGuid kProvider = {0x6a2c0d11, 0x3b55, 0x4e2a, {0x9f, 0x72, 0x4c, 0x1b, 0xa6, 0x8e, 0x32, 0xd5}};
constexpr VorlogGuid kSilent = {0x6a2c0d12, 0x3b55, 0x4e2a, {0x9f, 0x72, 0x4c, 0x1b, 0xa6, 0x8e, 0x32, 0xd5}};

VorlogProvider& Provider(const VorlogGuid& g) {
    static VorlogProvider enabled{}, silent{};
    VorlogProvider& p = std::memcmp(&g, &kProvider, sizeof g) == 0 ? enabled : silent;
    if (p.Handle == 0) VorlogProviderRegister(&p, &g);
    return p;
}

class Session {
public:
    void Start() {
        char templ[] = "/tmp/vorlog-typed-bench-XXXXXX";
        dir_ = mkdtemp(templ);
        // Buffers for the whole run, as the raw write bench has them: the
        // figure is the cost of recording, and the loss is reported beside it.
        block_.emplace(dir_ + "/bench-%d.etl", 64, 0, 1024);
        if (os::StartTraceA(&handle_, "Private_Trace", block_->get()) != ERROR_SUCCESS) std::abort();
        GUID g;
        std::memcpy(&g, &kProvider, sizeof g);
        os::EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr);
    }
    ULONG Stop() {
        os::ControlTraceA(handle_, nullptr, block_->get(), EVENT_TRACE_CONTROL_STOP);
        const ULONG lost = block_->get()->EventsLost;
        handle_ = 0;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        return lost;
    }

private:
    std::string dir_;
    std::optional<trace::testing::PropertiesBlock> block_;
    TRACEHANDLE handle_ = 0;
};

Session g_session;
const std::string kLabel(32, 'x');

void Start(const benchmark::State&) { g_session.Start(); }

template <typename Write>
void Run(benchmark::State& state, Write write) {
    std::uint64_t kept = 0, all = 0;
    std::int32_t i = 0;
    for (auto _ : state) {
        kept += write(i++) == 0;
        ++all;
    }
    state.counters["recorded"] = benchmark::Counter(static_cast<double>(kept) / static_cast<double>(all),
                                                    benchmark::Counter::kAvgThreads);
    state.counters["lost"] = g_session.Stop();  // after the timed loop
}

void BM_RawIntAndString(benchmark::State& state) {
    const VorlogRegHandle h = Provider(kProvider).Handle;
    static constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0};
    Run(state, [h](std::int32_t item) {
        const std::uint16_t length = static_cast<std::uint16_t>(kLabel.size());
        VorlogEventDataDescriptor data[3];
        VorlogEventDataDescCreate(&data[0], &item, sizeof item);
        VorlogEventDataDescCreate(&data[1], &length, sizeof length);
        VorlogEventDataDescCreate(&data[2], kLabel.data(), length);
        return VorlogEventWrite(h, &kDesc, 3, data);
    });
}
BENCHMARK(BM_RawIntAndString)->Setup(Start)->Iterations(200000)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TypedIntAndString(benchmark::State& state) {
    VorlogProvider& p = Provider(kProvider);
    Run(state, [&p](std::int32_t item) {
        std::uint32_t err = 0;
        if (VorlogProviderStateEnabled(&p.State, VORLOG_LEVEL_INFORMATION, 0)) {
            static std::uint32_t site = 0;
            err = vorlog::WriteEvent(p, &site, "work.done", VORLOG_LEVEL_INFORMATION, 0, "item", item, "label", kLabel);
        }
        return err;
    });
}
BENCHMARK(BM_TypedIntAndString)->Setup(Start)->Iterations(200000)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TypedDisabled(benchmark::State& state) {
    VorlogProvider& p = Provider(kSilent);
    std::int32_t item = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(item);
        VORLOG_EVENT(p, "work.done", VORLOG_LEVEL_INFORMATION, "item", item, "label", kLabel);
        ++item;
    }
}
BENCHMARK(BM_TypedDisabled);

// The floor: the record (8-byte head, 4-byte schema id, the fields' 38
// bytes) copied into a buffer of the thread's own.
void BM_CopySameBytesBaseline(benchmark::State& state) {
    static thread_local std::uint8_t buffer[64 * 1024];
    std::size_t at = 0;
    std::int32_t item = 0;
    for (auto _ : state) {
        const std::uint16_t length = 32;
        std::uint8_t* p = buffer + at;
        std::memcpy(p + 8, &item, 4);
        std::memcpy(p + 12, &length, 2);
        std::memcpy(p + 14, kLabel.data(), 32);
        benchmark::DoNotOptimize(p);
        at = (at + 52) % (sizeof buffer - 64);
        ++item;
    }
}
BENCHMARK(BM_CopySameBytesBaseline);

}  // namespace

BENCHMARK_MAIN();
