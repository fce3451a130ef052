// Adoption of a dead host's staging file, from the block states it stored:
// each state a kill can leave (an adopter's kill included) is finished with
// every event in the trace exactly once, and the staging file goes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "trace_support.h"
#include "vorlog/traceformat/merge.h"
#include "vorlog/platform/posix/trace/recovery.h"
#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint32_t kSlotBytes = 4096;
constexpr std::uint32_t kEventsPerBlock = 50;
constexpr std::uint32_t kHead = sizeof(format::BlockHeader2);

format::FileHeader SessionHeader() {
    format::FileHeader h{};
    std::memcpy(h.magic, format::kFileMagic, sizeof h.magic);
    h.versionMajor = format::kVersionPacked;
    h.versionMinor = format::kVersionPackedMinor;
    h.headerSize = sizeof h;
    h.processId = 4242;
    h.sessionStartRealtimeNs = 1'700'000'000'000'000'000ull;
    h.sessionStartMonotonicNs = 1'000'000;
    h.bufferSize = kSlotBytes;
    h.maxFileSize = 1 << 20;
    h.clock = format::kClockMonotonicNs;
    std::strncpy(h.loggerName, kLogger, sizeof h.loggerName - 1);
    return h;
}

// The staging header of a dead host of the given process whose trace files
// are named by pattern.
StageHeader DeadHostHeader(std::uint32_t processId, const std::string& pattern) {
    StageHeader sh{};
    sh.processId = processId;
    sh.fileHeader = SessionHeader();
    std::strncpy(sh.pattern, pattern.c_str(), sizeof sh.pattern - 1);
    return sh;
}

void Put(std::uint8_t* block, std::uint32_t* at, std::uint8_t kind, std::uint8_t index, const void* body,
         std::uint32_t bodyBytes) {
    const std::uint32_t size = sizeof(format::RecordHead) + bodyBytes;
    std::memset(block + *at + 4, 0, 4);
    std::memcpy(block + *at + sizeof(format::RecordHead), body, bodyBytes);
    std::memset(block + *at + format::AlignUp2(size), 0, 4);  // the next head, as the writer leaves it
    const std::uint32_t head = format::PackHead(size, kind, index);
    std::memcpy(block + *at, &head, sizeof head);
    *at += format::AlignUp2(size);
}

// A block's header and its one definition, as a writer begins a block of
// slotBytes; returns where its events go.
std::uint32_t BeginBlock(std::uint8_t* block, std::uint32_t slotBytes, std::uint32_t tid, std::uint64_t firstSeq) {
    std::memset(block, 0xEE, slotBytes);  // what an earlier block left behind
    format::BlockHeader2 h{};
    h.magic = format::kBlockMagic2;
    h.capacity = slotBytes;
    h.threadId = tid;
    h.firstSeq = firstSeq;
    h.baseTimeNs = 2'000'000 + firstSeq;
    h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
    std::memcpy(block, &h, sizeof h);
    std::uint32_t at = kHead;
    format::DefinitionBody def{};
    def.id = 7;
    def.level = 4;
    Put(block, &at, format::kRecordDefinition, 0, &def, sizeof def);
    return at;
}

// A block as a writer leaves it in the ring: header, one definition, events
// whose payload is their sequence number. Returns the record bytes.
std::uint32_t FillBlock(std::uint8_t* block, std::uint32_t tid, std::uint64_t firstSeq) {
    std::uint32_t at = BeginBlock(block, kSlotBytes, tid, firstSeq);
    for (std::uint32_t i = 0; i < kEventsPerBlock; ++i) {
        const auto seq = static_cast<std::uint32_t>(firstSeq + i);
        Put(block, &at, format::kRecordEvent, 0, &seq, sizeof seq);
    }
    return at - kHead;
}

enum class Target { kNone, kWrittenWhole, kWrittenTorn, kFileCutBelow, kFileGone };

struct AdoptCase {
    const char* name;
    BlockStateKind state;
    Target target;
};

const AdoptCase kCases[] = {
    {"OpenBlock", kBlockOpen, Target::kNone},
    {"SealedBlock", kBlockSealed, Target::kNone},
    {"WritingAndWrittenWhole", kBlockWriting, Target::kWrittenWhole},
    {"WritingAndTorn", kBlockWriting, Target::kWrittenTorn},
    {"WritingToAFileCutBelowIt", kBlockWriting, Target::kFileCutBelow},
    {"WritingToAFileRemoved", kBlockWriting, Target::kFileGone},
};

// A dead host's ring keeps its second name: a removal or a replacement of
// its first name leaves it reachable, and under two names it is still one
// file, adopted once, and neither name stays.
enum class FirstName { kKept, kRemoved, kReplaced };

void HarmFirstName(const std::string& stage, FirstName f) {
    if (f == FirstName::kRemoved) {
        ASSERT_EQ(unlink(stage.c_str()), 0);
    }
    if (f == FirstName::kReplaced) {
        std::ofstream(stage + ".other") << "not a staging file";
        ASSERT_EQ(rename((stage + ".other").c_str(), stage.c_str()), 0);
    }
}

class AdoptionTest : public ::testing::TestWithParam<AdoptCase> {
protected:
    std::string Pattern() const { return dir_.path() + "/dead-%d.etl"; }
    std::string StagePath() const { return dir_.path() + "/dead.vlstage"; }

