// `vorlogctl dump` as an analysis tool: typed fields by name in text and
// JSON, events of every thread and file merged in time order (directories,
// globs, stdin), the filters, and --follow on a live session that rolls.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "trace_support.h"
#include "vorlog/event.hpp"

namespace vorlog::trace::testing {
namespace {

// Splits on newlines. A final newline adds no empty entry, so "a\nb\n" gives two strings and empty
// output gives none, which lets the tests compare the size with a count of events.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// Two providers, so that --provider has something to tell apart: typed events go out under the
// first, raw events under the second.
const VorlogGuid kTyped = MakeGuid(0xD1);
const VorlogGuid kRaw = MakeGuid(0xD2);

// A session of two threads over several files: typed "work.done" events at
// levels 4 and 2, "work.batch" start/stop pairs, and raw events of id 7.
class AnalysisTest : public ::testing::Test {
protected:
    // Records one session that all tests of the suite share. They only read it, and their expected
    // counts follow from the loop below, so a change there must be carried into kTotal and the
    // filter table.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        scratch_ = new TempDir;
        VorlogProvider typed{};
        ASSERT_EQ(VorlogProviderRegister(&typed, &kTyped), 0u);
        VorlogRegHandle raw = 0;
        ASSERT_EQ(VorlogEventRegister(&kRaw, nullptr, nullptr, &raw), 0u);
        PropertiesBlock block(dir_->path() + "/m-%d.etl", 4);
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
        // Both providers are enabled before a writer thread starts. Events written earlier would
        // not be recorded and the exact counts would fail. Level 5 admits the levels 2 and 4 used
        // here.
        for (const VorlogGuid& g : {kTyped, kRaw}) {
            const GUID w = ToGuid(g);
            ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                // Each thread fills only its own slot, so no lock is needed; the join below makes
                // both ids visible to the tests, which pass them to --tid.
                tids_[t] = static_cast<std::uint32_t>(gettid());
                for (int i = 0; i < kPerThread; ++i) {
                    // A batch opens at i = 0, 100, 200 and so on and closes 99 items later, so
                    // each thread writes 20000 / 100 = 200 starts and as many stops, numbered 0 to
                    // 199.
                    if (i % 100 == 0) VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "work.batch", 4, "batch", i / 100);
                    if (i % 10 == 0) {
                        // One item in ten is an error, 2000 per thread. Its label holds quotes, so
                        // that the text output has something to escape.
                        VORLOG_EVENT(typed, "work.done", VORLOG_LEVEL_ERROR, "item", i, "label", "failed \"x\"");
                    } else {
                        VORLOG_EVENT(typed, "work.done", VORLOG_LEVEL_INFORMATION, "item", i, "label", "x");
                    }
                    WriteCounter(raw, 7, 4, 0, static_cast<std::uint32_t>(i), 0);
                    if (i % 100 == 99) VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "work.batch", 4, "batch", i / 100);
                }
            });
        }
        // The writers must be done before the session stops, and the session before the providers
        // go, or the number of recorded events would depend on timing.
        for (auto& th : threads) th.join();
        ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        VorlogProviderUnregister(&typed);
        VorlogEventUnregister(raw);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete scratch_;
    }
    // The arguments pass through a shell, so callers put globs in single quotes and may redirect
    // stdin. The runner gets the scratch directory, which keeps the trace directory as the setup
    // left it.
    static ToolRun Dump(const std::string& args) { return Vorlogctl(scratch_->path(), "dump " + args); }

    static constexpr int kPerThread = 20000;  // 2 threads x 20000 x 3 events: several 1 MB files
    // Per thread 20000 "work.done", 20000 raw events and 200 x 2 batch events make 40400, so 80800
    // for both.
    static constexpr int kTotal = 2 * (kPerThread * 2 + kPerThread / 100 * 2);
    static inline TempDir* dir_ = nullptr;
    static inline TempDir* scratch_ = nullptr;
    static inline std::uint32_t tids_[2] = {};
};

