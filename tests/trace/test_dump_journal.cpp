// `vorlogctl dump` taken with a journalctl user's habits: -p with names
// and ranges, -g, repeated matches (any of one option, all of the options),
// --comm, -o json, -S/-U, --utc, a bare -n; what standard error says
// (one line, -v, -q); and a copied archive of trace directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "trace_support.h"
#include "vorlog/event.hpp"

namespace vorlog::trace::testing {
namespace {

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

const VorlogGuid kTyped = MakeGuid(0xD7);

// Two sessions in one directory, of the programs "alpha" and "beta" (the
// name their files start with). alpha: thread A writes one event of each
// level and 12 "fill" events, thread B "b.work" (information) and "b.err"
// (error); beta: "beta.only".
class DumpJournalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        scratch_ = new TempDir;
        VorlogProvider typed{};
        ASSERT_EQ(VorlogProviderRegister(&typed, &kTyped), 0u);
        auto session = [&](const std::string& program, const std::function<void()>& write) {
            PropertiesBlock block(dir_->path() + "/" + program + "-20270101-120000-1-%d.etl");
            TRACEHANDLE h = 0;
            ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
            const GUID w = ToGuid(kTyped);
            ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
            write();
            ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        };
        session("alpha", [&] {
            std::thread a([&] {
                tidA_ = static_cast<std::uint32_t>(gettid());
                VORLOG_EVENT(typed, "req.start", 4, "path", "/a");
                VORLOG_EVENT(typed, "disk.full", 2, "dev", "sda");
                VORLOG_EVENT(typed, "cache.miss", 3, "key", "K1");
                VORLOG_EVENT(typed, "trace.step", 5, "n", 1);
                VORLOG_EVENT(typed, "panic", 1, "why", "oops");
                VORLOG_EVENT(typed, "always", 0, "n", 2);
                for (int i = 0; i < 12; ++i) VORLOG_EVENT(typed, "fill", 4, "i", i);
            });
            a.join();
            std::thread b([&] {
                tidB_ = static_cast<std::uint32_t>(gettid());
                VORLOG_EVENT(typed, "b.work", 4, "n", 3);
                VORLOG_EVENT(typed, "b.err", 2, "n", 4);
            });
            b.join();
        });
        session("beta", [&] { VORLOG_EVENT(typed, "beta.only", 4, "n", 5); });
        VorlogProviderUnregister(&typed);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete scratch_;
    }
    static ToolRun Dump(const std::string& args) { return Vorlogctl(scratch_->path(), "dump " + args); }

    // The names of the events that `dump --json ARGS DIR` shows, in order, "fill" left out.
    static std::string Names(const std::string& args) {
        const ToolRun r = Dump("--json " + args + " " + dir_->path());
        EXPECT_EQ(r.exitCode, 0) << args << ": " << r.err;
        std::string names;
        for (const std::string& line : Lines(r.out)) {
            const std::string name = nlohmann::json::parse(line).at("name");
            if (name != "fill") names += (names.empty() ? "" : " ") + name;
        }
        return names;
    }

    static inline TempDir* dir_ = nullptr;
    static inline TempDir* scratch_ = nullptr;
    static inline std::uint32_t tidA_ = 0, tidB_ = 0;
};

TEST_F(DumpJournalTest, PriorityTakesOurNamesJournalctlsNamesNumbersAndRanges) {
    const struct {
        const char* args;
        const char* names;
    } cases[] = {
        // Level 0 is recorded at every level: every level shows it.
        {"-p warning", "disk.full cache.miss panic always b.err"},
        {"--priority err", "disk.full panic always b.err"},
        {"-p crit", "panic always"},
        {"-p emerg", "panic always"},
        {"-p err..warning", "disk.full cache.miss always b.err"},
        {"-p 2..3", "disk.full cache.miss always b.err"},
        {"-p warning..err", "disk.full cache.miss always b.err"},  // either order
        {"-p info..debug", "req.start trace.step always b.work beta.only"},
        {"-p notice..", "req.start trace.step always b.work beta.only"},
        {"-p ..error", "disk.full panic always b.err"},
        {"--level WARNING", "disk.full cache.miss panic always b.err"},
    };
    for (const auto& c : cases) EXPECT_EQ(Names(c.args), c.names) << c.args;
}

