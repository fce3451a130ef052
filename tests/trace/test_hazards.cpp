// What hosts do beside a running tracer, in real host processes: stop and
// start it while other threads write, write from a signal handler that
// interrupted a write, install a SIGBUS handler of their own after the
// start, lower the file-size limit during a session. The host never dies of
// it, never hangs (its alarm ends a hang, and the test says so), and every
// event is in the trace or counted lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

// The hazard host as a real process; its lines read one at a time.
class Hazard {
public:
    explicit Hazard(const std::vector<std::string>& args, const char* host = VORLOG_TRACE_HAZARD_HOST) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> all = {host};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(host, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
    }
    ~Hazard() {
        if (toHost_ >= 0) close(toHost_);
        if (fromHost_ >= 0) close(fromHost_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Hazard(const Hazard&) = delete;
    Hazard& operator=(const Hazard&) = delete;

    // The next line ("" at the host's end: its alarm bounds the wait).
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
    // How the host ended.
    std::string Ended() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return "not reaped";
        reaped_ = true;
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        const int sig = WTERMSIG(status);
        return "signal " + std::to_string(sig) + (sig == SIGALRM ? " (hung)" : "");
    }

private:
    pid_t pid_ = -1;
    int toHost_ = -1;
    int fromHost_ = -1;
    bool reaped_ = false;
};

// The payload every event of the host carries: its writer, its number on
// that writer, and a check of both.
struct Payload {
    std::uint32_t thread;
    std::uint32_t number;
    std::uint64_t check;
};

bool Intact(const DecodedEvent& e, Payload* p) {
    if (e.payload.size() != sizeof *p) return false;
    std::memcpy(p, e.payload.data(), sizeof *p);
    return p->check == (0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(p->thread) << 32) ^ p->number);
}

// What a group of trace files holds, checked as a reader relies on it:
// each file decodes clean, each event's payload is whole, and per thread the
// events come in order, each sequence number once, and together with the
// lost-events records they leave no sequence number unaccounted for.
struct Holdings {
    std::uint64_t events = 0;
    std::uint64_t lost = 0;  // as the lost-events records state it
    std::map<std::uint16_t, std::uint64_t> byId;
    std::vector<std::string> faults;
};

Holdings Hold(const std::vector<std::string>& files) {
    Holdings h;
    struct Thread {
        std::set<std::uint64_t> seen;
        std::uint64_t last = 0;
        bool any = false;
        std::uint64_t end = 0;  // one past the highest sequence accounted for
    };
    std::map<std::uint32_t, Thread> threads;
    for (const std::string& path : files) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (!ReadTraceFile(path, &bytes, &error)) {
            h.faults.push_back(path + ": " + error);
            continue;
        }
        const TraceDecodeResult r = DecodeTrace(
            bytes.data(), bytes.size(),
            [&](const TraceEvent& e) {
                DecodedEvent d{e.threadId, e.sequence, e.id, e.level, e.keyword, {}, {e.payload, e.payload + e.payloadSize}};
                Payload p{};
                if (!Intact(d, &p)) h.faults.push_back(path + ": an event's payload is damaged");
                Thread& t = threads[e.threadId];
                if (t.any && e.sequence <= t.last) {
                    h.faults.push_back(path + ": thread " + std::to_string(e.threadId) + " event " +
                                       std::to_string(e.sequence) + " after " + std::to_string(t.last));
                }
                if (!t.seen.insert(e.sequence).second) h.faults.push_back(path + ": an event twice");
                t.any = true;
                t.last = e.sequence;
                t.end = std::max(t.end, e.sequence + 1);
                ++h.events;
                ++h.byId[e.id];
            },
            [&](const TraceLost& l) {
                Thread& t = threads[l.threadId];
                for (std::uint64_t s = l.firstSequence; s < l.firstSequence + l.count; ++s) {
                    if (!t.seen.insert(s).second) {
                        h.faults.push_back(path + ": an event both recorded and counted lost");
                        break;
                    }
                }
                t.end = std::max(t.end, l.firstSequence + l.count);
                h.lost += l.count;
            });
        if (!r.clean()) h.faults.push_back(path + ": " + (r.problems.empty() ? "no header" : r.problems[0].message));
    }
    for (const auto& [tid, t] : threads) {
        if (t.seen.size() != t.end) {
            h.faults.push_back("thread " + std::to_string(tid) + ": " + std::to_string(t.end - t.seen.size()) +
                               " events neither recorded nor counted lost");
        }
    }
    return h;
}

