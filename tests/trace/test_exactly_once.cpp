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

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exactly_once_support.h"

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
    Child adopter(HostArgs({"adopt", dir_.path(), "first"}), Shim(dir_.path(), k.when, k.write, Notes("first")));
    ASSERT_TRUE(adopter.started());
    const std::string ending = adopter.Wait();
    // Past its last write the adopter ends on its own: a trial without a kill.
    ASSERT_TRUE(ending == "signal 9" || ending == "exit 0") << ending;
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
        Child adopter(HostArgs({"adopt", dir_.path(), name}), Shim(dir_.path(), "kill-after", at, Notes(name)));
        ASSERT_TRUE(adopter.started());
        const std::string ending = adopter.Wait();
        ASSERT_TRUE(ending == "signal 9" || ending == "exit 0") << ending;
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
    Child second(HostArgs({"write", dir_.path(), "second", Ledger("second"), "2", std::to_string(kEach)}),
                 Shim(dir_.path(), "hold", 3, Notes("second"), release));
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

// The staging file is cut, replaced, removed or opened to other users while
// the host writes; then the host is killed. What the ring held is lost, and
// the next start says how much: every accepted event is read or counted.
TEST_P(HarmThenKill, TheNextStartCountsWhatTheRingLost) {
    Child host(HostArgs({"write", dir_.path(), "host", Ledger("host"), "2"}));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(WaitLedger(Ledger("host"), 2, 20000, kChildSeconds));
    const std::string stage = Stage("host");
    switch (GetParam().harm) {
        case StageHarm::kCut: ASSERT_EQ(truncate(stage.c_str(), 4096), 0); break;
        case StageHarm::kReplaced: {
            const std::string other = dir_.path() + "/other";
            std::ofstream(other) << "not a staging file";
            ASSERT_EQ(rename(other.c_str(), stage.c_str()), 0);
            break;
        }
        case StageHarm::kRemoved: ASSERT_EQ(unlink(stage.c_str()), 0); break;
        case StageHarm::kOpenedToOthers: ASSERT_EQ(chmod(stage.c_str(), 0666), 0); break;
    }
    ASSERT_TRUE(WaitLedger(Ledger("host"), 2, 60000, kChildSeconds));
    ASSERT_EQ(host.Kill(), "signal 9");
    Adopt();
    const Account a = Audit(dir_.path(), Writers(Ledger("host"), true), {}, /*strayAllowed=*/1);
    EXPECT_TRUE(a.exact()) << a.Describe();
}

INSTANTIATE_TEST_SUITE_P(Harms, HarmThenKill,
                         ::testing::Values(HarmCase{"Cut", StageHarm::kCut}, HarmCase{"Replaced", StageHarm::kReplaced},
                                           HarmCase{"Removed", StageHarm::kRemoved},
                                           HarmCase{"OpenedToOthers", StageHarm::kOpenedToOthers}),
                         [](const ::testing::TestParamInfo<HarmCase>& i) { return i.param.name; });

}  // namespace
}  // namespace vorlog::trace::testing