TEST_F(AnalysisTest, TypedFieldsShowByNameAndRawEventsAsBefore) {
    const ToolRun r = Dump(dir_->path() + "/m-1.etl");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The note about the time zone belongs on stderr; stdout carries nothing but events, one per
    // line.
    EXPECT_NE(r.err.find("times are UTC"), std::string::npos);
    EXPECT_NE(r.out.find(" level=4 work.done item=1 label=\"x\"\n"), std::string::npos);
    // Item 0 is a multiple of ten, so it is the first error event: level 2, with the quotes in its
    // label escaped by backslashes.
    EXPECT_NE(r.out.find(" level=2 work.done item=0 label=\"failed \\\"x\\\"\"\n"), std::string::npos);
    EXPECT_NE(r.out.find(" work.batch[start] batch=0\n"), std::string::npos);
    // The raw event has no field names, so its payload shows as hex. Counter 1 is a little-endian
    // 32-bit number and starts it with 01000000.
    EXPECT_NE(r.out.find(" id=7 level=4 keywords=0x0000000000000000 payload=01000000"), std::string::npos);
}

TEST_F(AnalysisTest, JsonCarriesFieldsAndTimesAsTextAndExactMicroseconds) {
    const ToolRun r = Dump("--json --event work.done " + dir_->path() + "/m-1.etl");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : {lines.front(), lines.back()}) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("name"), "work.done");
        EXPECT_TRUE(j.at("fields").at("item").is_number_integer()) << line;
        EXPECT_TRUE(j.at("fields").at("label").is_string()) << line;
        const std::uint64_t ns = j.at("time_ns");
        // Integer division drops the rest: 1234567 ns must appear as 1234 us, not rounded up to
        // 1235.
        EXPECT_EQ(j.at("time_us").get<std::uint64_t>(), ns / 1000);
        EXPECT_EQ(j.at("time").get<std::string>(), FormatUtc(ns));
        EXPECT_EQ(j.at("time").get<std::string>().back(), 'Z');
    }
}

// Every event of every file, once, in time order: a directory, a glob and
// the files through stdin give the same events.
TEST_F(AnalysisTest, DirectoryGlobAndStdinMergeEveryEventInTimeOrder) {
    const std::vector<std::string> files = TraceFiles(dir_->path());
    ASSERT_GE(files.size(), 2u) << "the session did not roll";
    const ToolRun byDir = Dump("--json " + dir_->path());
    ASSERT_EQ(byDir.exitCode, 0) << byDir.err;
    const std::vector<std::string> lines = Lines(byDir.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTotal));
    std::uint64_t last = 0;
    std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
    std::set<std::string> fromFiles;
    for (const std::string& line : lines) {
        const auto j = nlohmann::json::parse(line);
        const std::uint64_t ns = j.at("time_ns");
        ASSERT_GE(ns, last) << line;
        last = ns;
        EXPECT_TRUE(seen.emplace(j.at("thread"), j.at("sequence")).second) << "twice: " << line;
        fromFiles.insert(j.at("file").get<std::string>());
    }
    EXPECT_EQ(fromFiles.size(), files.size());

    const ToolRun byGlob = Dump("--json " + dir_->path() + "/m-*.etl");  // the tool's own glob
    EXPECT_EQ(byGlob.out, byDir.out);

    // Stdin is one input: only a single file decodes that way.
    const ToolRun one = Dump(files[1]);
    vorlog::testing::ChildOptions fromFile;
    fromFile.input = Slurp(files[1]);
    const ToolRun piped = Vorlogctl(scratch_->path(), "dump -", fromFile);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, one.out);
}

