// vorlogctl's reading aids driven directly: the times --since and --until
// take (a fixed "now", fixed zones), what -n, --reverse, --delta and colour
// make of a stream of lines, when colour and the pager are used, the
// progress line on a clock the test moves, and the order of the files a
// directory or a pattern names.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "event_view.h"
#include "io_test_util.h"
#include "output.h"
#include "progress.h"
#include "terminal.h"
#include "time_arg.h"
#include "trace_input.h"

namespace vorlogctl {
namespace {

using vorlog::testing::ScopedEnv;
using vorlog::testing::TempDir;

constexpr std::uint64_t kS = 1000000000ull;
// 2024-03-31T10:00:00Z, the morning daylight saving time began in central Europe.
constexpr std::uint64_t kNow = 1711879200ull * kS;
constexpr const char* kUtc = "UTC0";
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// TZ for the time of a test, with the C library told of it.
class ScopedZone {
public:
    explicit ScopedZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    ScopedEnv env_;
};

struct TimeCase {
    const char* zone;
    const char* text;
    std::optional<std::uint64_t> ns;  // empty: refused
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c) { return os << c.zone << " \"" << c.text << "\""; }

const TimeCase kTimeCases[] = {
    {kUtc, "now", kNow},
    {kUtc, "today", 1711843200ull * kS},
    {kUtc, "yesterday", 1711756800ull * kS},
    {kUtc, "tomorrow", 1711929600ull * kS},
    {kUtc, "08:30", (1711843200ull + 8 * 3600 + 30 * 60) * kS},
    {kUtc, "08:30:15.5", (1711843200ull + 8 * 3600 + 30 * 60 + 15) * kS + kS / 2},
    {kUtc, "-1h", kNow - 3600 * kS},
    {kUtc, "1h ago", kNow - 3600 * kS},
    {kUtc, "1h 30min ago", kNow - 5400 * kS},
    {kUtc, "1h30m ago", kNow - 5400 * kS},
    {kUtc, "1.5h ago", kNow - 5400 * kS},
    {kUtc, "90 seconds ago", kNow - 90 * kS},
    {kUtc, "2 weeks ago", kNow - 14 * 86400 * kS},
    {kUtc, "-500ms", kNow - kS / 2},
    {kUtc, "-1M", kNow - 2629800 * kS},
    {kUtc, "+2d", kNow + 2 * 86400 * kS},
    {kUtc, "-100y", 0},  // before 1970: the start of the clock
    {kUtc, "+550y", UINT64_MAX},  // after 2554: its end
    {kUtc, "2999-01-01", UINT64_MAX},
    {kUtc, "2024-03-30", 1711756800ull * kS},
    {kUtc, "2024-03-30 12:00", 1711800000ull * kS},
    {kUtc, "2024-03-30T12:00:00.25Z", 1711800000ull * kS + kS / 4},
    {kUtc, "2024-03-30 12:00:00 UTC", 1711800000ull * kS},
    {kUtc, "2024-03-30T12:00:00+02:00", 1711792800ull * kS},
    {kUtc, "2024-03-30T12:00:00-0130", 1711805400ull * kS},
    {kUtc, "@1711879200.5", kNow + kS / 2},
    // Local midnight and times of day across the change to summer time.
    {kCentralEurope, "today", 1711839600ull * kS},
    {kCentralEurope, "yesterday", 1711753200ull * kS},
    {kCentralEurope, "tomorrow", 1711922400ull * kS},
    {kCentralEurope, "12:00", kNow},
    {kCentralEurope, "2024-03-30 12:00", 1711796400ull * kS},
    {kCentralEurope, "2024-03-30 12:00Z", 1711800000ull * kS},
    // The forms journalctl prints: a weekday, which must be the date's, and " UTC" in any case.
    {kUtc, "Fri 2024-11-22 10:00", 1732269600ull * kS},
    {kUtc, "friday 2024-11-22", 1732233600ull * kS},
    {kUtc, "FRI 2024-11-22 10:00 UTC", 1732269600ull * kS},
    {kCentralEurope, "Sat 2024-03-30 12:00", 1711796400ull * kS},
    {kCentralEurope, "10:00 UTC", kNow},
    {kCentralEurope, "10:00 utc", kNow},
    {kCentralEurope, "today UTC", 1711843200ull * kS},
    {kCentralEurope, "2024-03-30 12:00 utc", 1711800000ull * kS},
    // Months and days of one digit; two-digit years as strptime's %y takes them.
    {kUtc, "2024-1-5", 1704412800ull * kS},
    {kUtc, "24-1-5", 1704412800ull * kS},
    {kUtc, "24-11-22", 1732233600ull * kS},
    {kUtc, "99-12-31", 946598400ull * kS},
    {kUtc, "68-01-01", 3092601600ull * kS},
    {kUtc, "69-01-01", 0},  // 1969: the start of the clock
    {kUtc, "2024-02-29", 1709164800ull * kS},
    // Refused.
    {kUtc, "", std::nullopt},
    {kUtc, "25:00", std::nullopt},
    {kUtc, "10:60", std::nullopt},
    {kUtc, "1:5", std::nullopt},
    {kUtc, "1h", std::nullopt},  // a span without a direction is no point in time
    {kUtc, "ago", std::nullopt},
    {kUtc, "-", std::nullopt},
    {kUtc, "-1x", std::nullopt},
    {kUtc, "-1h ago", std::nullopt},
    {kUtc, "1h ago ago", std::nullopt},
    {kUtc, "Yesterday", std::nullopt},
    {kUtc, "yesterday 10:00", std::nullopt},
    {kUtc, "2024-13-01", std::nullopt},
    {kUtc, "2024-00-10", std::nullopt},
    {kUtc, "2024-01-00", std::nullopt},
    // Days the calendar lacks, in either zone.
    {kUtc, "2024-02-30", std::nullopt},
    {kUtc, "2023-02-29T10:00Z", std::nullopt},
    {kUtc, "2024-04-31 12:00 UTC", std::nullopt},
    {kUtc, "2024-06-31", std::nullopt},
    {kUtc, "2027-02-30", std::nullopt},
    {kCentralEurope, "2024-02-30 12:00", std::nullopt},
    // A weekday that is not the date's, or not a weekday, or with no date.
    {kUtc, "Thu 2024-11-22 10:00", std::nullopt},
    {kUtc, "Fr 2024-11-22", std::nullopt},
    {kUtc, "Fri, 2024-11-22", std::nullopt},
    {kUtc, "Fri 10:00", std::nullopt},
    {kUtc, "Fri", std::nullopt},
    {kUtc, "124-01-05", std::nullopt},
    {kUtc, "2024-011-05", std::nullopt},
    {kUtc, "2024-03-30 12:00Z UTC", std::nullopt},  // two zones
    {kUtc, "2024-03-30T12:00+25:00", std::nullopt},
    {kUtc, "99999999999999999999s ago", std::nullopt},
    {kUtc, "+600y", std::nullopt},  // a span longer than the whole 64-bit ns clock
    {kUtc, "@", std::nullopt},
    {kUtc, "@-5", std::nullopt},
    {kUtc, "@99999999999999999999", std::nullopt},
};

class TimeArgumentTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeArgumentTest, ParsesAsJournalctlTakesIt) {
    const TimeCase& c = GetParam();
    ScopedZone zone(c.zone);
    std::uint64_t ns = 12345;
    const bool ok = ParseTimeArgument(c.text, kNow, &ns);
    ASSERT_EQ(ok, c.ns.has_value());
    if (ok) {
        EXPECT_EQ(ns, *c.ns);
    } else {
        EXPECT_EQ(ns, 12345u) << "a refused text leaves the result alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TimeArgumentTest, ::testing::ValuesIn(kTimeCases));

// ---- the files of a directory or a pattern -------------------------------------------

// Numbers in file names compare as numbers, whatever their width; fixed-width
// fields with leading zeros (the start time) keep their order too.
TEST(ExpandInputs, SortsTheFilesOfADirectoryOrAPatternAsNumbers) {
    const std::vector<std::string> sorted = {
        "host-20240331-093000-1-7-1.etl", "host-20240331-093000-1-7-2.etl", "host-20240331-093000-1-7-10.etl",
        "host-20240331-093000-2-7-1.etl", "host-20240331-101500-1-7-1.etl", "host-20240331-101500-1-10-1.etl",
        "host-20240331-101500-1-10-9.etl",
    };
    TempDir dir;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) std::ofstream(dir / *it) << "x";
    std::ofstream(dir / "notes.txt") << "x";
    std::vector<std::string> expected;
    for (const std::string& name : sorted) expected.push_back(dir / name);
    for (const std::string& arg : {dir.path(), dir / "host-*.etl"}) {
        std::vector<std::string> errors;
        EXPECT_EQ(ExpandInputs({arg}, &errors), expected) << arg;
        EXPECT_TRUE(errors.empty()) << arg << ": " << ::testing::PrintToString(errors);
    }
}

// ---- -n, --reverse, --delta, colour ----------------------------------------------------

struct Ev {
    std::uint32_t tid;
    std::uint8_t level;
    std::uint64_t timeNs;
};

// Lines as dump's text form starts them: the time, then the ids.
const std::vector<Ev> kStream = {{1, 4, 1000}, {2, 2, 1500}, {1, 4, 3000}, {2, 5, 1500 + 2 * kS}, {1, 1, 3010}};

std::string TextLine(const Ev& e) {
    return "T" + std::to_string(e.timeNs) + " tid=" + std::to_string(e.tid) + " level=" + std::to_string(e.level) + "\n";
}
std::string JsonLine(const Ev& e) { return "{\"tid\":" + std::to_string(e.tid) + "}\n"; }

// What the view shows of kStream, first the events added, Release(), then
// `after` more.
std::string Show(const ViewOptions& o, const std::vector<Ev>& after = {}) {
    std::string out;
    ScopedOutputCapture capture(&out);
    EventView view(o);
    auto add = [&](const Ev& e) {
        vorlog::trace::TraceEvent t;
        t.processId = 7;
        t.threadId = e.tid;
        t.level = e.level;
        t.timeNs = e.timeNs;
        view.Add(t, [&] { Out(o.json ? JsonLine(e) : TextLine(e)); });
    };
    for (const Ev& e : kStream) add(e);
    EXPECT_TRUE(view.Release()) << view.Error();
    for (const Ev& e : after) add(e);
    return out;
}

struct ViewCase {
    const char* label;
    ViewOptions options;
    std::string expected;
    std::vector<Ev> after = {};
};

std::ostream& operator<<(std::ostream& os, const ViewCase& c) { return os << c.label; }

std::string Lines(std::initializer_list<int> indexes) {
    std::string s;
    for (int i : indexes) s += TextLine(kStream[static_cast<std::size_t>(i)]);
    return s;
}

ViewOptions With(std::optional<std::uint64_t> lastN, bool reverse, bool delta = false, bool colour = false,
                 bool json = false) {
    ViewOptions o;
    o.lastN = lastN;
    o.reverse = reverse;
    o.delta = delta;
    o.colour = colour;
    o.json = json;
    return o;
}

const ViewCase kViewCases[] = {
    {"everything_in_order", With(std::nullopt, false), Lines({0, 1, 2, 3, 4})},
    {"last_two", With(2, false), Lines({3, 4})},
    {"last_zero_shows_none", With(0, false), ""},
    {"last_more_than_there_are", With(9, false), Lines({0, 1, 2, 3, 4})},
    {"everything_newest_first", With(std::nullopt, true), Lines({4, 3, 2, 1, 0})},
    {"last_two_newest_first", With(2, true), Lines({4, 3})},
    {"after_release_lines_show_at_once", With(1, false), Lines({4}) + TextLine({3, 4, 9000}), {{3, 4, 9000}}},
    {"delta_per_thread_first_is_a_dash", With(std::nullopt, false, /*delta=*/true),
     "T1000 - tid=1 level=4\nT1500 - tid=2 level=2\nT3000 +0.000002000 tid=1 level=4\n"
     "T2000001500 +2.000000000 tid=2 level=5\nT3010 +0.000000010 tid=1 level=1\n"},
    // The window comes after the deltas: the first line shown keeps its real one.
    {"delta_counts_events_before_the_window", With(1, false, /*delta=*/true), "T3010 +0.000000010 tid=1 level=1\n"},
    {"delta_newest_first_still_to_the_event_before", With(2, true, /*delta=*/true),
     "T3010 +0.000000010 tid=1 level=1\nT2000001500 +2.000000000 tid=2 level=5\n"},
    {"delta_json_is_the_last_key", With(2, false, /*delta=*/true, false, /*json=*/true),
     "{\"tid\":2,\"delta_ns\":2000000000}\n{\"tid\":1,\"delta_ns\":10}\n"},
    {"delta_json_first_of_a_thread_is_null", With(std::nullopt, false, /*delta=*/true, false, /*json=*/true),
     "{\"tid\":1,\"delta_ns\":null}\n{\"tid\":2,\"delta_ns\":null}\n{\"tid\":1,\"delta_ns\":2000}\n"
     "{\"tid\":2,\"delta_ns\":2000000000}\n{\"tid\":1,\"delta_ns\":10}\n"},
    {"colour_by_level_reset_before_the_line_end", With(std::nullopt, false, false, /*colour=*/true),
     "T1000 tid=1 level=4\n\x1b[31mT1500 tid=2 level=2\x1b[0m\nT3000 tid=1 level=4\n"
     "\x1b[90mT2000001500 tid=2 level=5\x1b[0m\n\x1b[1;31mT3010 tid=1 level=1\x1b[0m\n"},
    {"json_is_never_coloured", With(1, false, false, /*colour=*/true, /*json=*/true), "{\"tid\":1}\n"},
};

class EventViewTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(EventViewTest, ShowsWhatTheOptionsAskFor) {
    const ViewCase& c = GetParam();
    EXPECT_EQ(Show(c.options, c.after), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EventViewTest, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.label); });

// --reverse of everything waits in a file: a place where it cannot be made
// is an error the caller sees, never an empty success.
TEST(EventViewSpill, AnUnwritableTemporaryDirectoryIsAnError) {
    ScopedEnv tmp("TMPDIR", std::string("/nonexistent/vorlog-test"));
    std::string out;
    ScopedOutputCapture capture(&out);
    EventView view(With(std::nullopt, /*reverse=*/true));
    view.Add(vorlog::trace::TraceEvent{}, [] { Out("T1 line\n"); });
    EXPECT_FALSE(view.Release());
    EXPECT_THAT(view.Error(), ::testing::HasSubstr("cannot keep the lines to reverse"));
}

// ---- colour and pager choice -------------------------------------------------------------

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(const Env& env) {
    return [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

struct ColourCase {
    ColourMode mode;
    bool terminal;
    Env env;
    bool expected;
};

TEST(Colour, ByModeTerminalNoColorAndTerm) {
    const ColourCase cases[] = {
        {ColourMode::kAuto, true, {}, true},
        {ColourMode::kAuto, false, {}, false},
        {ColourMode::kAuto, true, {{"NO_COLOR", "1"}}, false},
        {ColourMode::kAuto, true, {{"NO_COLOR", ""}}, true},  // set but empty does not count
        {ColourMode::kAuto, true, {{"TERM", "dumb"}}, false},
        {ColourMode::kAlways, false, {{"NO_COLOR", "1"}}, true},  // the command line wins
        {ColourMode::kNever, true, {}, false},
    };
    for (const ColourCase& c : cases) {
        EXPECT_EQ(WantColour(c.mode, c.terminal, Lookup(c.env)), c.expected)
            << static_cast<int>(c.mode) << " terminal=" << c.terminal;
    }
}

TEST(Pager, ChoiceByEnvironmentAndTerminal) {
    TempDir withLess, without;
    const std::string less = withLess.path() + "/less";
    std::ofstream(less) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(less.c_str(), 0755), 0);
    using Argv = std::vector<std::string>;
    const Argv sh = {"/bin/sh", "-c"};
    struct Case {
        bool disabled, terminal;
        Env env;
        Argv expected;
    } cases[] = {
        {false, true, {{"PATH", withLess.path()}}, {"less", "-FRX"}},
        {false, true, {{"PATH", without.path()}}, {}},
        {false, false, {{"PATH", withLess.path()}}, {}},
        {true, true, {{"PATH", withLess.path()}}, {}},
        {false, true, {{"PAGER", "more -s"}}, {"/bin/sh", "-c", "more -s"}},
        {false, true, {{"PAGER", "more"}, {"VORLOG_PAGER", "most"}}, {"/bin/sh", "-c", "most"}},
        {false, true, {{"PAGER", "more"}, {"VORLOG_PAGER", ""}}, {}},
        {false, true, {{"PAGER", "cat"}, {"PATH", withLess.path()}}, {}},
        {false, false, {{"PAGER", "more"}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChoosePager(c.disabled, c.terminal, Lookup(c.env)).argv, c.expected)
            << "disabled=" << c.disabled << " terminal=" << c.terminal;
    }
}

// ---- progress ---------------------------------------------------------------------------------

class ProgressTest : public ::testing::Test {
protected:
    ProgressTest() : out_(std::tmpfile()) {}
    ~ProgressTest() override { std::fclose(out_); }
    std::string Written() {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, out_)) s.append(buf, n);
        return s;
    }
    Progress Make(std::uint64_t total, bool shown) {
        return Progress("export", total, out_, shown, [this] { return now_; });
    }
    void Wait(int ms) { now_ += std::chrono::milliseconds(ms); }

    std::FILE* out_;
    std::chrono::steady_clock::time_point now_{};
};

TEST_F(ProgressTest, ShortWorkPrintsNothing) {
    {
        Progress p = Make(1000, true);
        p.Advance(400);
        Wait(300);
        p.Advance(600);
    }
    EXPECT_EQ(Written(), "");
}

TEST_F(ProgressTest, LongWorkRedrawsOneLineAtMostFiveTimesASecondAndWipesIt) {
    {
        Progress p = Make(4 << 20, true);
        Wait(600);
        p.Advance(1 << 20);  // drawn: past the quiet time
        Wait(100);
        p.Advance(1 << 20);  // too soon to redraw
        Wait(150);
        p.Advance(1 << 20);  // drawn
    }
    EXPECT_EQ(Written(), "\rexport: 25% (1.0 MiB of 4.0 MiB)\x1b[K\rexport: 75% (3.0 MiB of 4.0 MiB)\x1b[K\r\x1b[K");
}

TEST_F(ProgressTest, NotATerminalNeverPrints) {
    {
        Progress p = Make(100, /*shown=*/false);
        Wait(5000);
        p.Advance(50);
    }
    EXPECT_EQ(Written(), "");
}

TEST(ProgressLine, Text) {
    EXPECT_EQ(Progress::Line("dump", 512, 0), "dump: 512 B");  // total unknown
    EXPECT_EQ(Progress::Line("dump", 0, 2048), "dump: 0% (0 B of 2.0 KiB)");
    EXPECT_EQ(Progress::Line("dump", 4096, 2048), "dump: 100% (2.0 KiB of 2.0 KiB)");  // a file that grew meanwhile
}

}  // namespace
}  // namespace vorlogctl