TEST_F(DumpJournalTest, MatchesOfOneOptionAreAlternativesAndOptionsMustAllMatch) {
    const std::string a = std::to_string(tidA_), b = std::to_string(tidB_);
    const struct {
        std::string args;
        const char* names;
    } cases[] = {
        {"--tid " + b, "b.work b.err"},
        {"--tid " + a + " --tid " + b, "req.start disk.full cache.miss trace.step panic always b.work b.err"},
        {"--event panic --event 'b.*'", "panic b.work b.err"},
        {"--event 'b.*' -p error", "b.err"},
        {"--event 'b.*' --tid " + a, ""},
        {"--comm beta", "beta.only"},
        {"--comm alpha --comm beta --event '*.only' --event panic", "panic beta.only"},
        {"--comm 'al*' --tid " + b, "b.work b.err"},
        {"--pid " + std::to_string(getpid()) + " --pid 1 --event beta.only", "beta.only"},
        {"--pid 1", ""},
        // The event's text: its name and fields as the text form shows them.
        {"-g disk", "disk.full"},
        {"--grep 'dev=\"sd'", "disk.full"},
        {"-g k1", "cache.miss"},  // no capital: case is ignored
        {"-g K1", "cache.miss"},
        {"-g SDA", ""},  // a capital: case counts
        {"-g '^b\\.(work|err) '", "b.work b.err"},
    };
    for (const auto& c : cases) EXPECT_EQ(Names(c.args), c.names) << c.args;
    // A program of none of the files is said, as a directory without trace files is.
    const ToolRun none = Dump("--comm gamma " + dir_->path());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no trace file of gamma (--comm)"), std::string::npos) << none.err;
    // export and stats take the same matches.
    const ToolRun stats = Vorlogctl(scratch_->path(), "stats --json --comm beta --comm alpha --tid " + b + " " + dir_->path());
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    std::set<std::string> names;
    const nlohmann::json summary = nlohmann::json::parse(stats.out);
    for (const auto& e : summary.at("events")) names.insert(e.at("event").get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"b.work", "b.err"})) << stats.out;
}

TEST_F(DumpJournalTest, OutputFormsTimesAndABareN) {
    const ToolRun json = Dump("-o json -n 2 " + dir_->path());
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(Lines(json.out).size(), 2u);
    for (const std::string& line : Lines(json.out)) EXPECT_FALSE(nlohmann::json::parse(line).is_discarded());

    for (const char* args : {"-o short", "-o short-iso", "--utc", ""}) {
        const ToolRun text = Dump(std::string(args) + " " + dir_->path());
        ASSERT_EQ(text.exitCode, 0) << args << text.err;
        const std::vector<std::string> lines = Lines(text.out);
        ASSERT_EQ(lines.size(), 21u) << args;
        EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')).back(), 'Z') << args << ": " << lines[0];
    }
    // A bare -n is the last 10, as journalctl's, last on the line or before another option.
    for (const std::string& args : {dir_->path() + " -n", std::string("-n --event fill ") + dir_->path()}) {
        const ToolRun r = Dump(args);
        EXPECT_EQ(r.exitCode, 0) << args << r.err;
        EXPECT_EQ(Lines(r.out).size(), 10u) << args;
    }
    // -S and -U are --since and --until.
    EXPECT_EQ(Names("-U 2000-01-01"), "");
    EXPECT_EQ(Names("-S 2000-01-01 -U +1d --event panic"), "panic");
    for (const char* bad : {"-p nonsense", "-p ..", "-g '('", "-o xml", "--utc --local", "-o json --json", "-q -v"}) {
        EXPECT_EQ(Dump(std::string(bad) + " " + dir_->path()).exitCode, 2) << bad;
    }
}

