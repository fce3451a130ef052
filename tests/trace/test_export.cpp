// `vorlogctl export --format=chrome`: the Chrome trace-event JSON of a known
// trace parses, follows the format's structure (ph, ts, pid, tid on every
// event; metadata names the processes and main threads) and gives back its
// counts, fields and losses; Chrome DevTools' trace engine models every
// record of it on the track and at the time the file gives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "trace_builder.h"
#include "trace_support.h"
#include "vorlog/event.hpp"

namespace vorlog::trace::testing {
namespace {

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

// The keys a record may carry: what the viewers read, nothing they ignore
// ("cat", the thread scope "s" that is the default, empty "args").
void ExpectOnlyTheKeysTheViewersUse(const nlohmann::json& e) {
    const std::string ph = e.at("ph");
    std::set<std::string> allowed = {"name", "ph", "ts", "pid", "tid", "args"};
    if (ph == "X") allowed.insert("dur");
    if (ph == "M") allowed.erase("ts");
    for (const auto& [key, v] : e.items()) EXPECT_TRUE(allowed.count(key) != 0) << key << " in " << e;
    if (e.contains("args")) {
        EXPECT_FALSE(e["args"].empty()) << e;
    }
}

// Every "ts" and "dur" as the file holds them: microseconds from integer
// nanoseconds, at most three decimals and no trailing zero, never float noise.
void ExpectExactMicroseconds(const std::string& text) {
    const std::regex number("\"(ts|dur)\":(-?[0-9.eE+-]+)");
    int seen = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
        const std::string v = (*it)[2];
        EXPECT_TRUE(std::regex_match(v, std::regex("-?(0|[1-9][0-9]*)(\\.[0-9]{0,2}[1-9])?"))) << (*it)[0];
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// What Chrome DevTools' Performance panel makes of a file, by its own trace
// engine (npm @paulirish/trace_engine, run by node; scripts/install-deps.sh
// installs both): processes' names, and per thread its name and entries.
struct ViewerTrack {
    std::string name;  // empty: no name of its own
    std::multiset<std::tuple<std::string, std::string, double, double>> entries;  // name, ph, ts, dur (-1: none)
};
using ViewerModel = std::pair<std::map<std::uint32_t, std::string>, std::map<std::pair<std::uint32_t, std::uint32_t>, ViewerTrack>>;

std::string TraceEngineDir() {
    if (!vorlog::testing::RunChild({"node", "--version"}).Exited(0)) return "";
    const vorlog::testing::ChildResult npm = vorlog::testing::RunChild({"npm", "root", "-g"});
    if (!npm.Exited(0)) return "";
    std::string root = npm.out;
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    const std::string dir = root + "/@paulirish/trace_engine";
    return !root.empty() && access((dir + "/analyze-trace.mjs").c_str(), R_OK) == 0 ? dir : "";
}

ViewerModel LoadInDevTools(const std::string& engine, const std::string& file, const std::string&) {
    const vorlog::testing::ChildResult r =
        vorlog::testing::RunChild({"node", std::string(VORLOG_TRACE_SOURCE_DIR) + "/chrome_viewer.mjs", engine, file});
    EXPECT_TRUE(r.Exited(0)) << r.Ending() << "\n" << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);  // throws when it is not JSON
    ViewerModel m;
    for (const auto& [pid, name] : j.at("processes").items()) m.first[std::stoul(pid)] = name;
    for (const auto& t : j.at("threads")) {
        ViewerTrack& track = m.second[{t.at("pid"), t.at("tid")}];
        track.name = t.at("name").is_null() ? "" : t.at("name").get<std::string>();
        for (const auto& e : t.at("entries")) {
            track.entries.emplace(e.at("name"), e.at("ph"), e.at("ts").get<double>(),
                                  e.at("dur").is_null() ? -1.0 : e.at("dur").get<double>());
        }
    }
    return m;
}

// The same from the file itself: what the viewer should show.
ViewerModel FromFile(const nlohmann::json& doc) {
    ViewerModel m;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> threadNames;
    for (const auto& e : doc.at("traceEvents")) {
        if (e.at("ph") == "M") {
            if (e.at("name") == "process_name") m.first[e.at("pid")] = e.at("args").at("name");
            if (e.at("name") == "thread_name") threadNames[{e.at("pid"), e.at("tid")}] = e.at("args").at("name");
            continue;
        }
        m.second[{e.at("pid"), e.at("tid")}].entries.emplace(e.at("name"), e.at("ph"), e.at("ts").get<double>(),
                                                             e.contains("dur") ? e.at("dur").get<double>() : -1.0);
    }
    for (auto& [key, track] : m.second) {
        if (auto it = threadNames.find(key); it != threadNames.end()) track.name = it->second;
    }
    return m;
}

void ExpectDevToolsShowsWhatTheFileHolds(const std::string& file, const std::string& scratch) {
    const std::string engine = TraceEngineDir();
    if (engine.empty()) {
        GTEST_SKIP() << "Chrome DevTools' trace engine is not installed (node, npm and npm's "
                        "@paulirish/trace_engine; scripts/install-deps.sh native installs them)";
    }
    const ViewerModel shown = LoadInDevTools(engine, file, scratch);
    const ViewerModel held = FromFile(Load(file));
    ASSERT_FALSE(held.second.empty()) << "a file with records to show";
    EXPECT_EQ(shown.first, held.first) << "the processes' names";
    ASSERT_EQ(shown.second.size(), held.second.size()) << "one track per thread";
    for (const auto& [key, track] : held.second) {
        SCOPED_TRACE("pid " + std::to_string(key.first) + " tid " + std::to_string(key.second));
        const auto it = shown.second.find(key);
        ASSERT_NE(it, shown.second.end());
        EXPECT_EQ(it->second.name, track.name);
        EXPECT_EQ(it->second.entries.size(), track.entries.size());
        EXPECT_TRUE(it->second.entries == track.entries) << "every record at its place";
    }
}

class ExportTest : public ::testing::Test {
protected:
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
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "outer", 4, "span", s);
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "inner", 4, "span", s);
                    for (int i = 0; i < kItems; ++i) {
                        VORLOG_EVENT(typed, "item", 4, "thread", t, "n", s * kItems + i, "label", "\xc3\xa9t\xc3\xa9");
                    }
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "inner", 4, "span", s);
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "outer", 4, "span", s);
                }
                VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "never.stopped", 4);
                WriteCounter(raw, 9, 4, 0, 1, 2);
            });
        }
        for (auto& th : threads) th.join();
        VORLOG_EVENT(typed, "on.main", 4, "n", 1);  // the main thread's track is named "main"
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
    ExpectExactMicroseconds(Slurp(out));

    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    std::set<std::pair<std::uint32_t, std::uint32_t>> named, used;
    std::set<std::uint32_t> namedProcesses;
    std::map<std::string, int> byPhase;
    std::map<std::uint32_t, std::set<int>> items;  // per thread field value
    std::map<std::uint32_t, std::vector<std::pair<double, double>>> outer, inner;
    for (const auto& e : doc["traceEvents"]) {
        const std::string ph = e.at("ph");
        ++byPhase[ph];
        ExpectOnlyTheKeysTheViewersUse(e);
        ASSERT_TRUE(e.contains("pid") && e.contains("name")) << e;
        if (ph == "M") {
            const std::string what = e.at("name");
            const std::string name = e.at("args").at("name");
            // The viewers add the ids themselves: a name of its own does not repeat them.
            EXPECT_EQ(name.find(std::to_string(self)), std::string::npos) << e;
            if (what == "thread_name") {
                named.emplace(e["pid"], e["tid"]);
                EXPECT_EQ(name, "main");
            }
            if (what == "process_name") namedProcesses.insert(e["pid"].get<std::uint32_t>());
            continue;
        }
        ASSERT_TRUE(e.contains("tid")) << e;
        ASSERT_TRUE(e.at("ts").is_number()) << e;
        EXPECT_EQ(e.at("pid").get<std::uint32_t>(), static_cast<std::uint32_t>(getpid()));
        used.emplace(e["pid"], e["tid"]);
        if (ph == "X") {
            ASSERT_GE(e.at("dur").get<double>(), 0.0) << e;
            auto& spans = e["name"] == "outer" ? outer : inner;
            spans[e["tid"]].emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
            // The stop repeats the start's field: said once.
            EXPECT_TRUE(e.at("args").contains("span")) << e;
            EXPECT_FALSE(e.at("args").contains("stop.span")) << e;
        } else {
            ASSERT_EQ(ph, "I") << "the instant DevTools models (not the older \"i\")";
            if (e["name"] == "item") {
                EXPECT_EQ(e.at("args").at("label"), "\xc3\xa9t\xc3\xa9");
                items[e["tid"]].insert(e.at("args").at("n").get<int>());
            }
        }
    }
    EXPECT_EQ(named, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{self, self}})) << "only the main thread";
    EXPECT_TRUE(used.count({self, self}) != 0);
    EXPECT_EQ(namedProcesses, std::set<std::uint32_t>{self});
    EXPECT_EQ(byPhase["X"], kThreads * kSpans * 2);
    // The items, the unmatched starts, the raw events and the main thread's event are instants.
    EXPECT_EQ(byPhase["I"], kThreads * (kSpans * kItems + 2) + 1);
    for (std::uint32_t tid : tids_) {
        ASSERT_EQ(items[tid].size(), static_cast<std::size_t>(kSpans * kItems));
        EXPECT_EQ(*items[tid].rbegin(), kSpans * kItems - 1);
        ASSERT_EQ(outer[tid].size(), static_cast<std::size_t>(kSpans));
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
    for (const auto& e : doc["traceEvents"]) instants += e["ph"] == "I";
    EXPECT_EQ(instants, kSpans * kItems);
    EXPECT_EQ(Export("--format=perfetto " + dir_.path() + " -o " + out), 2);
    EXPECT_EQ(Export(dir_.path()), 2) << "-o is required";
}