std::string Faults(const Holdings& h) {
    std::string s;
    for (std::size_t i = 0; i < h.faults.size() && i < 10; ++i) s += "\n  " + h.faults[i];
    if (h.faults.size() > 10) s += "\n  ... " + std::to_string(h.faults.size() - 10) + " more";
    return s;
}

std::vector<std::string> FilesStarting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> files;
    for (const std::string& f : TraceFiles(dir)) {
        if (f.compare(dir.size() + 1, prefix.size(), prefix) == 0) files.push_back(f);
    }
    return files;
}

// ---- Stop and start beside writing threads ---------------------------------------

struct RestartCase {
    const char* name;
    int bufferKb;
};

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

// 8 threads write without pause while the main thread stops and starts the
// session 40 times: each writer that waited for a lock, or grew the ring,
// across a stop acts on its own session only.
TEST_P(RestartTest, WritersBesideStopsAndStartsLeaveEachSessionsTraceWhole) {
    constexpr int kRounds = 40;
    TempDir dir;
    Hazard host({"restart", dir.path(), std::to_string(GetParam().bufferKb), std::to_string(kRounds)});
    std::vector<std::uint64_t> reported;
    for (int round = 0; round < kRounds; ++round) {
        const std::string line = host.ReadLine();
        int r = -1;
        unsigned long lost = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "session %d lost %lu", &r, &lost), 2) << line << ": " << host.Ended();
        ASSERT_EQ(r, round);
        reported.push_back(lost);
    }
    EXPECT_EQ(host.ReadLine(), "done");
    ASSERT_EQ(host.Ended(), "exit 0");
    std::uint64_t events = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::string> files = FilesStarting(dir.path(), "s" + std::to_string(round) + "-");
        ASSERT_FALSE(files.empty()) << "session " << round;
        const Holdings h = Hold(files);
        EXPECT_TRUE(h.faults.empty()) << "session " << round << ":" << Faults(h);
        EXPECT_LE(h.lost, reported[round]) << "session " << round << ": the trace counts no loss the session did not";
        events += h.events;
    }
    EXPECT_GT(events, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartTest,
                         ::testing::Values(RestartCase{"DefaultBlocks", 0}, RestartCase{"FourKilobyteBlocks", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A write from a signal handler ------------------------------------------------

// The handler's write interrupts the thread's own writes, some of them inside
// the pool's lock: it is refused and counted, never waited for.
TEST(SignalHandlerTest, AWriteThatInterruptsAWriteIsRefusedAndCountedNeverWaitedFor) {
    constexpr int kSignals = 3000;
    TempDir dir;
    Hazard host({"signal", dir.path(), std::to_string(kSignals)});
    const std::string line = host.ReadLine();
    unsigned long writes = 0, accepted = 0, refused = 0, other = 0, lost = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "writes %lu accepted %lu refused %lu other %lu lost %lu", &writes, &accepted,
                          &refused, &other, &lost),
              5)
        << line << ": " << host.Ended();
    ASSERT_EQ(host.Ended(), "exit 0");
    EXPECT_EQ(accepted + refused, static_cast<unsigned long>(kSignals));
    EXPECT_EQ(other, 0u);
#if !defined(VORLOG_TEST_TSAN)
    // The sanitizer runs handlers at its own points, not inside a write.
    EXPECT_GT(refused, 0u) << "some signals came inside a write";
#endif
    EXPECT_EQ(lost, refused) << "the session counts each refused write";
    const Holdings h = Hold(TraceFiles(dir.path()));
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.byId.count(1) != 0 ? h.byId.at(1) : 0, writes);
    EXPECT_EQ(h.byId.count(2) != 0 ? h.byId.at(2) : 0, accepted);
    EXPECT_EQ(h.lost, refused) << "and the trace says so";
}

// ---- A handler's write wherever a handler may find its thread --------------------
//
// The signal host counts every allocation made while its handler runs: a
// handler that allocates deadlocks a host whose thread it interrupted inside
// malloc, whatever the odds in one run.