TEST_F(DumpJournalTest, StandardErrorIsOneLineByDefaultTheFilesWithVerboseAndOnlyProblemsWhenQuiet) {
    const ToolRun plain = Dump(dir_->path());
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    ASSERT_EQ(Lines(plain.err).size(), 1u) << plain.err;
    EXPECT_EQ(plain.err, "vorlogctl dump: 21 events shown, 0 lost by the sessions, of 2 files; times are UTC\n");

    const ToolRun verbose = Dump("-v " + dir_->path());
    const std::vector<std::string> lines = Lines(verbose.err);
    ASSERT_EQ(lines.size(), 3u) << verbose.err;
    EXPECT_NE(lines[0].find("alpha-20270101-120000-1-1.etl: file 1 of"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("beta-20270101-120000-1-1.etl: file 1 of"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], Lines(plain.err)[0]);

    const ToolRun quiet = Dump("-q " + dir_->path());
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, plain.out);

    // A problem is always said, and fails the run.
    const std::string junk = scratch_->path() + "/junk.etl";
    std::FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a trace", f);
    std::fclose(f);
    const ToolRun damaged = Dump("-q " + junk);
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_NE(damaged.err.find(junk + ": "), std::string::npos) << damaged.err;
}

// The counts of the summary are of what is shown, after -n.
TEST_F(DumpJournalTest, TheSummaryCountsTheEventsShown) {
    for (const int n : {1, 3, 10}) {
        const ToolRun r = Dump("-n " + std::to_string(n) + " " + dir_->path());
        ASSERT_EQ(Lines(r.out).size(), static_cast<std::size_t>(n));
        EXPECT_NE(r.err.find(": " + std::to_string(n) + (n == 1 ? " event shown," : " events shown,")), std::string::npos)
            << r.err;
    }
}

TEST_F(DumpJournalTest, ColorHelpNamesItsWordsNotTheParsersTable) {
    const ToolRun help = Vorlogctl(scratch_->path(), "dump --help");
    ASSERT_EQ(help.exitCode, 0);
    const std::size_t at = help.out.find("--color");
    ASSERT_NE(at, std::string::npos);
    const std::string line = help.out.substr(at, help.out.find('\n', at) - at);
    EXPECT_NE(line.find("WHEN"), std::string::npos) << line;
    EXPECT_EQ(help.out.find("->"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("{1,0,2}"), std::string::npos) << help.out;
    EXPECT_EQ(Dump("--color=sometimes " + dir_->path()).exitCode, 2);
    EXPECT_EQ(Dump("--color=ALWAYS -n 1 " + dir_->path()).out.rfind("\x1b[", 0), std::string::npos)
        << "a plain information line, in every mode";
    EXPECT_EQ(Dump("--color=ALWAYS --event panic " + dir_->path()).out.rfind("\x1b[1;31m", 0), 0u);
}

// A bug report's archive as the user guide packs it (the session directories
// under HVNAmbrelLogs, stored as ./0/...), unpacked elsewhere, reads whole.
TEST_F(DumpJournalTest, ACopiedArchiveOfTraceDirectoriesReadsAsItStands) {
    const std::string logs = scratch_->path() + "/HVNAmbrelLogs", incident = scratch_->path() + "/incident";
    ASSERT_EQ(std::system(("mkdir -p " + logs + "/0 " + incident + " && cp " + dir_->path() + "/*.etl " + logs + "/0/").c_str()), 0);
    const std::string archive = scratch_->path() + "/vorlog-traces.tar.gz";
    ASSERT_EQ(std::system(("tar czf " + archive + " -C " + logs + " . && tar xzf " + archive + " -C " + incident).c_str()), 0);
    const ToolRun copied = Dump("--json " + incident);
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(Lines(copied.out).size(), 21u) << copied.err;
    const ToolRun comm = Dump("--comm beta " + incident);
    EXPECT_EQ(Lines(comm.out).size(), 1u) << comm.err;
}

}  // namespace
}  // namespace vorlog::trace::testing