    // A ring as the dead host left it: block 0 in the case's state, block 1
    // open (another thread), block 2 freed by an adopter that was killed
    // after writing it (its bytes are still there).
    void MakeDeadHost(const AdoptCase& c) {
        const StageHeader sh = DeadHostHeader(4242, Pattern());
        StageRing ring;
        ASSERT_EQ(ring.Open(StagePath(), sh, kSlotBytes, 4, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
        ASSERT_TRUE(ring.fileBacked());
        const std::uint32_t used0 = FillBlock(ring.Block(0), 100, 0);
        const std::uint32_t used1 = FillBlock(ring.Block(1), 200, 0);
        FillBlock(ring.Block(2), 300, 0);
        *ring.State(1) = BlockState{kBlockOpen, 200, 0, 0, 0, 0, 0, 0, 0};
        *ring.State(2) = BlockState{kBlockFree, 0, 0, 0, 0, 0, 0, 0, 0};
        (void)used1;
        BlockState s0{c.state, 100, 0, 0, c.state == kBlockOpen ? 0 : used0, 0, c.state == kBlockOpen ? 0 : kEventsPerBlock, 0, 0};
        if (c.target != Target::kNone) {
            // The dead host's own trace file, with another block before this one.
            std::atomic<std::uint32_t> numbers{1};
            TraceOutput out;
            out.Configure(Pattern(), SessionHeader(), 1 << 20, &numbers);
            std::vector<std::uint8_t> other(kSlotBytes);
            format::BlockHeader2 oh{};
            const std::uint32_t otherUsed = FillBlock(other.data(), 400, 0);
            std::memcpy(&oh, other.data(), sizeof oh);
            format::SealBlock(&oh, other.data() + kHead, otherUsed);
            Gone gone;
            ASSERT_EQ(out.Append(oh, other.data() + kHead, {}, nullptr, 0, nullptr, nullptr, &gone), ERROR_SUCCESS);
            format::BlockHeader2 h{};
            std::memcpy(&h, ring.Block(0), sizeof h);
            format::SealBlock(&h, ring.Block(0) + kHead, used0);
            struct Where {
                std::uint32_t number;
                std::uint64_t offset;
            } where{};
            auto mark = [](void* w, std::uint32_t n, std::uint64_t o) { *static_cast<Where*>(w) = {n, o}; };
            ASSERT_EQ(out.Append(h, ring.Block(0) + kHead, {}, nullptr, 0, mark, &where, &gone), ERROR_SUCCESS);
            tracePath_ = out.ActivePath();
            out.Finish();
            s0.fileNumber = where.number;
            s0.offset = where.offset;
            if (c.target == Target::kWrittenTorn) {
                ASSERT_EQ(truncate(tracePath_.c_str(), static_cast<off_t>(where.offset + 100)), 0);
            } else if (c.target == Target::kFileCutBelow) {
                ASSERT_EQ(truncate(tracePath_.c_str(), sizeof(format::FileHeader)), 0);
            } else if (c.target == Target::kFileGone) {
                ASSERT_EQ(unlink(tracePath_.c_str()), 0);
            }
            // The block before it is the file's own: gone with a cut or a removal.
            if (c.target == Target::kWrittenWhole || c.target == Target::kWrittenTorn) expected_[{400, 0}] = kEventsPerBlock;
        }
        *ring.State(0) = s0;
        ring.Close(/*removeFile=*/false);  // the host dies: its file stays
        expected_[{100, 0}] = kEventsPerBlock;
        expected_[{200, 0}] = kEventsPerBlock;
    }

    // Every (thread, sequence) of the trace, how often.
    std::map<std::pair<std::uint32_t, std::uint64_t>, int> Seen() {
        std::map<std::pair<std::uint32_t, std::uint64_t>, int> seen;
        for (const std::string& path : TraceFiles(dir_.path())) {
            DecodedFile f = DecodeFile(path);
            EXPECT_TRUE(f.result.clean()) << path;
            for (const TraceProblem& p : f.result.problems) ADD_FAILURE() << path << ": " << p.message;
            for (const DecodedEvent& e : f.events) ++seen[{e.threadId, e.sequence}];
        }
        return seen;
    }

    void ExpectEachOnce() {
        const auto seen = Seen();
        std::size_t events = 0;
        for (const auto& [key, n] : seen) {
            EXPECT_EQ(n, 1) << "thread " << key.first << " sequence " << key.second;
            EXPECT_EQ(expected_.count({key.first, key.second - key.second % kEventsPerBlock}), 1u)
                << "thread " << key.first << " was never accepted";
            ++events;
        }
        std::size_t want = 0;
        for (const auto& [key, n] : expected_) want += n;
        EXPECT_EQ(events, want);
    }

    // The ring with its second name as well; its first kept, removed or
    // replaced; adopted once by a start's look through the directory.
    void AdoptThroughEitherName(FirstName f) {
        MakeDeadHost(GetParam());
        const std::string second = StageSecondPathFor(StagePath(), 4242);
        ASSERT_EQ(link(StagePath().c_str(), second.c_str()), 0);
        HarmFirstName(StagePath(), f);
        const RecoveryResult r = RecoverStagesBeside(Pattern(), "", nullptr);
        EXPECT_EQ(r.stagingFiles, 1u);
        EXPECT_EQ(access(second.c_str(), F_OK), -1) << "the second name stayed";
        if (f == FirstName::kKept) {
            EXPECT_EQ(access(StagePath().c_str(), F_OK), -1) << "the first name stayed";
        }
        const RecoveryResult again = RecoverStagesBeside(Pattern(), "", nullptr);
        EXPECT_EQ(again.stagingFiles, 0u);
        EXPECT_EQ(again.blocks, 0u);
        ExpectEachOnce();
    }

    TempDir dir_;
    std::string tracePath_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> expected_;
};

TEST_P(AdoptionTest, EveryBlockReachesTheTraceOnceAndTheStagingFileGoes) {
    MakeDeadHost(GetParam());
    RecoveryResult r;
    EXPECT_TRUE(RecoverStage(StagePath(), &r));
    EXPECT_EQ(access(StagePath().c_str(), F_OK), -1) << "the staging file was adopted";
    ExpectEachOnce();
}

TEST_P(AdoptionTest, AnAdoptedFileIsNotAdoptedAgain) {
    MakeDeadHost(GetParam());
    RecoveryResult first, second;
    EXPECT_TRUE(RecoverStage(StagePath(), &first));
    EXPECT_FALSE(RecoverStage(StagePath(), &second));
    EXPECT_EQ(second.blocks, 0u);
    ExpectEachOnce();
}

// A file whose session runs (its lock is held) is left alone.
TEST_P(AdoptionTest, ALockedFileIsLeftAlone) {
    MakeDeadHost(GetParam());
    const int holder = open(StagePath().c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
    RecoveryResult r;
    EXPECT_FALSE(RecoverStage(StagePath(), &r));
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(access(StagePath().c_str(), F_OK), 0);
    close(holder);
    EXPECT_TRUE(RecoverStage(StagePath(), &r));
    ExpectEachOnce();
}

TEST_P(AdoptionTest, ARingWithBothNamesIsAdoptedOnceAndBothGo) { AdoptThroughEitherName(FirstName::kKept); }
TEST_P(AdoptionTest, ARingWhoseFirstNameWasRemovedIsAdoptedThroughItsSecond) {
    AdoptThroughEitherName(FirstName::kRemoved);
}
TEST_P(AdoptionTest, ARingWhoseFirstNameWasReplacedIsAdoptedThroughItsSecond) {
    AdoptThroughEitherName(FirstName::kReplaced);
}

// Under either name, the session's own file is not one to adopt.
TEST_P(AdoptionTest, TheSessionsOwnFileIsSkippedUnderEitherName) {
    MakeDeadHost(GetParam());
    const std::string second = StageSecondPathFor(StagePath(), 4242);
    ASSERT_EQ(link(StagePath().c_str(), second.c_str()), 0);
    const RecoveryResult r = RecoverStagesBeside(Pattern(), StagePath(), nullptr);
    EXPECT_EQ(r.stagingFiles, 0u);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(access(StagePath().c_str(), F_OK), 0);
    EXPECT_EQ(access(second.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(States, AdoptionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AdoptCase>& i) { return std::string(i.param.name); });

// The ring's file has its second name from the open to the close: the same
// file, this user's alone; harm to either name is harm to the ring; a close
// removes both, and leaves a file that took either name since alone.
struct SecondNameCase {
    const char* name;
    bool takenBefore;  // another file holds the second name before the open
    bool replaceFirst, replaceSecond;
};

class StageSecondNameTest : public ::testing::TestWithParam<SecondNameCase> {};

TEST_P(StageSecondNameTest, ComesAndGoesWithTheRing) {
    const SecondNameCase c = GetParam();
    TempDir dir;
    const std::string first = dir.path() + "/x.vlstage";
    const std::string second = StageSecondPathFor(first, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(second, dir.path() + "/.x." + std::to_string(getpid()) + ".vlstage");
    if (c.takenBefore) std::ofstream(second) << "another file";
    StageHeader sh{};
    StageRing ring;
    ASSERT_EQ(ring.Open(first, sh, kSlotBytes, 2, 4, ~std::uint64_t{0}), ERROR_SUCCESS);
    ASSERT_TRUE(ring.fileBacked());
    struct stat a {}, b {};
    ASSERT_EQ(stat(first.c_str(), &a), 0);
    ASSERT_EQ(lstat(second.c_str(), &b), 0);
    EXPECT_EQ(ring.secondPath().empty(), c.takenBefore);
    EXPECT_EQ(a.st_ino == b.st_ino, !c.takenBefore);
    EXPECT_EQ(a.st_mode & 07777, 0600u);
    EXPECT_FALSE(ring.Harmed());
    if (c.replaceFirst) {
        std::ofstream(first + ".other") << "other";
        ASSERT_EQ(rename((first + ".other").c_str(), first.c_str()), 0);
    }
    if (c.replaceSecond) {
        std::ofstream(second + ".other") << "other";
        ASSERT_EQ(rename((second + ".other").c_str(), second.c_str()), 0);
    }
    EXPECT_EQ(ring.Harmed(), c.replaceFirst || c.replaceSecond);
    ring.Close(/*removeFile=*/!c.replaceFirst);
    EXPECT_EQ(access(first.c_str(), F_OK) == 0, c.replaceFirst);
    EXPECT_EQ(access(second.c_str(), F_OK) == 0, c.takenBefore || c.replaceSecond) << "the second name";
}

INSTANTIATE_TEST_SUITE_P(Names, StageSecondNameTest,
                         ::testing::Values(SecondNameCase{"Untouched", false, false, false},
                                           SecondNameCase{"TakenBefore", true, false, false},
                                           SecondNameCase{"FirstReplaced", false, true, false},
                                           SecondNameCase{"SecondReplaced", false, false, true}),
                         [](const ::testing::TestParamInfo<SecondNameCase>& i) { return std::string(i.param.name); });

// An adoption cut short (here: the session's stop) leaves states that the
// next start finishes, writing nothing twice.
TEST(AdoptionCutShortTest, TheNextAdopterWritesOnlyWhatIsLeft) {
    TempDir dir;
    const std::string stage = dir.path() + "/dead.vlstage";
    const StageHeader sh = DeadHostHeader(4243, dir.path() + "/dead-%d.etl");
    {
        StageRing ring;
        ASSERT_EQ(ring.Open(stage, sh, kSlotBytes, 6, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
        for (std::uint32_t i = 0; i < 6; ++i) {
            FillBlock(ring.Block(i), 500 + i, 0);
            *ring.State(i) = BlockState{kBlockOpen, 500 + i, 0, 0, 0, 0, 0, 0, 0};
        }
        ring.Close(/*removeFile=*/false);
    }
    std::atomic<bool> cancel{true};
    RecoveryResult cut;
    EXPECT_FALSE(RecoverStage(stage, &cut, &cancel)) << "stopped before its first block";
    EXPECT_EQ(access(stage.c_str(), F_OK), 0) << "kept for the next start";
    RecoveryResult next;
    EXPECT_TRUE(RecoverStage(stage, &next));
    EXPECT_EQ(cut.blocks + next.blocks, 6u);
    std::map<std::pair<std::uint32_t, std::uint64_t>, int> seen;
    for (const std::string& path : TraceFiles(dir.path())) {
        DecodedFile f = DecodeFile(path);
        EXPECT_TRUE(f.result.clean()) << path;
        EXPECT_FALSE(f.events.empty()) << path << ": a file of the adoption holds only its header";
        for (const DecodedEvent& e : f.events) ++seen[{e.threadId, e.sequence}];
    }
    EXPECT_EQ(seen.size(), std::size_t{6} * kEventsPerBlock);
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "thread " << key.first << " sequence " << key.second;
}

// A staging file cut by another process before its host died: what its
// states still say (thread and first sequence) is in the next file as a
// lost-events record, and the file goes.
TEST(AdoptionCutShortTest, ACutStagingFileIsReportedWithWhatIsKnown) {
    TempDir dir;
    const std::string stage = dir.path() + "/dead.vlstage";
    const StageHeader sh = DeadHostHeader(4244, dir.path() + "/dead-%d.etl");
    std::uint64_t slotsOffset = 0;
    {
        StageRing ring;
        ASSERT_EQ(ring.Open(stage, sh, kSlotBytes, 2, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
        FillBlock(ring.Block(0), 600, 0);
        *ring.State(0) = BlockState{kBlockSealed, 600, 0, 0, 100, 0, 0, 0, 0};
        FillBlock(ring.Block(1), 601, 0);
        *ring.State(1) = BlockState{kBlockOpen, 601, 0, 0, 0, 0, 0, 0, 0};
        slotsOffset = StageSlotsOffset(ring.maxSlots());
        ring.Close(/*removeFile=*/false);
    }
    ASSERT_EQ(truncate(stage.c_str(), static_cast<off_t>(slotsOffset + kSlotBytes / 2)), 0);
    RecoveryResult r;
    EXPECT_TRUE(RecoverStage(stage, &r));
    EXPECT_EQ(access(stage.c_str(), F_OK), -1);
    const std::vector<std::string> files = TraceFiles(dir.path());
    ASSERT_EQ(files.size(), 1u) << "the record of what was lost";
    DecodedFile f = DecodeFile(files[0]);
    EXPECT_TRUE(f.result.clean());
    EXPECT_TRUE(f.events.empty());
    EXPECT_GE(f.result.blocks, 1u);
}


// Every lost-events record of the directory, as the merge users read with
// gives them: (thread, first sequence) -> count.
std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> LostRecords(const std::string& dir) {
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> out;
    const std::vector<std::string> files = TraceFiles(dir);
    TraceMerge::Filters keepLost;
    keepLost.lost = [](const TraceLost&, std::size_t) { return true; };
    TraceMerge merge(
        files.size(),
        [&](std::size_t i, std::string* error) -> std::unique_ptr<TraceSource> { return FileSource::Open(files[i], error); },
        keepLost);
    MergedRecord m;
    while (merge.Next(&m)) {
        if (m.lost != nullptr) out[{m.lost->threadId, m.lost->firstSequence}] += m.lost->count;
    }
    return out;
}

// A full block of kBigSlot bytes: one definition, then events of 8 KB
// (their payload is their sequence number and filler). Returns the record
// bytes; *events gets their number.
constexpr std::uint32_t kBigSlot = 64 * 1024;
std::uint32_t FillFullBlock(std::uint8_t* block, std::uint32_t tid, std::uint64_t firstSeq, std::uint32_t* events) {
    std::uint32_t at = BeginBlock(block, kBigSlot, tid, firstSeq);
    std::vector<std::uint8_t> payload(8192, 0x3C);
    *events = 0;
    while (at + format::AlignUp2(sizeof(format::RecordHead) + payload.size()) + 4 <= kBigSlot) {
        const auto seq = static_cast<std::uint32_t>(firstSeq + *events);
        std::memcpy(payload.data(), &seq, sizeof seq);
        Put(block, &at, format::kRecordEvent, 0, payload.data(), static_cast<std::uint32_t>(payload.size()));
        ++*events;
    }
    return at - kHead;
}

// An adoption is bounded: the blocks past kAdoptMaxBytes are not written
// but counted lost, each event once, and a later start finds nothing left.
TEST(AdoptionBoundTest, BlocksPastTheBoundAreCountedLostOnce) {
    constexpr std::uint32_t kTid = 950;
    std::vector<std::uint8_t> probe(kBigSlot);
    std::uint32_t perBlock = 0;
    const std::uint32_t used = FillFullBlock(probe.data(), kTid, 0, &perBlock);
    const auto bound = static_cast<std::uint32_t>(kAdoptMaxBytes / (kHead + used));  // blocks written whole
    const std::uint32_t blocks = bound + 4;
    TempDir dir;
    const std::string stage = dir.path() + "/dead.vlstage";
    const std::string pattern = dir.path() + "/dead-%d.etl";
    StageHeader sh = DeadHostHeader(4247, pattern);
    sh.fileHeader.bufferSize = kBigSlot;
    {
        StageRing ring;
        ASSERT_EQ(ring.Open(stage, sh, kBigSlot, blocks, blocks, ~std::uint64_t{0}), ERROR_SUCCESS);
        ASSERT_EQ(ring.ready(), blocks);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            const std::uint64_t first = std::uint64_t{i} * perBlock;
            std::uint32_t n = 0;
            FillFullBlock(ring.Block(i), kTid, first, &n);
            *ring.State(i) = BlockState{kBlockSealed, kTid, first, 0, used, 0, n, 0, 0};
        }
        ring.Close(/*removeFile=*/false);
    }
    RecoveryResult r;
    EXPECT_TRUE(RecoverStage(stage, &r));
    EXPECT_EQ(r.blocks, bound);
    EXPECT_EQ(r.eventsLost, std::uint64_t{blocks - bound} * perBlock);
    EXPECT_EQ(access(stage.c_str(), F_OK), -1);

    std::vector<int> covered(std::size_t{blocks} * perBlock);
    for (const DecodedEvent& e : AllEvents(dir.path())) {
        ASSERT_EQ(e.threadId, kTid);
        ASSERT_LT(e.sequence, covered.size());
        ++covered[e.sequence];
    }
    for (const auto& [key, n] : LostRecords(dir.path())) {
        ASSERT_EQ(key.first, kTid);
        for (std::uint64_t q = key.second; q < key.second + n; ++q) {
            ASSERT_LT(q, covered.size());
            ++covered[q];
        }
    }
    for (std::size_t q = 0; q < covered.size(); ++q) ASSERT_EQ(covered[q], 1) << "sequence " << q << ": read or counted once";
    EXPECT_EQ(RecoverStagesBeside(pattern, "", nullptr).stagingFiles, 0u);
}

// ---- Staging files with a damaged header ---------------------------------------

// The lines the process sends to the debugger output, caught on a socket of
// the test's own.
class DebugLines {
public:
    explicit DebugLines(const std::string& dir) : path_(dir + "/dbwin.sock") {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        setenv("VORLOG_DBWIN_SOCKET", path_.c_str(), 1);
    }
    ~DebugLines() {
        unsetenv("VORLOG_DBWIN_SOCKET");
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // What was sent so far (a line is sent before the call that says it returns).
    std::string Said() {
        std::string all;
        pollfd p{fd_, POLLIN, 0};
        char buf[70000];
        while (poll(&p, 1, 0) == 1) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 12) break;
            all.append(buf + 12, static_cast<std::size_t>(n) - 12).push_back('\n');  // after the pid and tid header
        }
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

enum class Damage { kHeaderOverwritten, kChecksumWrong, kCutInsideItsHeader, kEmptyJustMade, kAnotherVersion, kClaimsTooMuch };
enum class Holder { kNone, kLocked, kOpenToOthers, kAnotherUser };

struct DamagedCase {
    const char* name;
    Damage damage;
    Holder holder;
    bool removed;        // the file goes
    const char* said;    // in the line, "" for none
};

const DamagedCase kDamaged[] = {
    {"HeaderOverwritten", Damage::kHeaderOverwritten, Holder::kNone, true, "removed: its header is damaged"},
    {"ChecksumWrong", Damage::kChecksumWrong, Holder::kNone, true, "removed: its header is damaged"},
    {"CutInsideItsHeader", Damage::kCutInsideItsHeader, Holder::kNone, true, "removed: its header is damaged"},
    // A header that claims more blocks than any ring may hold (a sparse
    // file of many GB, say) is never read through.
    {"ClaimsMoreBlocksThanARingHolds", Damage::kClaimsTooMuch, Holder::kNone, true, "removed: its header is damaged"},
    // Another start's file between its making and its lock.
    {"EmptyAndJustMade", Damage::kEmptyJustMade, Holder::kNone, false, ""},
    {"OfAnotherVersion", Damage::kAnotherVersion, Holder::kNone, false, "written by another version"},
    {"DamagedButLocked", Damage::kHeaderOverwritten, Holder::kLocked, false, ""},
    {"DamagedAndOpenToOthers", Damage::kHeaderOverwritten, Holder::kOpenToOthers, false, "left alone: not a file of this user"},
    {"DamagedAndAnotherUsers", Damage::kHeaderOverwritten, Holder::kAnotherUser, false, "left alone: not a file of this user"},
};

class DamagedStageTest : public ::testing::TestWithParam<DamagedCase> {
protected:
    std::string StagePath() const { return dir_.path() + "/dead.vlstage"; }

    // A dead host's staging file with an open block, then the case's damage.
    void MakeDamaged(Damage damage) {
        const StageHeader sh = DeadHostHeader(4245, dir_.path() + "/dead-%d.etl");
        {
            StageRing ring;
            ASSERT_EQ(ring.Open(StagePath(), sh, kSlotBytes, 2, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
            FillBlock(ring.Block(0), 700, 0);
            *ring.State(0) = BlockState{kBlockOpen, 700, 0, 0, 0, 0, 0, 0, 0};
            ring.Close(/*removeFile=*/false);
        }
        const int fd = open(StagePath().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        StageHeader read{};
        ASSERT_EQ(pread(fd, &read, sizeof read, 0), static_cast<ssize_t>(sizeof read));
        switch (damage) {
            case Damage::kHeaderOverwritten: std::memset(&read, 0x5A, 64); break;
            case Damage::kChecksumWrong: read.pattern[3] ^= 1; break;
            case Damage::kAnotherVersion:
                read.version = kStageVersion + 1;
                read.headerCrc = format::Crc32c(&read, offsetof(StageHeader, headerCrc));
                break;
            case Damage::kClaimsTooMuch:
                read.maxSlots = static_cast<std::uint32_t>(kStageMaxBlockBytes / read.slotBytes) + 1;
                read.slotsOffset = StageSlotsOffset(read.maxSlots);
                read.headerCrc = format::Crc32c(&read, offsetof(StageHeader, headerCrc));
                break;
            default: break;
        }
        ASSERT_EQ(pwrite(fd, &read, sizeof read, 0), static_cast<ssize_t>(sizeof read));
        const off_t cutTo = damage == Damage::kCutInsideItsHeader ? 100 : damage == Damage::kEmptyJustMade ? 0 : -1;
        if (cutTo >= 0) {
            ASSERT_EQ(ftruncate(fd, cutTo), 0);
        }
        close(fd);
    }

    TempDir dir_, viewer_;
};

// A staging file whose header is damaged holds nothing that can be read.
// When it is this user's, only this user may write it and no session holds
// its lock, it is removed with a line that says so; otherwise it is left
// where it is.
TEST_P(DamagedStageTest, IsRemovedOnlyWhenItIsThisUsersAndNoSessionHoldsIt) {
    const DamagedCase& c = GetParam();
    if (c.holder == Holder::kAnotherUser && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    DebugLines lines(viewer_.path());
    ASSERT_TRUE(lines.bound());
    MakeDamaged(c.damage);
    int holder = -1;
    switch (c.holder) {
        case Holder::kLocked: {
            holder = open(StagePath().c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
            break;
        }
        case Holder::kOpenToOthers: ASSERT_EQ(chmod(StagePath().c_str(), 0666), 0); break;
        case Holder::kAnotherUser: ASSERT_EQ(chown(StagePath().c_str(), 4321, 4321), 0); break;
        case Holder::kNone: break;
    }
    RecoveryResult r;
    EXPECT_FALSE(RecoverStage(StagePath(), &r));
    if (holder >= 0) close(holder);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(access(StagePath().c_str(), F_OK) != 0, c.removed);
    EXPECT_TRUE(TraceFiles(dir_.path()).empty()) << "a file of nothing";
    const std::string said = lines.Said();
    if (*c.said != 0) {
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(StagePath()), std::string::npos) << said;
    } else {
        EXPECT_EQ(said.find(StagePath()), std::string::npos) << said;
    }
}

// A staging file cut by another process, and then its host killed: the
// states survive the cut, the blocks past it do not. Each block whose bytes
// are gone is in a lost-events record of the next file with its thread and
// first sequence, and its events where its state knows them (a sealed one, a
// written one whose write did not complete); a block whose write had
// completed is not lost; an open block's events, which no state counts, are
// named on the debugger output.
TEST(AdoptionCutShortTest, EachBlockWhoseBytesACutTookIsReportedWithWhatIsKnown) {
    TempDir dir, viewer;
    DebugLines lines(viewer.path());
    ASSERT_TRUE(lines.bound());
    const std::string stage = dir.path() + "/dead.vlstage";
    const std::string pattern = dir.path() + "/dead-%d.etl";
    const StageHeader sh = DeadHostHeader(4246, pattern);
    std::uint64_t slotsOffset = 0;
    std::string traceFile;
    {
        StageRing ring;
        ASSERT_EQ(ring.Open(stage, sh, kSlotBytes, 5, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
        // Index 0 stays below the cut; 1 to 4 go.
        const std::uint32_t used0 = FillBlock(ring.Block(0), 900, 0);
        *ring.State(0) = BlockState{kBlockSealed, 900, 0, 0, used0, 0, kEventsPerBlock, 0, 0};
        // 901 and 902 carry the records of events refused before them.
        const std::uint32_t used1 = FillBlock(ring.Block(1), 901, 5);
        *ring.State(1) = BlockState{kBlockSealed, 901, 5, 0, used1, 0, kEventsPerBlock, 5, 0};
        FillBlock(ring.Block(2), 902, 3);
        *ring.State(2) = BlockState{kBlockOpen, 902, 3, 0, 0, 0, 0, 3, 0};
        // Blocks 3 and 4 were being written to the host's trace file: 3 got
        // there whole, 4 did not (the file ends below it).
        std::atomic<std::uint32_t> numbers{1};
        TraceOutput out;
        out.Configure(pattern, SessionHeader(), 1 << 20, &numbers);
        std::uint64_t offsets[2] = {};
        for (std::uint32_t k = 0; k < 2; ++k) {
            const std::uint32_t index = 3 + k;
            const std::uint32_t used = FillBlock(ring.Block(index), 903 + k, 0);
            format::BlockHeader2 h{};
            std::memcpy(&h, ring.Block(index), sizeof h);
            format::SealBlock(&h, ring.Block(index) + kHead, used);
            auto mark = [](void* o, std::uint32_t, std::uint64_t at) { *static_cast<std::uint64_t*>(o) = at; };
            Gone gone;
            ASSERT_EQ(out.Append(h, ring.Block(index) + kHead, {}, nullptr, 0, mark, &offsets[k], &gone), ERROR_SUCCESS);
            *ring.State(index) =
                BlockState{kBlockWriting, 903 + k, 0, 1, used, static_cast<std::uint32_t>(offsets[k]), kEventsPerBlock, 0, 0};
        }
        traceFile = out.ActivePath();
        out.Finish();
        ASSERT_EQ(truncate(traceFile.c_str(), static_cast<off_t>(offsets[1] + 100)), 0);
        slotsOffset = StageSlotsOffset(ring.maxSlots());
        ring.Close(/*removeFile=*/false);
    }
    ASSERT_EQ(truncate(stage.c_str(), static_cast<off_t>(slotsOffset + kSlotBytes)), 0);
    RecoveryResult r;
    EXPECT_TRUE(RecoverStage(stage, &r));
    EXPECT_EQ(access(stage.c_str(), F_OK), -1);
    EXPECT_EQ(r.eventsLost, 2u * kEventsPerBlock + 5 + 3)
        << "the sealed block, the one whose write did not complete, and what the two carried";

    std::map<std::pair<std::uint32_t, std::uint64_t>, int> seen;
    for (const std::string& path : TraceFiles(dir.path())) {
        const DecodedFile f = DecodeFile(path);
        EXPECT_TRUE(f.result.clean()) << path;
        EXPECT_EQ(f.result.missingSequences, 0u) << path << ": a gap no record accounts for";
        for (const DecodedEvent& e : f.events) ++seen[{e.threadId, e.sequence}];
    }
    for (std::uint32_t tid : {900u, 903u}) {
        for (std::uint64_t q = 0; q < kEventsPerBlock; ++q) EXPECT_EQ((seen[{tid, q}]), 1) << "thread " << tid << " sequence " << q;
    }
    for (const auto& [key, n] : seen) EXPECT_TRUE(key.first == 900 || key.first == 903) << "thread " << key.first;
    const auto lost = LostRecords(dir.path());
    const std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> want = {
        {{901, 0}, 5 + kEventsPerBlock}, {{902, 0}, 3}, {{904, 0}, kEventsPerBlock}};
    EXPECT_EQ(lost, want);
    const std::string said = lines.Said();
    EXPECT_NE(said.find("3 blocks lost their bytes, 108 of their events counted lost"), std::string::npos) << said;
    EXPECT_NE(said.find("the events of 1 lost uncounted (thread 902 from sequence 3)"), std::string::npos) << said;
}

// The file cut inside its states: nothing is known of the blocks past the
// cut, and the line says so.
TEST(AdoptionCutShortTest, AStagingFileCutInsideItsStatesSaysItsBlocksAreLost) {
    TempDir dir, viewer;
    DebugLines lines(viewer.path());
    ASSERT_TRUE(lines.bound());
    const std::string stage = dir.path() + "/dead.vlstage";
    const StageHeader sh = DeadHostHeader(4247, dir.path() + "/dead-%d.etl");
    {
        StageRing ring;
        ASSERT_EQ(ring.Open(stage, sh, kSlotBytes, 2, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
        FillBlock(ring.Block(0), 950, 0);
        *ring.State(0) = BlockState{kBlockOpen, 950, 0, 0, 0, 0, 0, 0, 0};
        ring.Close(/*removeFile=*/false);
    }
    ASSERT_EQ(truncate(stage.c_str(), kStageHeaderBytes), 0);
    RecoveryResult r;
    EXPECT_TRUE(RecoverStage(stage, &r));
    EXPECT_EQ(access(stage.c_str(), F_OK), -1);
    EXPECT_TRUE(TraceFiles(dir.path()).empty());
    const std::string said = lines.Said();
    EXPECT_NE(said.find("of process 4247 adopted"), std::string::npos) << said;
    EXPECT_NE(said.find("the states of blocks past its cut are gone"), std::string::npos) << said;
}

// The name of the trace file a block was being written to was taken by a
// file of another session since (the first was removed): that file is left
// as it is, and the block goes to a new file, whether its bytes are still in
// the staging file or a cut took them.
TEST(AdoptionCutShortTest, AFileOfAnotherSessionUnderTheNameIsLeftAsItIs) {
    for (const bool cut : {false, true}) {
        TempDir dir;
        const std::string stage = dir.path() + "/dead.vlstage";
        const std::string pattern = dir.path() + "/dead-%d.etl";
        const StageHeader sh = DeadHostHeader(4248, pattern);
        std::uint64_t slotsOffset = 0;
        {
            StageRing ring;
            ASSERT_EQ(ring.Open(stage, sh, kSlotBytes, 2, 8, ~std::uint64_t{0}), ERROR_SUCCESS);
            const std::uint32_t used = FillBlock(ring.Block(0), 960, 0);
            // Being written at 4096 of file 1 when the host died.
            *ring.State(0) = BlockState{kBlockWriting, 960, 0, 1, used, 4096, kEventsPerBlock, 0, 0};
            slotsOffset = StageSlotsOffset(ring.maxSlots());
            ring.Close(/*removeFile=*/false);
        }
        // File 1 now: another session's, long enough to hold the block there.
        format::FileHeader other = SessionHeader();
        other.processId = 5000;
        other.fileNumber = 1;
        other.headerCrc = format::Crc32c(&other, offsetof(format::FileHeader, headerCrc));
        std::vector<std::uint8_t> bytes(3 * kSlotBytes, 0);
        std::memcpy(bytes.data(), &other, sizeof other);
        const std::string taken = dir.path() + "/dead-1.etl";
        {
            std::ofstream f(taken, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (cut) {
            ASSERT_EQ(truncate(stage.c_str(), static_cast<off_t>(slotsOffset)), 0);
        }
        RecoveryResult r;
        EXPECT_TRUE(RecoverStage(stage, &r));
        const std::string now = Slurp(taken);
        EXPECT_TRUE(now.size() == bytes.size() && std::memcmp(now.data(), bytes.data(), bytes.size()) == 0)
            << (cut ? "cut: " : "") << "another session's file was changed";
        std::uint64_t events = 0;
        for (const std::string& path : TraceFiles(dir.path())) {
            if (path == taken) continue;
            for (const DecodedEvent& e : DecodeFile(path).events) events += e.threadId == 960 ? 1 : 0;
        }
        const auto lost = LostRecords(dir.path());
        if (cut) {
            EXPECT_EQ(events, 0u);
            EXPECT_EQ(lost.count({960, 0}), 1u) << "its events are counted lost";
        } else {
            EXPECT_EQ(events, kEventsPerBlock) << "the block went to a new file";
        }
    }
}

// ---- What a session's states carry --------------------------------------------

std::atomic<int> g_opens{0};
VorlogRegHandle g_nestedProvider = 0;
std::string g_stageToCut;

// At the first open, three writes from inside the write (as a signal
// handler's are) are refused; the second block's open carries their record.
// Then another process cuts the staging file below its blocks, and the host
// is killed.
void RefuseThenCutAndKill() {
    const int open = ++g_opens;
    if (open == 1) {
        for (std::uint32_t i = 0; i < 3; ++i) (void)WriteCounter(g_nestedProvider, 8, 4, 1, i, i);
    } else if (open == 2) {
        StageHeader sh{};
        const int fd = ::open(g_stageToCut.c_str(), O_RDWR);
        if (fd < 0 || pread(fd, &sh, sizeof sh, 0) != static_cast<ssize_t>(sizeof sh) ||
            ftruncate(fd, static_cast<off_t>(sh.slotsOffset)) != 0) {
            _exit(50);
        }
        raise(SIGKILL);
    }
}

class CarriedTest : public SessionTest<0x27CA77> {};

// A block opened with the record of events refused before it is cut from
// the staging file, and its host killed: the next start counts the refused
// events from the block's state, once.
TEST_F(CarriedTest, TheRefusedEventsABlockCarriedAreCountedWhenACutTakesIt) {
#if defined(VORLOG_TEST_TSAN)
    GTEST_SKIP() << "the killed host is a child that starts a session";
#endif
    const std::string pattern = dir_.path() + "/host-%d.etl";
    const ChildOutcome killed = RunInChild([&](const ChildSteps& step) {
        step.Enter("a session");
        if (Start(dir_.path()) != ERROR_SUCCESS) return 40;
        g_nestedProvider = provider_;
        g_stageToCut = StagePathFor(pattern);
        SetBlockOpenedForTest(&RefuseThenCutAndKill);
        step.Enter("writes until the kill");
        for (std::uint32_t i = 0; i < 100000; ++i) {
            if (WriteCounter(provider_, 7, 4, 1, i, i) != 0) return 41;
        }
        return 42;
    });
    ASSERT_EQ(killed.ending.rfind("signal " + std::to_string(SIGKILL), 0), 0u) << killed.ending;
    ASSERT_TRUE(WaitForLocksGone(dir_.path(), 10)) << "the killed host's locks outlived it";
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);  // adopts what the host left
    Stop();
    std::uint32_t tid = 0;
    std::uint64_t events = 0;
    for (const DecodedEvent& e : AllEvents(dir_.path())) {
        if (e.id != 7) continue;
        tid = e.threadId;
        EXPECT_EQ(e.sequence, events) << "each event once, in order";
        ++events;
    }
    ASSERT_GT(events, 0u) << "the first block never reached the trace";
    const auto lost = LostRecords(dir_.path());
    const std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> want = {{{tid, events}, 3}};
    EXPECT_EQ(lost, want) << "the three refused events, after the first block's";
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStageTest, ::testing::ValuesIn(kDamaged),
                         [](const ::testing::TestParamInfo<DamagedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorlog::trace::testing
