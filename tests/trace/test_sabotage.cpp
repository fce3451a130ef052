// What other processes and the process's limits do to a tracing host: its
// files cut, removed, replaced or made read-only while it writes, its trace
// directory removed, a file-size limit below the file size, a trace file
// that cannot be locked. The host lives on, and what was lost is counted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "trace_support.h"
#include "vorlog/platform/posix/trace/trace_output.h"

namespace vorlog::trace::testing {
namespace {

namespace fs = std::filesystem;

// The sabotage host as a real process, optionally under a file-size limit.
class HostProcess {
public:
    HostProcess(const std::string& dir, std::uint32_t before, std::uint32_t after, rlim_t fileLimit = RLIM_INFINITY,
                const std::string& extraEnv = "") {
        const std::string b = std::to_string(before), a = std::to_string(after);
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
#if defined(VORLOG_TEST_TSAN)
            // The sanitizer's runtime writes a file of its own into TMPDIR
            // before main, under the limit; without a TMPDIR it can use, it does not.
            if (std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
#endif
            vars.emplace_back(*e);
        }
#if defined(VORLOG_TEST_TSAN)
        vars.emplace_back("TMPDIR=/nonexistent");
#endif
        if (!extraEnv.empty()) vars.push_back(extraEnv);
        vorlog::testing::ChildOptions o;
        o.environment = vars;
        o.inputPipe = true;
        o.outputPipe = true;
        o.timeout = std::chrono::seconds(120);
        // Made before the fork: the child only calls what is safe after one.
        argv_ = {VORLOG_TRACE_SABOTAGE_HOST, dir, b, a};
        for (std::string& arg : argv_) args_.push_back(arg.data());
        args_.push_back(nullptr);
        child_.emplace(vorlog::testing::Child::Fork(
            argv_[0],
            [this, fileLimit] {
                if (fileLimit != RLIM_INFINITY) {
                    const struct rlimit rl {fileLimit, fileLimit};
                    setrlimit(RLIMIT_FSIZE, &rl);
                }
                execv(VORLOG_TRACE_SABOTAGE_HOST, args_.data());
                return 127;
            },
            o));
        toHost_ = child_->in();
        fromHost_ = child_->out();
    }
    // The next line the host prints ("" at its end).
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (read(fromHost_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    void Go() { ASSERT_EQ(write(toHost_, "go\n", 3), 3); }
    // Its ending; one that does not end in time fails the test.
    vorlog::testing::ChildResult Wait() { return child_->Wait(); }

private:
    std::vector<std::string> argv_;
    std::vector<char*> args_;
    std::optional<vorlog::testing::Child> child_;  // killed and reaped if still running
    int toHost_ = -1;
    int fromHost_ = -1;
};


// vorlogctl dbgview on a socket of the test's own, its lines in a file.
class Viewer {
public:
    explicit Viewer(const std::string& dir) : socket_(dir + "/dbwin.sock"), out_(dir + "/viewer.txt") {
        const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        vorlog::testing::ChildOptions o;
        o.stdoutFd = fd;
        o.errorPipe = true;
        o.timeout = std::chrono::seconds(150);
        child_.emplace(std::vector<std::string>{VORLOGCTL, "dbgview", "--socket", socket_, "--no-time", "--timeout", "120"},
                       o);
        close(fd);
        std::string said;
        char c = 0;
        while (said.find("listening on") == std::string::npos && read(child_->err(), &c, 1) == 1) said.push_back(c);
    }
    ~Viewer() { child_->Stop(SIGTERM); }
    std::string env() const { return "VORLOG_DBWIN_SOCKET=" + socket_; }
    // Every line up to the host's last one (waits for it at most 20 s).
    std::vector<std::string> LinesUntil(const std::string& last) const {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(out_);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                if (line.find(last) != std::string::npos) return lines;
                lines.push_back(line);
            }
            usleep(10000);
        }
        return {"(the host's last line never came)"};
    }

private:
    std::string socket_;
    std::string out_;
    std::optional<vorlog::testing::Child> child_;
};


std::string Only(const std::string& dir, const std::string& suffix) {
    for (const std::string& name : ListDir(dir)) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return dir + "/" + name;
        }
    }
    return "";
}

struct Sabotage {
    const char* name;
    std::function<void(const std::string& activeFile, const std::string& stageFile)> act;
    bool losesFlushed;  // the events already in the active file are gone from the directory
    // Whether a block open when the staging file was cut may be counted lost.
    bool cutsStaging;
};

