// `vorlogctl dump` read as journalctl is read: the last N, newest first,
// --follow from the last N, deltas, colour and the pager on a terminal
// (a pseudo-terminal here) and never into a file; and `vorlogctl ps`, which
// finds the processes that trace now by their locked files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>

#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

const VorlogGuid kRaw = MakeGuid(0xE1);

// An environment variable of this process, and so of the tools it runs, for a scope.
class ScopedVar {
public:
    ScopedVar(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        had_ = getenv(name) != nullptr;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVar() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// One finished session: 40 raw events of one thread, every fourth at level
// 2 (error), the others at level 4.
class DumpViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        scratch_ = new TempDir;
        VorlogRegHandle raw = 0;
        ASSERT_EQ(VorlogEventRegister(&kRaw, nullptr, nullptr, &raw), 0u);
        PropertiesBlock block(dir_->path() + "/v-%d.etl", 4);
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
        const GUID w = ToGuid(kRaw);
        ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
        for (std::uint32_t i = 0; i < kEvents; ++i) WriteCounter(raw, 7, i % 4 == 0 ? 2 : 4, 0, i, 0);
        ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        VorlogEventUnregister(raw);
        const ToolRun all = Dump("");
        ASSERT_EQ(all.exitCode, 0) << all.err;
        all_ = new std::vector<std::string>(Lines(all.out));
        ASSERT_EQ(all_->size(), kEvents);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete scratch_;
        delete all_;
    }
    static ToolRun Dump(const std::string& args) { return Vorlogctl(scratch_->path(), "dump " + args + " " + dir_->path()); }
    static std::vector<std::string> Pick(std::initializer_list<std::size_t> indexes) {
        std::vector<std::string> v;
        for (std::size_t i : indexes) v.push_back((*all_)[i]);
        return v;
    }

    static constexpr std::size_t kEvents = 40;
    static inline TempDir* dir_ = nullptr;
    static inline TempDir* scratch_ = nullptr;
    static inline std::vector<std::string>* all_ = nullptr;
};

TEST_F(DumpViewTest, LastNAndReverseSelectAndOrderTheLines) {
    std::vector<std::string> reversed(all_->rbegin(), all_->rend());
    const struct {
        std::string args;
        std::vector<std::string> expected;
    } cases[] = {
        {"-n 3", Pick({37, 38, 39})},
        {"--lines=1", Pick({39})},
        {"-n 0", {}},
        {"-n all", *all_},
        {"-n 1000", *all_},
        {"--reverse", reversed},
        {"-r -n 2", Pick({39, 38})},
        {"-n 2 --level error", Pick({32, 36})},  // the last N of what the filters let through
        // Follow from the last N of what is there (10 unless given); a finished session ends it.
        {"--follow", std::vector<std::string>(all_->end() - 10, all_->end())},
        {"--follow -n 2", Pick({38, 39})},
        {"--follow -n all", *all_},
    };
    // --follow ends after two idle rounds instead of waiting for Ctrl-C.
    const ScopedVar idle("VORLOGCTL_FOLLOW_IDLE_ROUNDS", "2");
    for (const auto& c : cases) {
        const ToolRun r = Vorlogctl(scratch_->path(), "dump " + c.args + " " + dir_->path() + "/v-1.etl");
        EXPECT_EQ(r.exitCode, 0) << c.args << ": " << r.err;
        EXPECT_EQ(Lines(r.out), c.expected) << c.args;
    }
}

TEST_F(DumpViewTest, UsageErrors) {
    for (const char* args : {"-n -1", "-n x", "--follow --reverse", "--color=sometimes", "--since 25:00", "--until tomorow",
                             "--since 2027-02-30"}) {
        const ToolRun r = Dump(args);
        EXPECT_EQ(r.exitCode, 2) << args << ": " << r.out;
        EXPECT_NE(r.err.find("--"), std::string::npos) << args << ": " << r.err;
    }
}

TEST_F(DumpViewTest, DeltaIsTheTimeSinceThePreviousEventOfTheThread) {
    const ToolRun json = Dump("--json --delta -n 5");
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const ToolRun full = Dump("--json");
    const std::vector<std::string> all = Lines(full.out);
    const std::vector<std::string> lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        const auto before = nlohmann::json::parse(all[all.size() - 5 + i - 1]);
        EXPECT_EQ(j.at("delta_ns").get<std::uint64_t>(),
                  j.at("time_ns").get<std::uint64_t>() - before.at("time_ns").get<std::uint64_t>());
    }
    const ToolRun text = Dump("--delta -n all");
    const std::vector<std::string> textLines = Lines(text.out);
    ASSERT_EQ(textLines.size(), kEvents);
    std::istringstream first(textLines[0]), second(textLines[1]);
    std::string time, delta;
    first >> time >> delta;
    EXPECT_EQ(delta, "-") << textLines[0];
    second >> time >> delta;
    EXPECT_EQ(delta.rfind("+0.", 0), 0u) << textLines[1];
}