TEST_F(ExportTest, DevToolsShowsEveryRecordOfTheFileOnItsTrackAtItsTime) {
    const std::string out = dir_.path() + "/devtools.json";
    ASSERT_EQ(Export(dir_.path() + " -o " + out), 0);
    ExpectDevToolsShowsWhatTheFileHolds(out, dir_.path());
}

// Thread 1: events at +0 and +100 us (sequences 0, 1), then 3 lost
// (2..4), recorded at +250 us, then events 5 and 6. Thread 2: 4 lost at
// +300 us, its first record.
class ExportLostTest : public ::testing::Test {
protected:
    void SetUp() override {
        constexpr std::uint32_t kSlot = 4096;
        BuiltBlock a;
        a.events = 2;
        a.deltaNs = 100000;
        BuiltBlock b;
        b.firstSeq = 5;
        b.baseTimeNs = kBuiltStartMonotonicNs + 250000;
        b.lost = 3;
        b.lostFirstSeq = 2;
        b.events = 2;
        b.deltaNs = 1500;
        BuiltBlock c;
        c.threadId = 2;
        c.baseTimeNs = kBuiltStartMonotonicNs + 300000;
        c.lost = 4;
        c.events = 0;
        path_ = dir_.path() + "/lost-1.etl";
        WriteBuiltFile(path_, 42, kSlot, {a, b, c});
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(ExportLostTest, EachLossIsASpanOnItsThreadFromItsLastEventWithItsCount) {
    const std::string out = dir_.path() + "/lost.json";
    const vorlog::testing::ChildResult r = vorlog::testing::RunChild({VORLOGCTL, "export", path_, "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json doc = Load(out);
    std::vector<nlohmann::json> losses;
    int events = 0;
    for (const auto& e : doc.at("traceEvents")) {
        ExpectOnlyTheKeysTheViewersUse(e);
        if (e.at("ph") == "M") continue;
        if (e.contains("args") && e["args"].contains("lost")) {
            losses.push_back(e);
        } else {
            ++events;
        }
    }
    EXPECT_EQ(events, 4);
    ASSERT_EQ(losses.size(), 2u) << doc.dump();
    const struct {
        std::uint32_t tid;
        const char* name;
        double ts, dur;  // microseconds from the first event
        std::uint32_t lost;
        std::uint64_t firstSequence;
    } want[] = {{1, "3 events lost", 100, 150, 3, 2}, {2, "4 events lost", 300, 0, 4, 0}};
    for (std::size_t i = 0; i < 2; ++i) {
        const nlohmann::json& l = losses[i];
        SCOPED_TRACE(l.dump());
        EXPECT_EQ(l.at("ph"), "X") << "a span: what every viewer draws";
        EXPECT_EQ(l.at("name"), want[i].name);
        EXPECT_EQ(l.at("pid"), 42u);
        EXPECT_EQ(l.at("tid"), want[i].tid);
        EXPECT_EQ(l.at("ts").get<double>(), want[i].ts);
        EXPECT_EQ(l.at("dur").get<double>(), want[i].dur);
        EXPECT_EQ(l.at("args").at("lost"), want[i].lost);
        EXPECT_EQ(l.at("args").at("first_sequence"), want[i].firstSequence);
    }
    EXPECT_NE(r.err.find("4 events and 7 lost"), std::string::npos) << r.err;
    // The filters of the time and the thread apply to losses too.
    ASSERT_EQ(Export("--tid 2 " + path_ + " -o " + out), 0);
    std::string names;
    const nlohmann::json cut = Load(out);
    for (const auto& e : cut.at("traceEvents")) {
        if (e.at("ph") != "M") names += e.at("name").get<std::string>() + ";";
    }
    EXPECT_EQ(names, "4 events lost;");
}

TEST_F(ExportLostTest, DevToolsShowsTheLossesWhereTheFileHasThem) {
    const std::string out = dir_.path() + "/lost.json";
    ASSERT_EQ(Export(path_ + " -o " + out), 0);
    ExpectDevToolsShowsWhatTheFileHolds(out, dir_.path());
}

}  // namespace
}  // namespace vorlog::trace::testing
