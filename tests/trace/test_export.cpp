// `vorlogctl export --format=chrome`: the Chrome trace-event JSON of a known
// trace parses, follows the format's structure (ph, ts, pid, tid on every
// event; metadata names every track) and gives back its counts and fields.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "trace_support.h"
#include "vorlog/event.hpp"

namespace vorlog::trace::testing {
namespace {

// The typed and the raw registration share this id, so a single enable call turns both on.
const VorlogGuid kTyped = MakeGuid(0xE1);

// The exit code of vorlogctl export; `args` are words split at spaces.
int Export(const std::string& args) {
    std::vector<std::string> argv = vorlog::testing::Words(args);
    argv.insert(argv.begin(), {VORLOGCTL, "export"});
    return vorlog::testing::RunChild(argv).exitCode;
}

nlohmann::json Load(const std::string& path) {
    std::ifstream f(path);
    return nlohmann::json::parse(f);  // throws when it is not JSON
}

class ExportTest : public ::testing::Test {
protected:
    // Runs for each test, so each one exports a fresh recording from its own directory.
    void SetUp() override {
        VorlogProvider typed{};
        ASSERT_EQ(VorlogProviderRegister(&typed, &kTyped), 0u);
        VorlogRegHandle raw = 0;
        ASSERT_EQ(VorlogEventRegister(&kTyped, nullptr, nullptr, &raw), 0u);
        PropertiesBlock block(dir_.path() + "/x-%d.etl");
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
        const GUID w = ToGuid(kTyped);
        ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                tids_[t] = static_cast<std::uint32_t>(gettid());
                for (int s = 0; s < kSpans; ++s) {
                    // Starts and stops are strictly nested: outer, inner, the items, then inner
                    // and outer closed in reverse. The exporter has to pair them by name and
                    // thread, because three threads write the same names and span numbers at once.
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "outer", 4, "span", s);
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "inner", 4, "span", s);
                    for (int i = 0; i < kItems; ++i) {
                        // The label is UTF-8 beyond ASCII, to show that it survives the JSON. n
                        // runs from 0 to 19 in each thread: span 3, item 4 gives 3 * 5 + 4 = 19.
                        VORLOG_EVENT(typed, "item", 4, "thread", t, "n", s * kItems + i, "label", "\xc3\xa9t\xc3\xa9");
                    }
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "inner", 4, "span", s);
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "outer", 4, "span", s);
                }
                // A start without a stop has no duration, so it must come out as an instant. The
                // raw event after it has no typed name or fields and becomes an instant too.
                VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "never.stopped", 4);
                WriteCounter(raw, 9, 4, 0, 1, 2);
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        VorlogProviderUnregister(&typed);
        VorlogEventUnregister(raw);
    }

    static constexpr int kThreads = 3, kSpans = 4, kItems = 5;
    TempDir dir_;
    std::uint32_t tids_[kThreads] = {};
};