TEST_F(DumpViewTest, ColourByLevelOnlyWhenAskedOrOnATerminal) {
    const struct {
        std::string args;
        bool coloured;
    } cases[] = {
        {"--color=always", true},
        {"NO_COLOR=1 --color=always", true},
        {"--color=auto", false},  // into a file
        {"", false},
        {"--color=never", false},
        {"--color=always --json", false},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        const bool noColour = args.rfind("NO_COLOR=1 ", 0) == 0;
        if (noColour) args = args.substr(11);
        const ScopedVar var("NO_COLOR", noColour ? "1" : nullptr);
        const ToolRun r = Vorlogctl(scratch_->path(), "dump " + args + " -n 4 " + dir_->path());
        ASSERT_EQ(r.exitCode, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured) << c.args << ": " << r.out;
        if (c.coloured) {
            EXPECT_NE(r.out.find("\x1b[31m"), std::string::npos) << "the level 2 line in red";
        }
    }
}

// The tool under a pseudo-terminal, as a person runs it: what reached the
// terminal, and the exit code.
struct TerminalRun {
    int exitCode = -1;
    std::string screen;
};

// stdoutFile: standard output goes there instead, as with "> FILE".
TerminalRun RunOnTerminal(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                          const std::string& stdoutFile = {}) {
    vorlog::testing::ChildOptions o;
    o.terminal = true;
    for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
    int fd = -1;
    if (!stdoutFile.empty()) {
        fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        o.stdoutFd = fd;
    }
    std::vector<std::string> argv{VORLOGCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    vorlog::testing::Child child(argv, o);
    if (fd >= 0) close(fd);
    TerminalRun r;
    if (!child.started()) return r;
    r.screen = child.ReadTerminal();
    const vorlog::testing::ChildResult ended = child.Wait();
    r.exitCode = ended.signal == 0 && !ended.timedOut ? ended.exitCode : -1;
    return r;
}

TEST_F(DumpViewTest, PagerTakesTerminalOutputOnlyAndItsFailureIsReported) {
    const std::string paged = scratch_->path() + "/paged.txt";
    const std::string pager = "cat > " + paged;
    std::remove(paged.c_str());
    // On a terminal: the pager gets every line, coloured, and the screen none of them.
    TerminalRun t = RunOnTerminal({{"VORLOG_PAGER", pager}, {"TERM", "xterm"}}, {"dump", dir_->path()});
    ASSERT_EQ(t.exitCode, 0) << t.screen;
    const std::string got = Slurp(paged);
    EXPECT_EQ(Lines(got).size(), kEvents);
    EXPECT_NE(got.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(t.screen.find(" pid="), std::string::npos) << t.screen;
    // --no-pager, or output into a file: the pager is not run.
    std::remove(paged.c_str());
    t = RunOnTerminal({{"VORLOG_PAGER", pager}}, {"dump", "--no-pager", "-n", "2", dir_->path()});
    EXPECT_EQ(t.exitCode, 0) << t.screen;
    EXPECT_NE(t.screen.find(" pid="), std::string::npos) << t.screen;
    {
        const ScopedVar var("VORLOG_PAGER", pager.c_str());
        const ToolRun file = Vorlogctl(scratch_->path(), "dump " + dir_->path());
        EXPECT_EQ(Lines(file.out).size(), kEvents);
    }
    EXPECT_NE(access(paged.c_str(), F_OK), 0) << "the pager ran without a terminal";
    // A pager that fails took the output with it: that is no success.
    t = RunOnTerminal({{"VORLOG_PAGER", "exit 3"}}, {"dump", dir_->path()});
    EXPECT_EQ(t.exitCode, 1) << t.screen;
    EXPECT_NE(t.screen.find("the pager 'exit 3' exited with status 3"), std::string::npos) << t.screen;
}

// ---- progress ----------------------------------------------------------------------------------

// Standard error of the tool when it is no terminal, as under
// `vorlogctl ... 2>&1 | less`; stdout goes to /dev/null.
std::string StderrNotOnATerminal(const std::vector<std::string>& args) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    vorlog::testing::ChildOptions o;
    o.stdoutFd = null;
    std::vector<std::string> argv{VORLOGCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    const vorlog::testing::ChildResult r = vorlog::testing::RunChild(argv, o);
    close(null);
    return r.err;
}

// The line is drawn on a terminal's standard error while the inputs are
// read, wiped before the command's own lines, and never written into a pipe
// or over output that goes to the terminal.
TEST_F(DumpViewTest, ProgressLineOnlyOnATerminalAndNeverOverOutputThere) {
    const ScopedVar delay("VORLOGCTL_PROGRESS_DELAY_MS", "0");  // no need to take long for the line to show
    const std::string out = scratch_->path() + "/progress-out.txt";
    const struct {
        const char* command;
        std::vector<std::string> args;
        bool stdoutToFile;
        bool drawn;
    } cases[] = {
        {"dump", {"dump", dir_->path()}, true, true},
        {"export", {"export", "-o", out, dir_->path()}, false, true},
        {"stats", {"stats", dir_->path()}, true, true},
        {"stats", {"stats", dir_->path()}, false, true},  // its table comes after the reading
        {"dump", {"dump", "--no-pager", dir_->path()}, false, false},  // the events are on the terminal
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.command) + (c.stdoutToFile ? " > file" : " on the terminal");
        const TerminalRun t = RunOnTerminal({{"TERM", "xterm"}}, c.args, c.stdoutToFile ? out : std::string());
        ASSERT_EQ(t.exitCode, 0) << label << ": " << t.screen;
        const std::string line = std::string("\r") + c.command + ": ";
        const std::size_t at = t.screen.find(line);
        EXPECT_EQ(at != std::string::npos, c.drawn) << label << ": " << t.screen;
        if (at == std::string::npos) continue;
        EXPECT_NE(t.screen.find("% (", at), std::string::npos) << label << ": the share of the bytes: " << t.screen;
        const std::size_t wiped = t.screen.find("\r\x1b[K", at);
        EXPECT_NE(wiped, std::string::npos) << label << ": the line is wiped: " << t.screen;
        // What the command says on standard error comes after the wipe.
        const std::size_t own = t.screen.find("vorlogctl " + std::string(c.command) + ": ", at);
        if (own != std::string::npos) {
            EXPECT_GT(own, wiped) << label << ": " << t.screen;
        }
    }
    for (const auto& c : cases) {
        const std::string err = StderrNotOnATerminal(c.args);
        EXPECT_EQ(err.find('\r'), std::string::npos) << c.command << " off a terminal: " << err;
        EXPECT_EQ(err.find("% ("), std::string::npos) << c.command << " off a terminal: " << err;
    }
}

// ---- ps ----------------------------------------------------------------------------------------

TEST(Ps, ListsTheWriterOfEveryLockedTraceFileAndNothingOnceItStops) {
    TempDir dir, scratch;
    PropertiesBlock block(dir.path() + "/p-%d.etl", 4);
    TRACEHANDLE h = 0;
    ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
    ToolRun r = Vorlogctl(scratch.path(), "ps --json " + dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 1u) << r.out;
    EXPECT_EQ(list[0].at("pid"), static_cast<unsigned>(getpid()));
    EXPECT_EQ(list[0].at("file"), dir.path() + "/p-1.etl");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(list[0].at("executable"), self);
    EXPECT_GT(list[0].at("size").get<std::uint64_t>(), 0u);
    const std::uint64_t start = list[0].at("session_start_ns");
    EXPECT_EQ(list[0].at("session_start"), FormatUtc(start));
    r = Vorlogctl(scratch.path(), "list " + dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(getpid()) + " "), std::string::npos) << r.out;

    ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    r = Vorlogctl(scratch.path(), "ps " + dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "no process traces now\n");
}

// Files in a directory are outside input: a locked file that is no trace is
// reported, an unlocked one is no writer, and nothing blocks on a FIFO.
TEST(Ps, ALockedFileThatIsNoTraceIsReportedAndOthersAreSkipped) {
    TempDir dir, scratch;
    const std::string bad = dir.path() + "/bad-1.etl";
    std::ofstream(bad) << std::string(200, 'x');
    std::ofstream(dir.path() + "/idle-1.etl") << "not locked";
    ASSERT_EQ(mkfifo((dir.path() + "/fifo-1.etl").c_str(), 0600), 0);
    const int fd = open(bad.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    const ToolRun r = Vorlogctl(scratch.path(), "ps " + dir.path());
    close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(bad + ": locked by a writer but not a trace file header"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "no process traces now\n");
    const ToolRun missing = Vorlogctl(scratch.path(), "ps " + dir.path() + "/none");
    EXPECT_EQ(missing.exitCode, 0) << "nothing traced there yet: " << missing.err;
}

}  // namespace
}  // namespace vorlog::trace::testing
