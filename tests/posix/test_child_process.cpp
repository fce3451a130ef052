// The tests' own child processes (tests/support/child_process.h): streams
// kept apart, input, environment, directory, exit codes and signals, and a
// hung child killed with its process group at its deadline.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "io_test_util.h"

namespace vorlog::testing {
namespace {

using namespace std::chrono_literals;

struct RunCase {
    const char* label;
    std::vector<std::string> argv;
    ChildOptions options;
    std::string ending;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.label; }

ChildOptions Input(std::string text) {
    ChildOptions o;
    o.input = std::move(text);
    return o;
}

ChildOptions Env(std::vector<std::string> whole, std::vector<std::string> more) {
    ChildOptions o;
    o.environment = std::move(whole);
    o.env = std::move(more);
    return o;
}

const RunCase kRunCases[] = {
    {"streams_apart", {"/bin/sh", "-c", "echo out; echo err >&2; echo more", "x"}, {}, "exit 0", "out\nmore\n", "err\n"},
    {"exit_code", {"/bin/sh", "-c", "exit 3"}, {}, "exit 3", "", ""},
    {"signal", {"/bin/sh", "-c", "kill -KILL $$"}, {}, "signal 9", "", ""},
    {"arguments_kept_whole", {"/usr/bin/printf", "[%s]", "a b", "*", "$HOME", "'q'"}, {}, "exit 0",
     "[a b][*][$HOME]['q']", ""},
    {"no_input_is_dev_null", {"/bin/cat"}, {}, "exit 0", "", ""},
    {"input", {"/bin/cat"}, Input("line one\nline two"), "exit 0", "line one\nline two", ""},
    {"environment_replaced_and_added", {"/usr/bin/env"}, Env({"A=1", "B=2"}, {"C=3", "A=4"}), "exit 0",
     "A=4\nB=2\nC=3\n", ""},
    {"environment_unset", {"/usr/bin/env"}, Env({"A=1", "B=2"}, {"A"}), "exit 0", "B=2\n", ""},
};

class RunChildTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunChildTest, GivesTheEndingAndEachStream) {
    const RunCase& c = GetParam();
    const ChildResult r = RunChild(c.argv, c.options);
    EXPECT_EQ(r.Ending(), c.ending);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, RunChildTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.label); });

TEST(ChildProcess, RunsInTheDirectoryGiven) {
    TempDir dir;
    ChildOptions o;
    o.cwd = dir.path();
    const ChildResult r = RunChild({"/bin/pwd", "-P"}, o);
    EXPECT_EQ(r.Ending(), "exit 0");
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(r.out, std::string(real) + "\n");
}

// What the test process ignores or blocks, the child does not inherit.
TEST(ChildProcess, StartsWithDefaultSignalHandling) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    const ChildResult r = RunChild({"/bin/sh", "-c", "kill -PIPE $$; echo survived"});
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.Ending(), "signal " + std::to_string(SIGPIPE)) << r.out;
}

TEST(ChildProcess, AProgramThatCannotStartFailsTheTest) {
    ChildResult r;
    EXPECT_NONFATAL_FAILURE(r = RunChild({"/nonexistent/program", "x"}), "could not start /nonexistent/program x");
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exitCode, -1);
}

// The child and what it started are killed; the failure names it.
TEST(ChildProcess, AHungChildIsKilledWithItsGroupAndFailsTheTest) {
    ChildOptions o;
    o.timeout = 300ms;
    ChildResult r;
    EXPECT_NONFATAL_FAILURE(
        r = RunChild({"/bin/sh", "-c", "sleep 1000 & echo $!; echo started >&2; wait", "hung-child"}, o),
        "/bin/sh -c sleep 1000 & echo $!; echo started >&2; wait hung-child: still running after 300 ms, killed");
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.Ending(), "timed out");
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.err, "started\n");
    const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
    // Killed, so it ends: gone, or a zombie that init reaps. No deadline
    // here: a grandchild left running hangs this test, which ctest ends.
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, comm, state;
        if (!(stat >> pid >> comm >> state) || state == "Z") break;
        usleep(1000);
    }
}

TEST(ChildProcess, PipesForATestThatTalksToIt) {
    ChildOptions o;
    o.inputPipe = true;
    o.outputPipe = true;
    Child c({"/bin/cat"}, o);
    ASSERT_TRUE(c.started());
    ASSERT_EQ(write(c.in(), "ping\n", 5), 5);
    char buf[5];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = read(c.out(), buf + got, sizeof buf - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(buf, sizeof buf), "ping\n");
    EXPECT_TRUE(c.Running());
    c.CloseInput();
    EXPECT_EQ(c.Wait().Ending(), "exit 0");
}

TEST(ChildProcess, StopSendsTheSignal) {
    Child c({"/bin/sleep", "1000"});
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.Stop(SIGTERM).Ending(), "signal " + std::to_string(SIGTERM));
}

// Every standard stream on the terminal, which is the controlling terminal
// of the child's session; stdoutFd still takes stdout elsewhere.
TEST(ChildProcess, ATerminalOfItsOwn) {
    ChildOptions o;
    o.terminal = true;
    Child c({"/bin/sh", "-c", "test -t 0 && test -t 1 && test -t 2 && : </dev/tty && echo on-terminal; exit 4"}, o);
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.ReadTerminal(), "on-terminal\r\n");
    EXPECT_EQ(c.Wait().Ending(), "exit 4");

    TempDir dir;
    const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    o.stdoutFd = fd;
    Child redirected({"/bin/sh", "-c", "test -t 1 || echo to-file; test -t 2 && echo on-terminal >&2"}, o);
    close(fd);
    EXPECT_EQ(redirected.ReadTerminal(), "on-terminal\r\n");
    EXPECT_EQ(redirected.Wait().Ending(), "exit 0");
    std::ifstream in(dir / "out");
    std::string line;
    EXPECT_TRUE(std::getline(in, line) && line == "to-file") << line;
}

TEST(ChildProcess, AForkedFunctionGivesItsExitCodeAndOutput) {
    const ChildResult r = Child::Fork("writer", [] {
        const char out[] = "to stdout", err[] = "to stderr";
        if (write(1, out, sizeof out - 1) < 0 || write(2, err, sizeof err - 1) < 0) return 1;
        return 7;
    }).Wait();
    EXPECT_EQ(r.command, "writer");
    EXPECT_EQ(r.Ending(), "exit 7");
    EXPECT_EQ(r.out, "to stdout");
    EXPECT_EQ(r.err, "to stderr");
}

TEST(ChildProcess, WordsSplitsAtSpacesOnly) {
    EXPECT_EQ(Words("  dump -n 3  'a b' *.etl "), (std::vector<std::string>{"dump", "-n", "3", "'a", "b'", "*.etl"}));
    EXPECT_TRUE(Words("").empty());
}

}  // namespace
}  // namespace vorlog::testing