TEST(SignalHandlerTest, AThreadsFirstWriteInAHandlerAllocatesNothing) {
    TempDir dir;
    Hazard host({"first", dir.path()}, VORLOG_TRACE_SIGNAL_HOST);
    const std::string line = host.ReadLine();
    unsigned long result = 0, allocations = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "result %lu allocations %lu", &result, &allocations), 2)
        << line << ": " << host.Ended();
    ASSERT_EQ(host.Ended(), "exit 0");
    EXPECT_EQ(allocations, 0u) << "the handler allocated to make the thread's state";
    EXPECT_EQ(result, 0u) << "a thread's first write is recorded";
    const Holdings h = Hold(TraceFiles(dir.path()));
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.byId.count(2) != 0 ? h.byId.at(2) : 0, 1u);
}

TEST(SignalHandlerTest, AHandlersWritesThatRollTheFilesAllocateNothing) {
    TempDir dir;
    Hazard host({"roll", dir.path()}, VORLOG_TRACE_SIGNAL_HOST);
    const std::string line = host.ReadLine();
    unsigned long accepted = 0, of = 0, allocations = 0, before = 0, after = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "accepted %lu of %lu allocations %lu files-before %lu files-after %lu", &accepted,
                          &of, &allocations, &before, &after),
              5)
        << line << ": " << host.Ended();
    ASSERT_EQ(host.Ended(), "exit 0");
    EXPECT_GT(after, before + 1) << "the handler's writes rolled the files";
    EXPECT_EQ(allocations, 0u) << "the handler allocated while its lane rolled";
    EXPECT_EQ(accepted, of);
    const Holdings h = Hold(TraceFiles(dir.path()));
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.byId.count(3) != 0 ? h.byId.at(3) : 0, accepted);
    EXPECT_EQ(h.byId.count(1) != 0 ? h.byId.at(1) : 0, 10u);
}

// The handler comes while its thread is inside another call that takes the
// engine's locks or revokes the thread's own block. Its write would wait on
// its own thread: it is refused and counted instead, and the thread's own
// events are all in the trace.
struct InsideCase {
    const char* call;
    const char* name;
};

const InsideCase kInside[] = {
    {"flush", "TheThreadsOwnFlush"},
    {"end", "TheThreadsEnd"},
};

class SignalInsideCallTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(SignalInsideCallTest, IsRefusedAndCountedNeverWaitedFor) {
    TempDir dir;
    Hazard host({"inside", dir.path(), GetParam().call}, VORLOG_TRACE_SIGNAL_HOST);
    const std::string line = host.ReadLine();
    unsigned long result = 0, lost = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "result %lu lost %lu", &result, &lost), 2) << line << ": " << host.Ended();
    ASSERT_EQ(host.Ended(), "exit 0");
    EXPECT_EQ(result, static_cast<unsigned long>(VORLOG_ERROR_BUSY));
    EXPECT_EQ(lost, 1u) << "the session counts the refused write";
    const Holdings h = Hold(TraceFiles(dir.path()));
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.byId.count(1) != 0 ? h.byId.at(1) : 0, 10u) << "the thread's own events";
    EXPECT_EQ(h.byId.count(2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalInsideCallTest, ::testing::ValuesIn(kInside),
                         [](const ::testing::TestParamInfo<InsideCase>& i) { return std::string(i.param.name); });

// A signal sent to the process while every thread of the host blocks it
// waits for one of them: the engine's helper never runs the host's handler
// in the middle of the engine's own work.
TEST(SignalHandlerTest, AProcessWideSignalNeverRunsOnTheEnginesThread) {
    TempDir dir;
    Hazard host({"helper", dir.path()}, VORLOG_TRACE_SIGNAL_HOST);
    const std::string line = host.ReadLine();
    ASSERT_EQ(host.Ended(), "exit 0") << line;
    EXPECT_EQ(line, "on host");
}

// ---- The host's own SIGBUS handler, installed after the start ---------------------

struct SigbusCase {
    const char* kind;
    const char* name;
    const char* ending;  // after "stopped"
};

const SigbusCase kSigbus[] = {
    {"siginfo-alone", "SiginfoWithoutChaining", "exit 0"},
    {"plain-alone", "PlainWithoutChaining", "exit 0"},
    {"siginfo-chain", "SiginfoChaining", "exit 0"},
    {"plain-chain", "PlainChaining", "exit 0"},
    // A fault neither the host's handler nor ours takes: the host's chains
    // back to ours, and the process ends as it would have without either.
    {"siginfo-chain-stray", "AFaultNobodyTakes", "signal 7"},
};

class HostSigbusTest : public ::testing::TestWithParam<SigbusCase> {};

// The staging file cut after the host installed its handler: the guard is
// back in place, the host lives on and counts what was lost, and the host's
// handler still gets the faults of its own.
TEST_P(HostSigbusTest, TheGuardOutlivesTheHostsHandlerAndChainsToIt) {
    TempDir dir;
    Hazard host({"sigbus", dir.path(), GetParam().kind});
    ASSERT_EQ(host.ReadLine(), "ready") << host.Ended();
    std::string stage;
    for (const std::string& name : ListDir(dir.path())) {
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".vlstage") == 0) stage = dir.path() + "/" + name;
    }
    ASSERT_FALSE(stage.empty());
    ASSERT_EQ(truncate(stage.c_str(), 0), 0);
    host.Go();
    const std::string lostLine = host.ReadLine();
    unsigned long lost = 0, buffers = 0;
    ASSERT_EQ(std::sscanf(lostLine.c_str(), "lost %lu %lu", &lost, &buffers), 2) << lostLine << ": " << host.Ended();
    EXPECT_EQ(host.ReadLine(), "stopped");
    const bool stray = std::string(GetParam().ending) != "exit 0";
    if (!stray) {
        EXPECT_EQ(host.ReadLine(), "host handler") << "the host's own fault reaches its handler";
    }
    EXPECT_EQ(host.Ended(), GetParam().ending);

    const Holdings h = Hold(TraceFiles(dir.path()));
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.events + lost, 12000u) << "every event is decoded or counted lost";
    EXPECT_EQ(h.lost, lost) << "the trace says how many are missing";
    EXPECT_GE(h.events, 3000u) << "tracing goes on after the cut";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostSigbusTest, ::testing::ValuesIn(kSigbus),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A file-size limit lowered during the session --------------------------------