const Sabotage kSabotages[] = {
    {"CutTheActiveFile", [](const std::string& f, const std::string&) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, true, false},
    {"CutTheStagingFile", [](const std::string&, const std::string& s) { ASSERT_EQ(truncate(s.c_str(), 0), 0); }, false,
     true},
    {"CutBoth",
     [](const std::string& f, const std::string& s) {
         ASSERT_EQ(truncate(s.c_str(), 0), 0);
         ASSERT_EQ(truncate(f.c_str(), 100), 0);
     },
     true, true},
    {"RemoveTheActiveFile", [](const std::string& f, const std::string&) { ASSERT_EQ(unlink(f.c_str()), 0); }, true,
     false},
    {"ReplaceTheActiveFile",
     [](const std::string& f, const std::string&) {
         const std::string other = f + ".other";
         std::ofstream(other) << "not a trace";
         ASSERT_EQ(rename(other.c_str(), f.c_str()), 0);
     },
     true, false},
    {"MakeBothReadOnly",
     [](const std::string& f, const std::string& s) {
         ASSERT_EQ(chmod(f.c_str(), 0400), 0);
         ASSERT_EQ(chmod(s.c_str(), 0400), 0);
     },
     false, false},
};

// The events of one session's files, each (thread, sequence) once: a total
// alone would let an event read twice hide one that went uncounted.
struct SeenOnce {
    std::set<std::pair<std::uint32_t, std::uint64_t>> events;
    std::uint64_t repeats = 0;
    void Add(const DecodedFile& f) {
        for (const DecodedEvent& e : f.events) repeats += events.insert({e.threadId, e.sequence}).second ? 0 : 1;
    }
};

class SabotageTest : public ::testing::TestWithParam<Sabotage> {};

