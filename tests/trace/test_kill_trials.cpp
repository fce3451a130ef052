// Kills of a host at exact moments of its writes (the write shim's seam),
// each followed by a start that adopts what the host left: every accepted
// event is read exactly once. The account is exactly_once_support.h's; the
// trials of test_exactly_once.cpp go on from here (adopters killed, two
// starts at once, cuts).
#include <gtest/gtest.h>

#include "exactly_once_support.h"

namespace vorlog::trace::testing {
namespace {

class KillAfterEachWrite : public ExactlyOnce, public ::testing::WithParamInterface<int> {};

// The host's K-th write lands, and the host dies before the write returns:
// the block it wrote may be written again by the adopter (the one window a
// reader covers: it reads such a copy once), and nothing else may.
TEST_P(KillAfterEachWrite, TheNextStartLeavesEveryAcceptedEventOnce) { KillAtWriteThenAdopt({"kill-after", GetParam()}); }

INSTANTIATE_TEST_SUITE_P(FirstRolls, KillAfterEachWrite, ::testing::ValuesIn(FirstRollsWrites()), WriteName);

// The seam itself: the shim acts at the K-th write below its directory and
// nowhere else, so a trial's moment is the one it names.
TEST_F(ExactlyOnce, TheShimActsAtTheWriteItIsToldAndNamesIt) {
    for (int at : {1, 5, 17}) {
        TempDir dir;
        const std::string notes = scratch_.path() + "/seam-" + std::to_string(at);
        Child host(HostArgs({"write", dir.path(), "host", Ledger("seam"), "1"}), Shim(dir.path(), "kill-before", at, notes));
        ASSERT_TRUE(host.started());
        EXPECT_EQ(host.Wait(), "signal 9");
        const std::string note = Slurp(notes);
        EXPECT_EQ(note.rfind("kill-before " + dir.path() + "/", 0), 0u) << note;
        EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
    }
    // A file outside the directory is never counted: the host runs to its end.
    TempDir elsewhere;
    Child host(HostArgs({"write", dir_.path(), "host", Ledger("free"), "1", "1000"}),
               Shim(elsewhere.path(), "kill-before", 1, Notes("free")));
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.Wait(), "exit 0") << host.said();
    EXPECT_EQ(Slurp(Notes("free")), "");
    const Account a = Audit(dir_.path(), Writers(Ledger("free"), false));
    EXPECT_TRUE(a.exact()) << a.Describe();
    EXPECT_EQ(a.decoded, 1000u);
}

}  // namespace
}  // namespace vorlog::trace::testing
