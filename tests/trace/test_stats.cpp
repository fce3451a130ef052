// `vorlogctl stats`: per process, thread, provider and event the count, the
// first and last time, the rate and the bytes; the lost events per thread;
// the damaged and cut files; with dump's filters, as text and JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <tuple>

#include "trace_builder.h"
#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint32_t kSlot = 4096;

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Process 42: thread 1 has 4 events of id 1 (8 bytes each) 100 µs apart and
// 3 of id 2 (16 bytes); thread 2 lost 5 events, then has 2 of id 1.
// Process 43 (cut short): thread 9 has 10 events of id 1 in a whole block,
// then a block the file ends inside. Process 44: a block that fails its
// checksum between two whole ones of thread 5.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto file = [](std::uint32_t pid, const std::vector<BuiltBlock>& blocks) {
            std::vector<std::uint8_t> f = BuiltHeader(pid, kSlot);
            for (const BuiltBlock& b : blocks) {
                const auto bytes = BuiltBlockBytes(b, kSlot);
                f.insert(f.end(), bytes.begin(), bytes.end());
            }
            return f;
        };
        BuiltBlock t1a;
        t1a.threadId = 1;
        t1a.events = 4;
        t1a.deltaNs = 100000;
        BuiltBlock t1b = t1a;
        t1b.eventId = 2;
        t1b.events = 3;
        t1b.payloadBytes = 16;
        t1b.firstSeq = 4;
        t1b.baseTimeNs += 1000000;
        BuiltBlock t2;
        t2.threadId = 2;
        t2.lost = 5;
        t2.firstSeq = 5;
        t2.events = 2;
        Write(dir_.path() + "/a-1.etl", file(42, {t1a, t1b, t2}));
        BuiltBlock t9;
        t9.threadId = 9;
        t9.events = 10;
        std::vector<std::uint8_t> cut = file(43, {t9, t9});
        cut.resize(cut.size() - kSlot + 100);
        Write(dir_.path() + "/b-1.etl", cut);
        BuiltBlock t5;
        t5.threadId = 5;
        std::vector<std::uint8_t> damaged = file(44, {t5, t5, t5});
        damaged[sizeof(format::FileHeader) + kSlot + sizeof(format::BlockHeader2) + 50] ^= 1;
        Write(dir_.path() + "/c-1.etl", damaged);
    }

    TempDir dir_;
};

using RowKey = std::tuple<std::uint32_t, std::uint32_t, std::string>;  // process, thread, event