// The host writes 2 x 3000 events, flushes, and 2 x 3000 more after the
// sabotage: it ends normally, and every event is in the trace or counted lost.
TEST_P(SabotageTest, TheHostLivesOnAndCountsWhatWasLost) {
    TempDir dir, viewerDir;
    Viewer viewer(viewerDir.path());
    HostProcess host(dir.path(), 3000, 3000, RLIM_INFINITY, viewer.env());
    ASSERT_EQ(host.ReadLine(), "ready");
    const std::string active = Only(dir.path(), ".etl");
    const std::string stage = Only(dir.path(), ".vlstage");
    ASSERT_FALSE(active.empty());
    ASSERT_FALSE(stage.empty()) << "the staging file beside the trace files";
    GetParam().act(active, stage);
    host.Go();
    const std::string lostLine = host.ReadLine();
    EXPECT_EQ(host.ReadLine(), "stopped");
    const vorlog::testing::ChildResult ended = host.Wait();
    ASSERT_EQ(ended.Ending(), "exit 0") << ended.err;

    unsigned long lost = 0, buffers = 0;
    ASSERT_EQ(std::sscanf(lostLine.c_str(), "lost %lu %lu", &lost, &buffers), 2) << lostLine;
    std::uint64_t decoded = 0, lostInTrace = 0;
    SeenOnce seen;
    for (const std::string& path : TraceFiles(dir.path())) {
        DecodedFile f = DecodeFile(path);
        if (!f.result.headerOk) continue;  // the planted replacement
        decoded += f.events.size();
        seen.Add(f);
        lostInTrace += f.result.eventsLost;
    }
    EXPECT_EQ(seen.repeats, 0u) << "an event read twice";
    EXPECT_EQ(decoded + lost, 12000u) << "every event is decoded or counted lost";
    EXPECT_EQ(lostInTrace, lost) << "the trace says how many are missing";
    if (GetParam().losesFlushed) {
        EXPECT_GT(lost, 0u);
    }
    // The loss is said once on the debugger output, whatever was lost.
    std::size_t said = 0;
    for (const std::string& line : viewer.LinesUntil("sabotage host done")) said += line.find("|@PrivateTrace|") != std::string::npos;
    EXPECT_EQ(said, lost != 0 ? 1u : 0u);
    if (GetParam().cutsStaging) {
        EXPECT_GE(decoded, 3000u) << "tracing goes on after the staging file was cut";
    } else {
        EXPECT_GE(decoded, 6000u) << "the events written after the sabotage reach a new file";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SabotageTest, ::testing::ValuesIn(kSabotages),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    rlim_t limit;
    bool starts;
};

const LimitCase kLimits[] = {
    {"Zero", 0, false},
    {"OneKilobyte", 1024, false},
    {"SixtyFourKilobytes", 64 * 1024, true},
    {"HalfAMegabyte", 512 * 1024, true},
};

class FileSizeLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Under a file-size limit below a file's size the host is never sent
// SIGXFSZ: the start fails with a status, or the files fit the limit.
TEST_P(FileSizeLimitTest, NeverRaisesTheSignalAndKeepsEveryFileWithinTheLimit) {
    TempDir dir;
    const LimitCase& c = GetParam();
    HostProcess host(dir.path(), 20000, 1000, c.limit);
    const std::string first = host.ReadLine();
    if (!c.starts) {
        EXPECT_EQ(first, "start " + std::to_string(ERROR_FILE_TOO_LARGE));
        const vorlog::testing::ChildResult ended = host.Wait();
        EXPECT_EQ(ended.Ending(), "exit 3") << ended.err;
        return;
    }
    ASSERT_EQ(first, "ready");
    host.Go();
    const std::string lostLine = host.ReadLine();
    EXPECT_EQ(host.ReadLine(), "stopped");
    const vorlog::testing::ChildResult ended = host.Wait();
    ASSERT_EQ(ended.Ending(), "exit 0") << ended.err;
    EXPECT_EQ(lostLine, "lost 0 0");
    std::uint64_t decoded = 0;
    SeenOnce seen;
    const std::vector<std::string> files = TraceFiles(dir.path());
    EXPECT_GT(files.size(), 1u) << "smaller files, more of them";
    for (const std::string& path : files) {
        DecodedFile f = DecodeFile(path);
        EXPECT_LE(f.size, c.limit) << path;
        EXPECT_TRUE(f.result.clean()) << path;
        decoded += f.events.size();
        seen.Add(f);
    }
    EXPECT_EQ(seen.repeats, 0u) << "an event read twice";
    EXPECT_EQ(decoded, 42000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimitTest, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

class InProcessTest : public SessionTest<0xB7> {
protected:
    void TearDown() override {
        SessionTest::TearDown();
        SetTraceFileLockForTest(nullptr);
    }
    void Write(std::uint32_t from, std::uint32_t n) {
        for (std::uint32_t i = from; i < from + n; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    }
};

int RefuseLock(int) {
    errno = ENOLCK;
    return -1;
}

// A file nobody holds counts as completed, and retention may delete it:
// a trace file that cannot be locked is never written.
TEST_F(InProcessTest, AFileThatCannotBeLockedIsNeverUsed) {
    SetTraceFileLockForTest(&RefuseLock);
    EXPECT_NE(Start(dir_.path()), ERROR_SUCCESS);
    EXPECT_TRUE(TraceFiles(dir_.path()).empty()) << "no unlocked file left behind";

    // Refused later, at a roll: the blocks are counted lost, nothing unlocked is written.
    SetTraceFileLockForTest(nullptr);
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    Write(0, 100);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    SetTraceFileLockForTest(&RefuseLock);
    Write(100, 60000);  // past the first file
    EXPECT_NE(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS) << "the failure is reported";
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    EXPECT_GT(block_->get()->EventsLost, 0u);
    EXPECT_GT(block_->get()->LogBuffersLost, 0u);
    SetTraceFileLockForTest(nullptr);
    Stop();
    EXPECT_EQ(TraceFiles(dir_.path()).size(), 2u) << "the first file, and one made once locking works again";
}

// The trace directory removed while the session runs is made again at the
// next file; the events of the removed file are counted lost.
TEST_F(InProcessTest, ARemovedTraceDirectoryIsMadeAgain) {
    const std::string dir = dir_.path() + "/a/b";
    fs::create_directories(dir);
    ASSERT_EQ(Start(dir), ERROR_SUCCESS);
    Write(0, 1000);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    fs::remove_all(dir_.path() + "/a");
    Write(1000, 1000);
    EXPECT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    Write(2000, 1000);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    const std::uint64_t lost = block_->get()->EventsLost;
    Stop();
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    std::uint64_t decoded = 0, lostInTrace = 0;
    SeenOnce seen;
    for (const std::string& path : TraceFiles(dir)) {
        DecodedFile f = DecodeFile(path);
        EXPECT_TRUE(f.result.clean()) << path;
        decoded += f.events.size();
        seen.Add(f);
        lostInTrace += f.result.eventsLost;
    }
    EXPECT_EQ(seen.repeats, 0u) << "an event read twice";
    EXPECT_GE(lost, 1000u) << "the events of the removed file";
    EXPECT_EQ(decoded + lost, 3000u);
    EXPECT_EQ(lostInTrace, lost);
}

}  // namespace
}  // namespace vorlog::trace::testing