struct LoweredCase {
    const char* name;
    std::uint64_t limit;
    bool lossless;  // new files can hold the session's blocks
};

class LoweredLimitTest : public ::testing::TestWithParam<LoweredCase> {};

// No write or resize passes the limit as it is now: the host is never sent
// SIGXFSZ, the files made after the change keep within it, and what could
// not be written is counted.
TEST_P(LoweredLimitTest, NeverRaisesTheSignalAndCountsWhatDidNotFit) {
    const LoweredCase& c = GetParam();
    TempDir dir;
    Hazard host({"fsize", dir.path(), std::to_string(c.limit)});
    int before = 0;
    const std::string lowered = host.ReadLine();
    ASSERT_EQ(std::sscanf(lowered.c_str(), "lowered %d", &before), 1) << lowered << ": " << host.Ended();
    const std::string lostLine = host.ReadLine();
    unsigned long lost = 0, buffers = 0;
    ASSERT_EQ(std::sscanf(lostLine.c_str(), "lost %lu %lu", &lost, &buffers), 2) << lostLine << ": " << host.Ended();
    EXPECT_EQ(host.ReadLine(), "stopped");
    ASSERT_EQ(host.Ended(), "exit 0");

    const std::vector<std::string> files = TraceFiles(dir.path());
    for (std::size_t i = static_cast<std::size_t>(before); i < files.size(); ++i) {
        EXPECT_LE(std::filesystem::file_size(files[i]), c.limit) << files[i];
    }
    const Holdings h = Hold(files);
    EXPECT_TRUE(h.faults.empty()) << Faults(h);
    EXPECT_EQ(h.events + lost, 46000u) << "every event is decoded or counted lost";
    EXPECT_LE(h.lost, lost);
    EXPECT_GE(h.events, 6000u) << "what was flushed before the change stays";
    if (c.lossless) {
        EXPECT_EQ(lost, 0u);
        EXPECT_GT(files.size(), static_cast<std::size_t>(before) + 1) << "smaller files after the change";
    } else {
        EXPECT_GT(lost, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoweredLimitTest,
                         ::testing::Values(LoweredCase{"Zero", 0, false}, LoweredCase{"BelowOneBlock", 16 * 1024, false},
                                           LoweredCase{"ThreeBlocks", 3 * 64 * 1024 + 4096, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlog::trace::testing
