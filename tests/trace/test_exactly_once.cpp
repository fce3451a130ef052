// Every accepted event is read exactly once, or counted lost in the trace:
// across kills of a host and of the sessions that adopt what it left, file
// rolls, two starts at once, a recovery cut short and other processes
// cutting the session's files. Each trial runs real processes on the public
// API; the write shim makes the moment of a kill, a failure or a pause an
// exact write of the process rather than a matter of timing, and every
// child that does not end in time fails its trial.
//
// The account (exactly_once_support.h) reads the directory as users do,
// through the merge, and checks each writer thread's sequence numbers: each
// one it had accepted read once or counted lost once, none twice, none past
// what it wrote. It also reads the files as they lie: a block may lie twice
// only where a kill interrupted the write that put it there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exactly_once_support.h"
#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/platform/posix/trace_file_state.h"

namespace vorlog::trace::testing {
namespace {

// ---- Kills at each write of the first two rolls -------------------------------

class KillBeforeEachWrite : public ExactlyOnce, public ::testing::WithParamInterface<int> {};

// The host is killed at its K-th write, before the write puts anything in a
// file; the next start adopts the rest. Nothing the files held before may be
// written again.
TEST_P(KillBeforeEachWrite, TheNextStartLeavesEveryAcceptedEventOnce) {
    KillAtWriteThenAdopt({"kill-before", GetParam()});
}

INSTANTIATE_TEST_SUITE_P(FirstRolls, KillBeforeEachWrite, ::testing::ValuesIn(FirstRollsWrites()), WriteName);

// ---- Killed adopters ----------------------------------------------------------

class KilledAdopter : public ExactlyOnce, public ::testing::WithParamInterface<KillAt> {};

// An adopter killed at its K-th write (its own first file and staging file,
// then the adopted blocks, rolling files twice) leaves a state the next start
// finishes without writing anything twice.
TEST_P(KilledAdopter, TheNextStartFinishesTheAdoptionOnce) {
    const KillAt k = GetParam();
    const std::vector<Writer> writers = KilledHostWithAFullRing();
    ASSERT_NO_FATAL_FAILURE(AdopterKilledAt("first", k));
    Adopt();
    const Account a = Audit(dir_.path(), writers, KillWindows(Notes("first")));
    EXPECT_TRUE(a.exact()) << a.Describe();
}

std::vector<KillAt> EachAdopterWrite() {
    std::vector<KillAt> out;
    for (const char* when : {"kill-before", "kill-after"}) {
        for (int k = 1; k <= 44; k += 2) out.push_back({when, k});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledAdopter, ::testing::ValuesIn(EachAdopterWrite()), KillName);

// A host in a crash loop: every start dies half way through the adoption.
TEST_F(ExactlyOnce, AdoptersKilledOneAfterAnotherLeaveEveryEventOnce) {
    const std::vector<Writer> writers = KilledHostWithAFullRing();
    std::vector<Window> windows;
    int n = 0;
    for (int at : {9, 5, 14, 7}) {
        ASSERT_TRUE(WaitForLocksGone(dir_.path(), kChildSeconds));
        const std::string name = "loop" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(AdopterKilledAt(name, KillAt{"kill-after", at}));
        for (const Window& w : KillWindows(Notes(name))) windows.push_back(w);
    }
    Adopt();
    const Account a = Audit(dir_.path(), writers, windows);
    EXPECT_TRUE(a.exact()) << a.Describe();
}

// ---- Two starts at once -------------------------------------------------------

// Two starts in a directory holding a killed host's staging file: the one
// that opens the file first takes its lock only once the other has adopted
// and removed it (the seam makes that order certain). The file is adopted
// once.
TEST_F(ExactlyOnce, TwoStartsAtOnceAdoptAStagingFileOnce) {
    const std::vector<Writer> writers = KilledHostWithAFullRing();
    ASSERT_TRUE(std::filesystem::exists(Stage("host")));
    Child late(HostArgs({"adopt", dir_.path(), "late"}),
               {"WRITE_SHIM_HOLD_LOCK=" + Stage("host"), "WRITE_SHIM_NOTE=" + Notes("late")});
    ASSERT_TRUE(late.started());
    ASSERT_TRUE(WaitForFile(Notes("late"), "held", kChildSeconds)) << "the late start never asked for the lock";
    Child early(HostArgs({"adopt", dir_.path(), "early"}));
    ASSERT_TRUE(early.started());
    EXPECT_EQ(early.Wait(), "exit 0");
    EXPECT_EQ(late.Wait(), "exit 0");
    Adopt();
    const Account a = Audit(dir_.path(), writers);
    EXPECT_TRUE(a.exact()) << a.Describe();
}

// ---- A recovery cut short -----------------------------------------------------

class RecoveryCutShort : public ExactlyOnce, public ::testing::WithParamInterface<int> {};

// The disk fills at the adopter's K-th write: what it could not write waits
// for the next start, which writes it, and only it.
TEST_P(RecoveryCutShort, TheNextStartWritesOnlyWhatWasNotWritten) {
    const std::vector<Writer> writers = KilledHostWithAFullRing();
    Child adopter(HostArgs({"adopt", dir_.path(), "full"}), Shim(dir_.path(), "enospc", GetParam(), Notes("full")));
    ASSERT_TRUE(adopter.started());
    EXPECT_EQ(adopter.Wait(), "exit 0") << "a full disk fails writes, never the host";
    ASSERT_NE(Slurp(Notes("full")), "") << "the adopter never reached that write";
    Adopt();
    const Account a = Audit(dir_.path(), writers);
    EXPECT_TRUE(a.exact()) << a.Describe();
}

INSTANTIATE_TEST_SUITE_P(Disk, RecoveryCutShort, ::testing::Values(4, 6, 9, 12, 15), WriteName);

// ---- Cuts by another process ----------------------------------------------------

// The staging file is cut while the copier is away (adopting a killed host's
// blocks) and more than its first segment of blocks waits in the queue; the
// writers' own open blocks lie in the next segment. Every event written is
// read or counted lost, and nothing damaged is appended.
TEST_F(ExactlyOnce, AStagingFileCutWhileBlocksAreQueuedLosesNothingUncounted) {
    Child first(HostArgs({"write", dir_.path(), "host", Ledger("host"), "3"}),
                Shim(dir_.path(), "kill-before", 4, Notes("host")));
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.Wait(), "signal 9");
    ASSERT_TRUE(WaitForLocksGone(dir_.path(), kChildSeconds));
    const std::string release = scratch_.path() + "/release";
    constexpr std::uint32_t kEach = 150000;  // 2 x 150000 x 20 bytes: over 64 blocks of 64 KB
    // The hold is the adoption's first write (into the killed host's files),
    // never one of the second host's own writers.
    std::vector<std::string> shim = Shim(dir_.path(), "hold", 1, Notes("second"), release);
    shim.push_back("WRITE_SHIM_ONLY=/host-");
    Child second(HostArgs({"write", dir_.path(), "second", Ledger("second"), "2", std::to_string(kEach)}), shim);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(WaitForFile(Notes("second"), "hold", kChildSeconds)) << "the adoption never wrote";
    ASSERT_TRUE(WaitLedger(Ledger("second"), 2, kEach, kChildSeconds));
    ASSERT_EQ(truncate(Stage("second").c_str(), 4096), 0);
    ASSERT_EQ(Slurp(Notes("second")).find("timed out"), std::string::npos) << "the adoption was let go before the cut";
    std::ofstream(release).put('\n');
    EXPECT_EQ(second.Wait(), "exit 0") << second.said();
    EXPECT_NE(second.said().find("lost "), std::string::npos);
    const Account a = Audit(dir_.path(), Writers(Ledger("host"), true) + Writers(Ledger("second"), false));
    EXPECT_TRUE(a.exact()) << a.Describe();
    EXPECT_GT(a.countedLost, 0u) << "the cut took blocks with it";
}

// The staging file is cut below its blocks while the host's writers wait
// behind a held write (a block being written, sealed ones queued), and the
// host is killed before it sees the cut. The block states survive: the next
// start counts each block whose state knows its events.
class CutThenKilled : public ExactlyOnce {
protected:
    std::vector<Writer> CutAndKill() {
        return KilledHostWithAFullRing([this] {
            StageHeader sh{};
            std::ifstream f(Stage("host"), std::ios::binary);
            f.read(reinterpret_cast<char*>(&sh), sizeof sh);
            EXPECT_TRUE(f) << "no staging file";
            EXPECT_EQ(truncate(Stage("host").c_str(), static_cast<off_t>(sh.slotsOffset)), 0);
        });
    }
};

// Every event of the ring is counted lost once, none read.
TEST_F(CutThenKilled, TheNextStartCountsEachBlockFromItsState) {
    const std::vector<Writer> writers = CutAndKill();
    Adopt();
    const Account a = Audit(dir_.path(), writers);
    EXPECT_GT(a.countedLost, 0u) << a.Describe();
    EXPECT_TRUE(a.exact()) << a.Describe();
}

class CutThenKilledAdopter : public CutThenKilled, public ::testing::WithParamInterface<KillAt> {};

// The adopter is killed at one of its writes, the records of the lost
// blocks among them; the next start counts what it had not, and nothing twice.
TEST_P(CutThenKilledAdopter, TheNextStartCountsEachBlockOnce) {
    const std::vector<Writer> writers = CutAndKill();
    const KillAt k = GetParam();
    ASSERT_NO_FATAL_FAILURE(AdopterKilledAt("first", k));
    Adopt();
    const Account a = Audit(dir_.path(), writers, KillWindows(Notes("first")));
    EXPECT_GT(a.countedLost, 0u) << a.Describe();
    EXPECT_TRUE(a.exact()) << a.Describe();
}

std::vector<KillAt> EachLostRecordWrite() {
    std::vector<KillAt> out;
    for (const char* when : {"kill-before", "kill-after"}) {
        for (int k = 2; k <= 9; ++k) out.push_back({when, k});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Writes, CutThenKilledAdopter, ::testing::ValuesIn(EachLostRecordWrite()), KillName);

enum class Cut { kFileToHeader, kFileToHalf, kDirectory };

struct CutCase {
    const char* name;
    Cut cut;
};

class RepeatedCuts : public ExactlyOnce, public ::testing::WithParamInterface<CutCase> {};

// Between steps of writing another process cuts the newest trace file (the
// one holding the count of the previous cut's losses) or removes the whole
// directory, again and again. Every event written is read or counted lost.
TEST_P(RepeatedCuts, EveryEventIsReadOrCountedLost) {
    Child host(HostArgs({"steps", dir_.path(), "host", Ledger("host"), "2"}));
    ASSERT_TRUE(host.started());
    constexpr int kRounds = 4;
    for (int r = 1; r <= kRounds + 1; ++r) {
        host.Say("write 30000");
        std::string oks;
        for (int i = 0; i < r; ++i) oks += "ok\n";
        ASSERT_TRUE(host.WaitFor(oks, kChildSeconds)) << "round " << r << ": " << host.said();
        if (r > kRounds) break;
        if (GetParam().cut == Cut::kDirectory) {
            std::filesystem::remove_all(dir_.path());
            continue;
        }
        const std::vector<std::string> files = TraceFiles(dir_.path());
        ASSERT_FALSE(files.empty());
        const std::string& newest = files.back();
        const auto size = std::filesystem::file_size(newest);
        ASSERT_EQ(truncate(newest.c_str(), GetParam().cut == Cut::kFileToHeader ? 96 : static_cast<off_t>(size / 2)), 0);
    }
    host.Say("stop");
    EXPECT_EQ(host.Wait(), "exit 0") << host.said();
    const Account a = Audit(dir_.path(), Writers(Ledger("host"), false));
    EXPECT_TRUE(a.exact()) << a.Describe();
    EXPECT_GT(a.countedLost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RepeatedCuts,
                         ::testing::Values(CutCase{"FileToItsHeader", Cut::kFileToHeader},
                                           CutCase{"FileToHalf", Cut::kFileToHalf},
                                           CutCase{"Directory", Cut::kDirectory}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

enum class StageHarm { kCut, kReplaced, kRemoved, kOpenedToOthers };

struct HarmCase {
    const char* name;
    StageHarm harm;
};

class HarmThenKill : public ExactlyOnce, public ::testing::WithParamInterface<HarmCase> {};

// The inode of a staging file in dir that is none of `others` and that
// only its owner may write: a session's new ring. 0 while there is none.
ino_t NewStage(const std::string& dir, const std::vector<ino_t>& others) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".vlstage") continue;
        struct stat st {};
        if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
        if (std::find(others.begin(), others.end(), st.st_ino) == others.end()) return st.st_ino;
    }
    return 0;
}

// The staging file is cut, replaced, removed or opened to other users while
// the host writes; then the host is killed. What the ring held is lost, and
// the next start says how much: every accepted event is read or counted.
//
// A removal or a replacement leaves the mapping whole, and the ring's file
// keeps its second name: the kill comes right after the harm, before the
// helper's look at the name, and the next start adopts the ring through the
// second name. A cut takes pages from under the writers, who see it and wait
// for the ring to move. A file opened to others is no longer trusted, by the
// next start either: the kill comes once the host has moved its ring.
// Nothing of any staging file stays once the next start has stopped.
TEST_P(HarmThenKill, TheNextStartCountsWhatTheRingLost) {
    Child host(HostArgs({"write", dir_.path(), "host", Ledger("host"), "2"}));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(WaitLedger(Ledger("host"), 2, 20000, kChildSeconds));
    const std::string stage = Stage("host");
    // Held open so that the new ring cannot take the harmed one's inode number.
    const int held = open(stage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat harmed {};
    ASSERT_EQ(fstat(held, &harmed), 0);
    std::vector<ino_t> notNew{harmed.st_ino};
    bool waitForMove = false;
    switch (GetParam().harm) {
        case StageHarm::kCut: ASSERT_EQ(truncate(stage.c_str(), 4096), 0); break;
        case StageHarm::kReplaced: {
            const std::string other = dir_.path() + "/other";
            std::ofstream(other) << "not a staging file";
            struct stat st {};
            ASSERT_EQ(stat(other.c_str(), &st), 0);
            notNew.push_back(st.st_ino);
            ASSERT_EQ(rename(other.c_str(), stage.c_str()), 0);
            break;
        }
        case StageHarm::kRemoved: ASSERT_EQ(unlink(stage.c_str()), 0); break;
        case StageHarm::kOpenedToOthers:
            ASSERT_EQ(chmod(stage.c_str(), 0666), 0);
            waitForMove = true;
            break;
    }
    bool moved = !waitForMove;
    for (unsigned i = 0; i < kChildSeconds * 1000 && !moved; ++i) {
        moved = NewStage(dir_.path(), notNew) != 0;
        if (!moved) usleep(1000);
    }
    close(held);
    ASSERT_TRUE(moved) << "the host never moved its ring to a new staging file";
    // A cut: the writers go on once the ring moved. The others: the kill
    // comes before the helper's next look.
    if (waitForMove || GetParam().harm == StageHarm::kCut) {
        ASSERT_TRUE(WaitLedger(Ledger("host"), 2, 60000, kChildSeconds));
    }
    ASSERT_EQ(host.Kill(), "signal 9");
    Adopt();
    const Account a = Audit(dir_.path(), Writers(Ledger("host"), true), {}, /*strayAllowed=*/1);
    EXPECT_TRUE(a.exact()) << a.Describe();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_NE(e.path().extension(), ".vlstage") << e.path() << " was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Harms, HarmThenKill,
                         ::testing::Values(HarmCase{"Cut", StageHarm::kCut}, HarmCase{"Replaced", StageHarm::kReplaced},
                                           HarmCase{"Removed", StageHarm::kRemoved},
                                           HarmCase{"OpenedToOthers", StageHarm::kOpenedToOthers}),
                         [](const ::testing::TestParamInfo<HarmCase>& i) { return i.param.name; });


// ---- Blocks queued behind a lane's writer, and their write fails ---------------

// The trace-file lock of the next roll holds its writer (and so its lane)
// until it is let go; from then on every new file fails as on a full disk
// while failFiles is set.
std::atomic<int> g_rollsToHold{0};
std::atomic<bool> g_rollHeld{false}, g_letGo{false}, g_failFiles{false};

int HoldTheRollThenFail(int fd) {
    if (g_rollsToHold.fetch_sub(1) == 1) {
        g_rollHeld.store(true);
        while (!g_letGo.load()) usleep(100);
    }
    if (g_failFiles.load()) {
        errno = ENOSPC;
        return -1;
    }
    return posix::MarkBeingWritten(fd);
}

// Whether the thread sleeps on a lock (the lane's, or a wait for an index).
bool Sleeps(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (f >> number) && number == SYS_futex;
}

class QueuedBlocksFail : public SessionTest<0x27F00D> {
protected:
    void TearDown() override {
        g_letGo.store(true);
        g_failFiles.store(false);
        SessionTest::TearDown();
        SetTraceFileLockForTest(nullptr);
    }

    // A writer thread of the test, as the hosts write: event i carries
    // (i, index) and takes the thread's sequence number i.
    struct Thread {
        std::atomic<std::uint64_t> tid{0};
        std::atomic<std::uint64_t> returned{0};
        std::atomic<std::uint64_t> refused{0};
        std::thread thread;
    };
    void Run(Thread* t, std::uint32_t index, std::uint32_t count) {
        t->thread = std::thread([this, t, index, count] {
            t->tid.store(static_cast<std::uint64_t>(syscall(SYS_gettid)));
            for (std::uint32_t i = 0; i < count; ++i) {
                VorlogEventDescriptor d{};
                d.Id = 7;
                d.Level = 4;
                d.Keyword = 1;
                VorlogEventDataDescriptor data[2];
                VorlogEventDataDescCreate(&data[0], &i, sizeof i);
                VorlogEventDataDescCreate(&data[1], &index, sizeof index);
                if (VorlogEventWrite(provider_, &d, 2, data) != 0) t->refused.fetch_add(1);
                t->returned.store(i + 1);
            }
        });
    }
};

// One writer of a lane is held in a roll; the other writer of the lane
// seals blocks behind it until it too waits for the lane. Then the new file
// cannot be made, so the held writer's block and every block queued behind
// it fail. Each failed block's index goes back to the pool (a query after
// the flush finds every index of the ring free), and each failed event is
// counted lost once in the trace.
TEST_F(QueuedBlocksFail, EveryIndexComesBackAndEveryEventIsCountedOnce) {
    constexpr std::uint32_t kEach = 120000;  // 2 x 120000 x 24 bytes: past the first 1 MB file
    IdleSealOff idle;                        // the helper takes no open block meanwhile
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    g_rollHeld.store(false);
    g_letGo.store(false);
    g_failFiles.store(false);
    g_rollsToHold.store(1);
    SetTraceFileLockForTest(&HoldTheRollThenFail);
    Thread a, b;
    Run(&a, 0, kEach);
    Run(&b, 1, kEach);
    for (int i = 0; i < 20000 && !g_rollHeld.load(); ++i) usleep(1000);
    ASSERT_TRUE(g_rollHeld.load()) << "no writer rolled to a second file";
    // Both writers stopped: the roller in the lock, the other behind the lane.
    std::uint64_t lastA = ~std::uint64_t{0}, lastB = ~std::uint64_t{0};
    int still = 0;
    for (int i = 0; i < 20000 && still < 200; ++i) {
        const std::uint64_t na = a.returned.load(), nb = b.returned.load();
        const bool asleep = Sleeps(static_cast<pid_t>(a.tid.load())) || Sleeps(static_cast<pid_t>(b.tid.load()));
        still = na == lastA && nb == lastB && asleep ? still + 1 : 0;
        lastA = na;
        lastB = nb;
        usleep(1000);
    }
    ASSERT_EQ(still, 200) << "the writers did not stop behind the held roll";
    ASSERT_LT(a.returned.load(), kEach);
    ASSERT_LT(b.returned.load(), kEach);
    const std::uint64_t heldA = a.returned.load(), heldB = b.returned.load();
    g_failFiles.store(true);
    g_letGo.store(true);
    // Once both write again the held writer has written (and failed) what
    // waited behind it; then files can be made again.
    for (int i = 0; i < 20000 && (a.returned.load() == heldA || b.returned.load() == heldB); ++i) usleep(100);
    g_failFiles.store(false);
    a.thread.join();
    b.thread.join();
    // The failure is reported to the next flush, once.
    EXPECT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), static_cast<ULONG>(ERROR_DISK_FULL));
    EXPECT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    const EVENT_TRACE_PROPERTIES* p = block_->get();
    EXPECT_GE(p->LogBuffersLost, 3u) << "the held block and at least two queued behind it failed";
    EXPECT_EQ(p->FreeBuffers, p->NumberOfBuffers) << "block indices of failed blocks never came back";
    const ULONG lost = p->EventsLost;
    Stop();
    SetTraceFileLockForTest(nullptr);
    const std::vector<Writer> writers = {
        {a.tid.load(), a.returned.load(), a.refused.load(), false, 0},
        {b.tid.load(), b.returned.load(), b.refused.load(), false, 1},
    };
    const Account acc = Audit(dir_.path(), writers);
    EXPECT_TRUE(acc.exact()) << acc.Describe();
    EXPECT_GT(acc.countedLost, 0u);
    EXPECT_EQ(acc.countedLost, lost) << "the trace counts what the session counted, once";
    EXPECT_EQ(acc.decoded + acc.countedLost, acc.written) << acc.Describe();
}

}  // namespace
}  // namespace vorlog::trace::testing