TEST_F(AnalysisTest, FiltersSelectTheEventsTheyName) {
    const std::string all = dir_->path();
    const int typedDone = 2 * kPerThread, errors = 2 * kPerThread / 10, batches = 2 * kPerThread / 100 * 2;
    char provider[64];
    std::snprintf(provider, sizeof provider, "{%s}", FormatGuid(reinterpret_cast<const std::uint8_t*>(&kRaw)).c_str());
    const struct {
        std::string args;
        int lines;
    } cases[] = {
        {"--event work.done", typedDone},
        {"--event work.*", typedDone + batches},
        {"--event 7", 2 * kPerThread},
        {"--event 8", 0},
        {"--level error", errors},
        {"--level 2 --event work.done", errors},
        {"--level warning --event 7", 0},
        {"--provider " + std::string(provider), 2 * kPerThread},
        {"--tid " + std::to_string(tids_[0]), kTotal / 2},
        {"--pid " + std::to_string(getpid()) + " --tid " + std::to_string(tids_[1]) + " --event 7", kPerThread},
        {"--pid 1", 0},
        {"--since -1h --until now", kTotal},
        {"--until -1h", 0},
        {"--since 2000-01-01T00:00:00Z --until 2999-01-01T00:00:00+02:00", kTotal},
        {"--since 2999-01-01", 0},
    };
    for (const auto& c : cases) {
        const ToolRun r = Dump(c.args + " " + all);
        EXPECT_EQ(r.exitCode, 0) << c.args << ": " << r.err;
        EXPECT_EQ(Lines(r.out).size(), static_cast<std::size_t>(c.lines)) << c.args;
    }
}

TEST_F(AnalysisTest, SinceAndUntilCutAtTheGivenInstant) {
    const ToolRun r = Dump("--json --tid " + std::to_string(tids_[0]) + " " + dir_->path());
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GT(lines.size(), 100u);
    const std::string from = nlohmann::json::parse(lines[10]).at("time");
    const std::string to = nlohmann::json::parse(lines[20]).at("time");
    const ToolRun cut = Dump("--json --tid " + std::to_string(tids_[0]) + " --since " + from + " --until " + to + " " +
                         dir_->path());
    EXPECT_EQ(Lines(cut.out).size(), 11u) << cut.err;
}

TEST_F(AnalysisTest, BadFilterValuesAreUsageErrors) {
    for (const char* args : {"--since yesterdy", "--since 2026-13-01T00:00:00Z", "--until -10x", "--level loud",
                             "--provider not-a-guid", "--pid x"}) {
        const ToolRun r = Dump(std::string(args) + " " + dir_->path());
        EXPECT_EQ(r.exitCode, 2) << args << ": " << r.err;
    }
    const ToolRun none = Dump(dir_->path() + "/nothing-*.etl");
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no file matches"), std::string::npos) << none.err;
}

// --follow -n all prints what a live session writes, across a roll, each event once.
TEST(DumpFollow, ReadsTheLiveFileAndMovesOnWhenItRolls) {
    TempDir dir, scratch;
    VorlogProvider typed{};
    ASSERT_EQ(VorlogProviderRegister(&typed, &kTyped), 0u);
    PropertiesBlock block(dir.path() + "/f-%d.etl", 4);
    TRACEHANDLE h = 0;
    ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
    const GUID w = ToGuid(kTyped);
    ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
    int next = 0;
    auto write = [&](int n) {
        for (int i = 0; i < n; ++i, ++next) VORLOG_EVENT(typed, "live", VORLOG_LEVEL_INFORMATION, "n", next);
    };
    write(100);
    vorlog::testing::ChildOptions followOptions;
    followOptions.env = {"VORLOGCTL_FOLLOW_IDLE_ROUNDS=10"};
    vorlog::testing::Child follower({VORLOGCTL, "dump", "--follow", "-n", "all", dir.path() + "/f-1.etl"},
                                    followOptions);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write(150000);  // 2.4 MB: past the first file
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    const vorlog::testing::ChildResult followed = follower.Wait();
    VorlogProviderUnregister(&typed);
    EXPECT_EQ(followed.Ending(), "exit 0") << followed.err;

    ASSERT_GE(TraceFiles(dir.path()).size(), 2u);
    const std::vector<std::string> lines = Lines(followed.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(next)) << followed.err;
    for (int i = 0; i < next; i += 9973) {
        EXPECT_NE(lines[static_cast<std::size_t>(i)].find(" live n=" + std::to_string(i)), std::string::npos) << lines[i];
    }
}

}  // namespace
}  // namespace vorlog::trace::testing
