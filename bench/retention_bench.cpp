// One retention pass over a shared trace directory of 1,000 to 100,000
// entries, on the test platform. The directory holds a few active files and
// many completed ones, listed in no particular order, so that every pass
// sorts, walks back from the newest and deletes all but about half the quota.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "vorlog/module_state.h"
#include "vorlog/retention.h"
#include "vorlog/settings.h"
#include "vorlog/trace_path.h"

namespace {

using namespace vorlog;

constexpr DWORD kFileBytes = 1048576;  // ETW's 1 MB per file
constexpr int kActiveFiles = 10;       // the current files of running processes

std::vector<fake::FileEntry> MakeDirectory(int entries) {
    // Distinct last-write times in shuffled order: the search lists files by
    // name, not by age.
    std::vector<std::uint64_t> order(static_cast<std::size_t>(entries));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(20240305);
    std::shuffle(order.begin(), order.end(), rng);

    const std::uint64_t base = fake::TicksOf(fake::MakeFileTime(2024, 3, 1, 0, 0, 0));
    const std::uint64_t second = 10000000;
    std::vector<fake::FileEntry> files;
    files.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        fake::FileEntry f;
        f.name = "hostapp-20240301-000000-1-" + std::to_string(1000 + i) + "-1.etl";
        const std::uint64_t written = base + order[i] * second;
        f.lastWriteTime = fake::FileTimeFromTicks(written);
        // Active: still being written, its creation is its last write.
        f.creationTime = i < kActiveFiles ? f.lastWriteTime : fake::FileTimeFromTicks(written - 60 * second);
        f.sizeLow = kFileBytes;
        files.push_back(f);
    }
    return files;
}

void BM_TrimLogFiles(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    const std::vector<fake::FileEntry> directory = MakeDirectory(entries);
    fake::Reset();
    ScopedFreshModuleForTesting fresh;

    std::size_t deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The platform's reset frees the path strings; the module must forget them.
        fake::Reset();
        ResetModuleStateForTesting();
        fake::SetCallLogEnabled(false);
        GetVorlogCfgData();  // the settings load outside the timed pass
        char path[MAX_PATH + 1];
        if (BuildTraceFilePath(path, MAX_PATH + 1, 0) < 0) {
            state.SkipWithError("BuildTraceFilePath failed");
            break;
        }
        fake::AddFiles(_pszLogDirectory, directory);
        state.ResumeTiming();

        TrimLogFiles();

        state.PauseTiming();
        deleted = fake::DeletedFiles().size();
        state.ResumeTiming();
    }
    // The quota of 50 MB keeps 25 MB: the 10 active files and the 15 newest completed ones.
    const std::size_t expected = static_cast<std::size_t>(entries) - 25;
    if (deleted != expected) state.SkipWithError("unexpected number of deletions");
    state.counters["deleted"] = static_cast<double>(deleted);
    state.SetItemsProcessed(state.iterations() * entries);
    fake::Reset();
}

BENCHMARK(BM_TrimLogFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
