// Events a session could not record are in dump's output: a line of their
// own (thread, first sequence, count) among the events in time order, in text
// and JSON, and the total at the end of the dump.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "trace_builder.h"
#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint32_t kSlot = 4096;

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

// Thread 1: events at +0, +100, +200, +300 µs. Thread 2: 5 events lost at
// +150 µs (sequences 10..14), then 2 events; thread 3: 2 lost at +250 µs.
class DumpLostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::uint8_t> file = BuiltHeader(42, kSlot);
        auto add = [&](const BuiltBlock& b) {
            const auto bytes = BuiltBlockBytes(b, kSlot);
            file.insert(file.end(), bytes.begin(), bytes.end());
        };
        BuiltBlock a;
        a.threadId = 1;
        a.events = 4;
        a.deltaNs = 100000;
        add(a);
        BuiltBlock b;
        b.threadId = 2;
        b.firstSeq = 15;
        b.baseTimeNs = kBuiltStartMonotonicNs + 150000;
        b.lost = 5;
        b.lostFirstSeq = 10;
        b.events = 2;
        b.deltaNs = 1;
        add(b);
        BuiltBlock c;
        c.threadId = 3;
        c.baseTimeNs = kBuiltStartMonotonicNs + 250000;
        c.lost = 2;
        c.events = 0;
        add(c);
        path_ = dir_.path() + "/lost-1.etl";
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(DumpLostTest, ALostEventsRecordIsALineOfItsOwnInTimeOrder) {
    struct Case {
        const char* args;
        // Per line: the thread, and the count of a lost-events line (0: an event).
        std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"", {{1, 0}, {1, 0}, {2, 5}, {2, 0}, {2, 0}, {1, 0}, {3, 2}, {1, 0}}, 7},
        {"--tid 2", {{2, 5}, {2, 0}, {2, 0}}, 5},
        // The lost events could have been of any name or level: those filters keep them.
        {"--event 99", {{2, 5}, {3, 2}}, 7},
        {"--level critical --since 2023-11-14T22:13:20.000200Z", {{3, 2}}, 2},
    };
    for (const Case& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.args) + (json ? " --json" : ""));
            const ToolRun r = Vorlogctl(dir_.path(), std::string("dump ") + (json ? "--json " : "") + c.args + " " + path_);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const std::vector<std::string> lines = Lines(r.out);
            ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
            std::uint64_t last = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto [tid, lost] = c.lines[i];
                if (json) {
                    const nlohmann::json j = nlohmann::json::parse(lines[i]);
                    EXPECT_EQ(j.at("thread"), tid) << lines[i];
                    EXPECT_EQ(j.at("process"), 42u);
                    EXPECT_EQ(j.contains("lost"), lost != 0) << lines[i];
                    if (lost != 0) {
                        EXPECT_EQ(j.at("lost"), lost);
                        EXPECT_EQ(j.at("first_sequence"), tid == 2 ? 10u : 0u);
                    }
                    EXPECT_GE(JsonNs(j.at("time_ns")), last) << "in time order";
                    last = JsonNs(j.at("time_ns"));
                } else {
                    EXPECT_NE(lines[i].find(" pid=42 tid=" + std::to_string(tid) + " "), std::string::npos) << lines[i];
                    const std::string want = "lost=" + std::to_string(lost) + " first_sequence=" + (tid == 2 ? "10" : "0");
                    EXPECT_EQ(lines[i].find(want) != std::string::npos, lost != 0) << lines[i];
                }
            }
            EXPECT_NE(r.err.find(", " + std::to_string(c.total) + " lost by the sessions"), std::string::npos) << r.err;
        }
    }
}

TEST_F(DumpLostTest, TheTimeOfALostEventsLineIsWhenTheWriterRecordedIt) {
    const ToolRun r = Vorlogctl(dir_.path(), "dump --json --tid 3 " + path_);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const nlohmann::json j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(JsonNs(j.at("time_ns")), BuiltWallTime(kBuiltStartMonotonicNs + 250000));
    EXPECT_EQ(j.at("time"), FormatUtc(BuiltWallTime(kBuiltStartMonotonicNs + 250000)));
    EXPECT_EQ(j.at("file"), path_);
}

// The summary counts the lost= lines shown, as the events: after -n, not
// before; and a loss is a warning, coloured as one.
TEST_F(DumpLostTest, TheSummaryCountsTheLossesShownAndColourMarksThemAsWarnings) {
    const struct {
        const char* args;
        std::size_t lines;
        const char* says;
    } cases[] = {
        {"-n 3", 3, ": 2 events shown, 2 lost by the sessions (the lost= lines)"},
        {"-n 1", 1, ": 1 event shown, 0 lost by the sessions,"},
        {"-n 6 --reverse", 6, ": 4 events shown, 7 lost by the sessions (the lost= lines)"},
        {"-n 0", 0, ": 0 events shown, 0 lost by the sessions,"},
        {"", 8, ": 6 events shown, 7 lost by the sessions (the lost= lines)"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Vorlogctl(dir_.path(), std::string("dump ") + c.args + " " + path_);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Lines(r.out).size(), c.lines) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    }
    const ToolRun colour = Vorlogctl(dir_.path(), "dump --color=always " + path_);
    int warnings = 0;
    for (const std::string& line : Lines(colour.out)) {
        const bool lost = line.find(" lost=") != std::string::npos;
        EXPECT_EQ(line.rfind("\x1b[33m", 0) == 0, lost) << line;  // the warning's yellow
        if (lost) {
            EXPECT_EQ(line.substr(line.size() - 4), "\x1b[0m") << line;
        }
        warnings += lost;
    }
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(Vorlogctl(dir_.path(), "dump --color=never " + path_).out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vorlog::trace::testing