TEST_F(ExportTest, ChromeJsonHasTheDocumentedStructureAndTheTracesCountsAndFields) {
    const std::string out = dir_.path() + "/trace.json";
    ASSERT_EQ(Export("--format=chrome " + dir_.path() + " -o " + out), 0);
    const nlohmann::json doc = Load(out);
    ASSERT_TRUE(doc.at("traceEvents").is_array());

    // Tracks are (pid, tid) pairs: `named` comes from the metadata, `used` from the events
    // themselves.
    std::set<std::pair<std::uint32_t, std::uint32_t>> named, used;
    std::set<std::uint32_t> namedProcesses;
    std::map<std::string, int> byPhase;
    std::map<std::uint32_t, std::set<int>> items;  // per thread field value
    std::map<std::uint32_t, std::vector<std::pair<double, double>>> outer, inner;
    for (const auto& e : doc["traceEvents"]) {
        const std::string ph = e.at("ph");
        ++byPhase[ph];
        ASSERT_TRUE(e.contains("pid") && e.contains("tid") && e.contains("name")) << e;
        // Metadata entries have no time of their own, so they are done before the check of "ts".
        if (ph == "M") {
            const std::string what = e.at("name");
            ASSERT_TRUE(e.at("args").at("name").is_string()) << e;
            if (what == "thread_name") named.emplace(e["pid"], e["tid"]);
            if (what == "process_name") namedProcesses.insert(e["pid"].get<std::uint32_t>());
            continue;
        }
        ASSERT_TRUE(e.at("ts").is_number()) << e;
        EXPECT_EQ(e.at("pid").get<std::uint32_t>(), static_cast<std::uint32_t>(getpid()));
        used.emplace(e["pid"], e["tid"]);
        // A complete event holds its start and its duration; the sum gives the end, which the
        // nesting check needs.
        if (ph == "X") {
            ASSERT_GE(e.at("dur").get<double>(), 0.0) << e;
            auto& spans = e["name"] == "outer" ? outer : inner;
            spans[e["tid"]].emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
            // Fields of the stop event are kept under a "stop." prefix. Both ends wrote the same
            // span number, so equality shows that the right two were paired.
            EXPECT_EQ(e.at("args").at("span"), e.at("args").at("stop.span"));
        } else {
            // Other phases are not accepted: an unpaired start must not leak out as "B". Scope "t"
            // ties the instant to its thread's track.
            ASSERT_EQ(ph, "i");
            EXPECT_EQ(e.at("s"), "t");
            if (e["name"] == "item") {
                EXPECT_EQ(e.at("args").at("label"), "\xc3\xa9t\xc3\xa9");
                items[e["tid"]].insert(e.at("args").at("n").get<int>());
            }
        }
    }
    EXPECT_EQ(named, used) << "every thread track has a name";
    EXPECT_EQ(namedProcesses, std::set<std::uint32_t>{static_cast<std::uint32_t>(getpid())});
    // 3 threads x 4 spans x 2 names = 24 complete events; the instants below are 3 x (20 + 2) =
    // 66.
    EXPECT_EQ(byPhase["X"], kThreads * kSpans * 2);
    // The items, the unmatched starts and the raw events are instants.
    EXPECT_EQ(byPhase["i"], kThreads * (kSpans * kItems + 2));
    for (std::uint32_t tid : tids_) {
        // Twenty distinct values with 19 as the largest: each item arrived on the track of the
        // thread that wrote it. The size is asserted first, since rbegin() needs a set that is not
        // empty.
        ASSERT_EQ(items[tid].size(), static_cast<std::size_t>(kSpans * kItems));
        EXPECT_EQ(*items[tid].rbegin(), kSpans * kItems - 1);
        ASSERT_EQ(outer[tid].size(), static_cast<std::size_t>(kSpans));
        // Index s means the same span in both lists only because each name's spans come out in
        // time order within a thread.
        for (int s = 0; s < kSpans; ++s) {
            // Spans nest: each inner span lies within its outer one.
            EXPECT_LE(outer[tid][s].first, inner[tid][s].first);
            EXPECT_GE(outer[tid][s].second, inner[tid][s].second);
        }
    }
}

TEST_F(ExportTest, FiltersApplyAndOnlyChromeIsAFormat) {
    const std::string out = dir_.path() + "/items.json";
    ASSERT_EQ(Export("--event item --tid " + std::to_string(tids_[0]) + " " + dir_.path() + " -o " + out), 0);
    const nlohmann::json doc = Load(out);
    int instants = 0;
    for (const auto& e : doc["traceEvents"]) instants += e["ph"] == "i";
    EXPECT_EQ(instants, kSpans * kItems);
    EXPECT_EQ(Export("--format=perfetto " + dir_.path() + " -o " + out), 2);
    EXPECT_EQ(Export(dir_.path()), 2) << "-o is required";
}

}  // namespace
}  // namespace vorlog::trace::testing
