// Debugger output of the POSIX back end: one datagram per line to the
// user's listener socket, nothing (and no waiting) without one, and the
// `vorlogctl dbgview` viewer that prints them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <thread>

#include "child_process.h"
#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/debug_output.h"

namespace vorlog {
namespace {

using testing::kMarkerDword;
using testing::Listener;
using testing::ScopedEnv;
using testing::TempDir;

class DebugOutputTest : public ::testing::Test {
protected:
    // The order of these members matters: socket_ is built from dir_ and env_ from socket_.
    // Destruction runs backwards, so the variable is restored before the directory goes. Children
    // started by a test inherit the variable too.
    TempDir dir_;
    std::string socket_ = dir_ / "dbwin.sock";
    ScopedEnv env_{"VORLOG_DBWIN_SOCKET", socket_};
};

TEST_F(DebugOutputTest, EachCallIsOneDatagramWithThePidAndTid) {
    Listener listener(socket_);
    ASSERT_TRUE(listener.bound());
    os::OutputDebugStringA("LINE 42|@HvnVorlogStart|Returned|HRESULT=0x00000000: The operation succeeded.\r\n");
    posix::DbwinHeader h{};
    std::string text;
    ASSERT_TRUE(listener.Receive(&h, &text));
    EXPECT_EQ(h.magic, posix::kDbwinMagic);
    EXPECT_EQ(h.pid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(h.tid, static_cast<DWORD>(gettid()));
    EXPECT_EQ(text, "LINE 42|@HvnVorlogStart|Returned|HRESULT=0x00000000: The operation succeeded.\r\n");

    // The temporary thread is joined before otherTid is read, so there is no race, and its
    // datagram stays queued in the socket after the thread has ended.
    DWORD otherTid = 0;
    std::thread([&] {
        otherTid = os::GetCurrentThreadId();
        os::OutputDebugStringA("from another thread");
    }).join();
    ASSERT_TRUE(listener.Receive(&h, &text));
    EXPECT_EQ(h.tid, otherTid);
    EXPECT_EQ(text, "from another thread");
}

TEST_F(DebugOutputTest, WithoutListenerNothingFailsAndTheCallersErrorsStay) {
    // Both error values are set to recognisable ones first, because a send that finds no socket
    // may fail inside and must not let that show to the caller.
    os::SetLastError(kMarkerDword);
    errno = EDOM;
    os::OutputDebugStringA("nobody listens");
    EXPECT_EQ(os::GetLastError(), kMarkerDword);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(DebugOutputTest, AListenerThatDoesNotReadNeverBlocksTheSender) {
    Listener listener(socket_);
    ASSERT_TRUE(listener.bound());
    // Far more than a socket queue holds; the sender drops what does not fit.
    for (int i = 0; i < 20000; ++i) os::OutputDebugStringA("a line that nobody reads");
    // One datagram is enough here: reaching this line shows that no send blocked for good, and the
    // receive shows that the queue kept lines from before it filled up.
    posix::DbwinHeader h{};
    std::string text;
    EXPECT_TRUE(listener.Receive(&h, &text));
}

TEST_F(DebugOutputTest, AReadingListenerGetsEveryLineOfABurst) {
    Listener listener(socket_);
    ASSERT_TRUE(listener.bound());
    // Far more lines than the receiver's queue holds, sent as fast as a stop
    // sends its lines; a viewer that reads must lose none of them.
    constexpr int kLines = 500;
    std::vector<std::string> received;
    // Only the reader touches received until the join. If a line is lost, Receive gives up after
    // its 10 s and the loop ends, so the test fails on the size instead of hanging.
    std::thread reader([&] {
        posix::DbwinHeader h{};
        std::string text;
        while (received.size() < kLines && listener.Receive(&h, &text)) received.push_back(text);
    });
    for (int i = 0; i < kLines; ++i) os::OutputDebugStringA(("line " + std::to_string(i)).c_str());
    reader.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(received[i], "line " + std::to_string(i));
}

TEST_F(DebugOutputTest, ALongLineIsCutNotSplit) {
    Listener listener(socket_);
    ASSERT_TRUE(listener.bound());
    const std::string longLine(posix::kDbwinMaxText + 100, 'x');
    os::OutputDebugStringA(longLine.c_str());
    posix::DbwinHeader h{};
    std::string text;
    ASSERT_TRUE(listener.Receive(&h, &text));
    // The limit applies to the text alone; the header comes on top of it.
    EXPECT_EQ(text.size(), posix::kDbwinMaxText);
}

TEST(DebugOutputPath, DefaultsToTheRuntimeThenThePrivateTemporaryDirectory) {
    // An override in the environment of the test run would hide both defaults, so it is unset for
    // the whole test.
    ScopedEnv noOverride("VORLOG_DBWIN_SOCKET", std::nullopt);
    {
        // Only the computed string is compared, so the directory need not exist. The inner scope
        // ends before the variable is unset for the second case.
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(posix::DbwinSocketPath(), "/run/user/1000/vorlog-dbwin.sock");
    }
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(posix::DbwinSocketPath(), "/var/tmp/vorlog-" + std::to_string(geteuid()) + "/dbwin.sock");
}

// Below the shared /tmp, a directory that another user could have prepared
// never receives a line: the lines go only once the directory is private.
TEST(DebugOutputPath, NothingIsSentIntoADirectoryThatIsNotPrivate) {
    TempDir base;
    ScopedEnv noOverride("VORLOG_DBWIN_SOCKET", std::nullopt);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", base.path());
    const std::string dir = base / ("vorlog-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The listener is bound before both sends, so the mode of the directory is the only thing that
    // differs between them.
    Listener listener(dir + "/dbwin.sock");
    ASSERT_TRUE(listener.bound());
    os::OutputDebugStringA("must not arrive");
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    os::OutputDebugStringA("arrives");
    posix::DbwinHeader h{};
    std::string text;
    ASSERT_TRUE(listener.Receive(&h, &text));
    // Datagrams keep their order, so finding the second text first proves that the first was never
    // sent, without waiting for a timeout.
    EXPECT_EQ(text, "arrives");
}

// ---- vorlogctl dbgview -----------------------------------------------------------

using vorlog::testing::Child;

// vorlogctl with its stdout and stderr on pipes the test reads as it runs.
Child Spawn(const std::vector<std::string>& args) {
    vorlog::testing::ChildOptions o;
    o.outputPipe = true;
    o.errorPipe = true;
    return Child(args, o);
}

// Returns whatever has arrived, also on timeout, error or end of file, so callers must check the
// text. It may contain more than the marker, and the 10 s apply to each wait, not to the total.
std::string ReadUntil(int fd, const std::string& marker) {
    std::string got;
    char buf[512];
    while (got.find(marker) == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int WaitExit(Child& c) { return c.Wait().exitCode; }

const std::string kVorlogctl = std::string(VORLOG_BINARY_DIR) + "/vorlogctl";

// The clock the viewer stamps lines with. Not time(): glibc reads a coarse
// clock for it, which may still show the last second a few ms into the next.
std::string UtcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::time_t t = now.tv_sec;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ " exactly.
bool IsUtcStamp(const std::string& s) {
    // A 'd' stands for any digit and every other character for itself, 25 characters in all
    // including the final space.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
}

// Each line begins with its time of arrival in UTC; strips it off after
// checking that it lies between `before` and `after` (to the second).
std::string WithoutTimes(const std::string& out, const std::string& before, const std::string& after) {
    std::string rest;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        EXPECT_TRUE(IsUtcStamp(line.substr(0, 25))) << line;
        const std::string time = line.substr(0, 19);
        // Fixed-width fields from year to second make string order the same as time order. Both
        // bounds are inclusive, so a line that arrives within the same second passes.
        EXPECT_LE(before, time) << line;
        EXPECT_LE(time, after) << line;
        // substr throws when its start lies beyond the end, so a line shorter than a stamp adds an
        // empty line instead.
        rest += line.size() > 25 ? line.substr(25) : std::string();
        rest += '\n';
    }
    return rest;
}

TEST_F(DebugOutputTest, DbgviewPrintsTimePidTidAndEachLine) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    Child c = Spawn({kVorlogctl, "dbgview", "--socket", socket_, "--count", "2", "--timeout", "30"});
    ASSERT_TRUE(c.started()) << c.command();
    ASSERT_NE(ReadUntil(c.err(), "listening on").find("listening on " + socket_), std::string::npos);
    const std::string before = UtcNow();
    os::OutputDebugStringA("LINE 7|@TrimLogFiles|No completed files found");
    os::OutputDebugStringA("first\r\nsecond\r\n");
    const std::string out = ReadUntil(c.out(), "second\n");
    const std::string after = UtcNow();
    const std::string prefix = std::to_string(getpid()) + " " + std::to_string(gettid()) + " ";
    EXPECT_EQ(WithoutTimes(out, before, after), prefix + "LINE 7|@TrimLogFiles|No completed files found\n" + prefix +
                                                    "first\n" + prefix + "second\n");
    EXPECT_EQ(WaitExit(c), 0);
    EXPECT_NE(access(socket_.c_str(), F_OK), 0) << "the socket is removed on exit";
}

TEST_F(DebugOutputTest, DbgviewTimesOutAndRefusesASecondViewer) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    Child first = Spawn({kVorlogctl, "dbgview", "--socket", socket_, "--count", "1", "--timeout", "30"});
    ASSERT_NE(ReadUntil(first.err(), "listening on").find("listening on"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Child second = Spawn({kVorlogctl, "dbgview", "--socket", socket_, "--timeout", "0"});
    EXPECT_NE(ReadUntil(second.err(), "\n").find("another viewer"), std::string::npos);
    EXPECT_EQ(WaitExit(second), 1);

    os::OutputDebugStringA("done");
    EXPECT_EQ(WaitExit(first), 0);

    Child late = Spawn({kVorlogctl, "dbgview", "--socket", socket_, "--count", "1", "--timeout", "0.2"});
    EXPECT_EQ(WaitExit(late), 1) << "the count was not reached before the timeout";
}

TEST_F(DebugOutputTest, DbgviewPidFilterShowsOnlyThatProcess) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    // A second sender: a child that sends one line once told to.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Child sender = Child::Fork("the second sender", [&] {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) == 1) os::OutputDebugStringA("from the child");
        return 0;
    });
    close(go[0]);
    ASSERT_TRUE(sender.started());
    Child c = Spawn({kVorlogctl, "dbgview", "--socket", socket_, "--pid", std::to_string(sender.pid()), "--count", "1",
                     "--timeout", "30", "--no-time"});
    ASSERT_NE(ReadUntil(c.err(), "listening on").find("listening on"), std::string::npos);
    os::OutputDebugStringA("from the parent");  // first, and filtered out
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    const std::string out = ReadUntil(c.out(), "child\n");
    EXPECT_EQ(out, std::to_string(sender.pid()) + " " + std::to_string(sender.pid()) + " from the child\n");
    EXPECT_EQ(WaitExit(c), 0);
    EXPECT_EQ(WaitExit(sender), 0);
}

}  // namespace
}  // namespace vorlog