TEST_F(StatsTest, CountsTimesRatesAndBytesPerThreadAndEventWithTheFilters) {
    struct Want {
        std::uint64_t count, bytes;
    };
    struct Case {
        std::string args;
        std::map<RowKey, Want> rows;
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> lost;
    };
    const std::string a = dir_.path() + "/a-1.etl";
    const Case cases[] = {
        {a,
         {{{42, 1, "event 1"}, {4, 32}}, {{42, 1, "event 2"}, {3, 48}}, {{42, 2, "event 1"}, {2, 16}}},
         {{{42, 2}, 5}}},
        {"--tid 1 " + a, {{{42, 1, "event 1"}, {4, 32}}, {{42, 1, "event 2"}, {3, 48}}}, {}},
        // Losses stay whatever the event filter: the lost events could be any.
        {"--event 2 " + a, {{{42, 1, "event 2"}, {3, 48}}}, {{{42, 2}, 5}}},
        // The cut block holds its definition and no whole event.
        {"--pid 43 " + dir_.path(), {{{43, 9, "event 1"}, {10, 80}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Vorlogctl(dir_.path(), "stats --json " + c.args);
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
        std::map<RowKey, Want> rows;
        for (const auto& e : doc.at("events")) {
            EXPECT_EQ(e.at("provider"), "b3b2b1b0-b5b4-b7b6-b8b9-babbbcbdbebf");
            rows[{e.at("process"), e.at("thread"), e.at("event")}] = {e.at("count"), e.at("bytes")};
            EXPECT_LE(JsonNs(e.at("first_ns")), JsonNs(e.at("last_ns")));
            EXPECT_EQ(e.at("first"), FormatUtc(JsonNs(e.at("first_ns"))));
        }
        ASSERT_EQ(rows.size(), c.rows.size()) << r.out;
        for (const auto& [key, want] : c.rows) {
            EXPECT_EQ(rows[key].count, want.count) << std::get<2>(key);
            EXPECT_EQ(rows[key].bytes, want.bytes) << std::get<2>(key);
        }
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> lost;
        for (const auto& l : doc.at("lost")) lost[{l.at("process"), l.at("thread")}] = l.at("events");
        EXPECT_EQ(lost, c.lost);
    }
}

TEST_F(StatsTest, TheRateIsTheEventsPerSecondBetweenTheFirstAndTheLast) {
    const ToolRun r = Vorlogctl(dir_.path(), "stats --json --tid 1 --event 1 " + dir_.path() + "/a-1.etl");
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.at("events").size(), 1u);
    const auto& row = doc["events"][0];
    EXPECT_EQ(JsonNs(row.at("last_ns")) - JsonNs(row.at("first_ns")), 300000u);
    EXPECT_DOUBLE_EQ(row.at("rate").get<double>(), 10000.0) << "3 intervals of 100 µs";
}

TEST_F(StatsTest, DamagedAndCutFilesAreNamedAndTheExitCodeSaysSo) {
    struct Case {
        const char* file;
        const char* state;
        int exitCode;
    };
    const Case cases[] = {{"a-1.etl", "clean", 0}, {"b-1.etl", "cut", 1}, {"c-1.etl", "damaged", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_.path() + "/" + c.file;
        const ToolRun json = Vorlogctl(dir_.path(), "stats --json " + path);
        EXPECT_EQ(json.exitCode, c.exitCode);
        const nlohmann::json doc = nlohmann::json::parse(json.out);
        ASSERT_EQ(doc.at("files").size(), 1u);
        EXPECT_EQ(doc["files"][0].at("state"), c.state);
        EXPECT_EQ(doc["files"][0].at("problems").empty(), c.exitCode == 0);
        const ToolRun text = Vorlogctl(dir_.path(), "stats " + path);
        EXPECT_EQ(text.exitCode, c.exitCode);
        EXPECT_EQ(text.out.find(path + ": " + c.state + ": ") != std::string::npos, c.exitCode != 0) << text.out;
    }
    const ToolRun all = Vorlogctl(dir_.path(), "stats " + dir_.path());
    EXPECT_NE(all.out.find("3 files (1 damaged, 1 cut)"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("5 lost"), std::string::npos) << all.out;
}

TEST_F(StatsTest, TextHasARowPerThreadAndEventAndTheLostEvents) {
    const ToolRun r = Vorlogctl(dir_.path(), "stats " + dir_.path() + "/a-1.etl");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::set<std::string> rows;
    bool inLost = false;
    std::vector<std::string> lost;
    while (std::getline(lines, line)) {
        if (line == "Lost events:") inLost = true;
        std::istringstream words(line);
        std::string pid, tid, provider, kind, id;
        words >> pid >> tid >> provider >> kind >> id;
        if (!inLost && pid == "42") rows.insert(tid + " " + kind + " " + id);
        if (inLost && pid == "42") lost.push_back(line);
    }
    EXPECT_EQ(rows, (std::set<std::string>{"1 event 1", "1 event 2", "2 event 1"})) << r.out;
    ASSERT_EQ(lost.size(), 1u) << r.out;
    EXPECT_NE(lost[0].find(" 2 "), std::string::npos);
    EXPECT_NE(r.out.find("9 events in 3 rows, 5 lost, 1 file (0 damaged, 0 cut)"), std::string::npos) << r.out;
}

// A session that recorded nothing is most often a host that never enabled
// its provider: the text says so, unless a filter emptied the view.
TEST_F(StatsTest, AnEmptyTraceNamesTheEnableCall) {
    WriteBuiltFile(dir_.path() + "/quiet-1.etl", 45, kSlot, {});
    const char* kHint = "HvnVorlogEnableProvider";
    const ToolRun quiet = Vorlogctl(dir_.path(), "stats " + dir_.path() + "/quiet-1.etl");
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_NE(quiet.out.find("0 events in 0 rows"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find(kHint), std::string::npos) << quiet.out;
    const ToolRun busy = Vorlogctl(dir_.path(), "stats " + dir_.path() + "/a-1.etl");
    EXPECT_EQ(busy.out.find(kHint), std::string::npos) << busy.out;
    const ToolRun filtered = Vorlogctl(dir_.path(), "stats --pid 7 " + dir_.path() + "/a-1.etl");
    EXPECT_NE(filtered.out.find("0 events in 0 rows"), std::string::npos) << filtered.out;
    EXPECT_EQ(filtered.out.find(kHint), std::string::npos) << filtered.out;
}

TEST(StatsUsage, AnUnknownOptionIsAUsageError) {
    TempDir dir;
    EXPECT_EQ(Vorlogctl(dir.path(), "stats --bogus x.etl").exitCode, 2);
    EXPECT_EQ(Vorlogctl(dir.path(), "stats --help").exitCode, 0);
}

}  // namespace
}  // namespace vorlog::trace::testing
