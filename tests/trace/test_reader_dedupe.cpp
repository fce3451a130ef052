// A block that lies in two places (a writer killed between appending it and
// recording so is adopted and written again) is read once: by the merge that
// vorlogctl and the reader API read through, whole or cut short, in one file
// or across files; blocks that only look alike are both read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "trace_builder.h"
#include "trace_support.h"
#include "vorlog/reader.h"
#include "vorlog/traceformat/merge.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint32_t kSlot = 4096;

struct Built {
    std::uint32_t processId = 77;
    std::uint64_t startRealtimeNs = kBuiltStartRealtimeNs;
    std::vector<BuiltBlock> blocks;
    std::size_t cutTo = 0;  // bytes kept, 0: all
};

std::vector<std::uint8_t> Bytes(const Built& f) {
    std::vector<std::uint8_t> out = BuiltHeader(f.processId, kSlot);
    if (f.startRealtimeNs != kBuiltStartRealtimeNs) {
        format::FileHeader fh;
        std::memcpy(&fh, out.data(), sizeof fh);
        fh.sessionStartRealtimeNs = f.startRealtimeNs;
        fh.headerCrc = format::Crc32c(&fh, offsetof(format::FileHeader, headerCrc));
        std::memcpy(out.data(), &fh, sizeof fh);
    }
    for (const BuiltBlock& b : f.blocks) {
        const std::vector<std::uint8_t> slot = BuiltBlockBytes(b, kSlot);
        out.insert(out.end(), slot.begin(), slot.end());
    }
    if (f.cutTo != 0) out.resize(f.cutTo);
    return out;
}

struct Got {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> events;  // process, thread, sequence
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> lost;    // thread, first, count
    std::uint64_t duplicateBlocks = 0;
    std::uint64_t duplicateRecords = 0;
};

Got Merge(const std::vector<std::vector<std::uint8_t>>& files) {
    TraceMerge::Filters keepLost;
    keepLost.lost = [](const TraceLost&, std::size_t) { return true; };
    TraceMerge merge(
        files.size(),
        [&](std::size_t i, std::string*) -> std::unique_ptr<TraceSource> {
            return std::make_unique<MemorySource>(files[i].data(), files[i].size());
        },
        keepLost);
    Got got;
    MergedRecord m;
    while (merge.Next(&m)) {
        if (m.event != nullptr) {
            got.events.emplace_back(m.event->processId, m.event->threadId, m.event->sequence);
        } else {
            got.lost.emplace_back(m.lost->threadId, m.lost->firstSequence, m.lost->count);
        }
    }
    got.duplicateBlocks = merge.duplicateBlocks();
    got.duplicateRecords = merge.duplicateRecords();
    return got;
}

// Events (process, thread, first .. first + n - 1), in sequence order.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> EventRun(std::uint32_t pid, std::uint32_t tid,
                                                                          std::uint64_t first, std::uint64_t n) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> out;
    for (std::uint64_t s = first; s < first + n; ++s) out.emplace_back(pid, tid, s);
    return out;
}

BuiltBlock Block(std::uint32_t tid, std::uint64_t firstSeq, std::uint64_t base, std::uint32_t events = 20) {
    BuiltBlock b;
    b.threadId = tid;
    b.firstSeq = firstSeq;
    b.baseTimeNs = base;
    b.events = events;
    return b;
}

// Where the file header and the first block's first `records` event records end.
std::size_t InsideFirstBlock(std::uint32_t events) {
    // header, block header, definition (40), then 16 bytes per 8-byte event
    return sizeof(format::FileHeader) + sizeof(format::BlockHeader2) + 40 + 16 * events;
}

struct CopyCase {
    const char* name;
    std::vector<Built> files;
    std::size_t events;            // each exactly once: the union of the blocks' events
    std::uint64_t duplicateBlocks;  // 0: no copies, every block delivered whole
};

class ReaderDedupeTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ReaderDedupeTest, EveryEventOfACopiedBlockIsDeliveredOnceAndInOrder) {
    const CopyCase& c = GetParam();
    std::vector<std::vector<std::uint8_t>> files;
    for (const Built& f : c.files) files.push_back(Bytes(f));
    const Got got = Merge(files);
    EXPECT_EQ(got.events.size(), c.events);
    EXPECT_EQ(got.duplicateBlocks, c.duplicateBlocks);
    if (c.duplicateBlocks == 0) return;  // alike blocks of one thread and sequence: both are there
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> unique(got.events.begin(), got.events.end());
    EXPECT_EQ(unique.size(), got.events.size()) << "an event was delivered twice";
    // A thread's events come in sequence order, whichever copy delivered them.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> next;
    for (const auto& [pid, tid, seq] : got.events) {
        auto [it, added] = next.try_emplace({pid, tid}, seq);
        EXPECT_GE(seq, it->second) << "thread " << tid;
        it->second = seq + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ReaderDedupeTest,
    ::testing::Values(
        CopyCase{"InTwoFiles", {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000), Block(5, 20, 3'000'000)}},
                                {77, kBuiltStartRealtimeNs, {Block(5, 20, 3'000'000), Block(5, 40, 4'000'000)}}},
                 60, 1},
        CopyCase{"TwiceInOneFile",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000), Block(5, 0, 2'000'000), Block(6, 0, 2'000'000)}}},
                 40, 1},
        CopyCase{"ThreeTimes",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000), Block(5, 20, 2'500'000)}}},
                 40, 2},
        // A copy the kill cut short, first or last: the rest comes from the whole one.
        CopyCase{"CutShortThenWhole",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}, InsideFirstBlock(7)},
                  {77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}}},
                 20, 1},
        CopyCase{"WholeThenCutShort",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}, InsideFirstBlock(7)}},
                 20, 1},
        // Alike but not copies: another process, another session of the
        // process, another base time of the same thread and sequence.
        CopyCase{"OtherProcess",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {78, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}}},
                 40, 0},
        CopyCase{"OtherSession",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {77, kBuiltStartRealtimeNs + 1000, {Block(5, 0, 1'999'000)}}},
                 40, 0},
        CopyCase{"OtherThread",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000)}},
                  {77, kBuiltStartRealtimeNs, {Block(6, 0, 2'000'000)}}},
                 40, 0},
        CopyCase{"OtherBaseTime",
                 {{77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000), Block(5, 0, 2'000'001)}}}, 40, 0}),
    [](const ::testing::TestParamInfo<CopyCase>& i) { return i.param.name; });

// Blocks of the same name whose sealed records differ are two blocks.
TEST(ReaderDedupe, TwoSealedBlocksOfOneNameButOtherRecordsAreBothDelivered) {
    BuiltBlock a = Block(5, 0, 2'000'000, 10);
    BuiltBlock b = a;
    b.payloadBytes = 12;
    const Got got = Merge({Bytes({77, kBuiltStartRealtimeNs, {a}}), Bytes({77, kBuiltStartRealtimeNs, {b}})});
    EXPECT_EQ(got.events.size(), 20u);
    EXPECT_EQ(got.duplicateBlocks, 0u);
}

// The lost-events record of a copied block is counted once, or the losses
// of a trace would be overstated.
TEST(ReaderDedupe, ALostEventsRecordInACopiedBlockIsDeliveredOnce) {
    BuiltBlock b = Block(5, 30, 2'000'000);
    b.lost = 30;
    b.lostFirstSeq = 0;
    const Got got = Merge({Bytes({77, kBuiltStartRealtimeNs, {b}}), Bytes({77, kBuiltStartRealtimeNs, {b}})});
    ASSERT_EQ(got.lost.size(), 1u);
    EXPECT_EQ(got.lost[0], std::make_tuple(5u, std::uint64_t{0}, 30u));
    EXPECT_EQ(got.events, EventRun(77, 5, 30, 20));
    EXPECT_EQ(got.duplicateRecords, 21u) << "the lost-events record and the 20 events";
}

// Every block of a long trace copied whole into a second file (an adopter
// that wrote everything again): each event once, from blocks of many
// threads interleaved in time.
TEST(ReaderDedupe, ALongTraceCopiedWholeIsDeliveredOnce) {
    Built a;
    for (std::uint32_t k = 0; k < 300; ++k) a.blocks.push_back(Block(1 + k % 4, (k / 4) * 20, 2'000'000 + k * 500));
    const Got got = Merge({Bytes(a), Bytes(a), Bytes(a)});
    EXPECT_EQ(got.events.size(), 300u * 20);
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> unique(got.events.begin(), got.events.end());
    EXPECT_EQ(unique.size(), got.events.size());
    EXPECT_EQ(got.duplicateBlocks, 600u);
}

void Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// What users read through: vorlogctl over a directory holding a file and a
// copy of one of its blocks, and the reader API over a file holding a block
// twice.
TEST(ReaderDedupe, VorlogctlAndTheReaderApiShowACopiedBlockOnce) {
    TempDir dir;
    BuiltBlock withLoss = Block(5, 20, 3'000'000);
    withLoss.lost = 4;
    withLoss.lostFirstSeq = 16;
    Save(dir.path() + "/t-1.etl", Bytes({77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000, 16), withLoss}}));
    Save(dir.path() + "/t-2.etl", Bytes({77, kBuiltStartRealtimeNs, {withLoss, Block(5, 40, 4'000'000)}}));
    const ToolRun dump = Vorlogctl(dir.path(), "dump " + dir.path());
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    std::size_t events = 0, lostLines = 0;
    for (std::size_t at = 0; (at = dump.out.find('\n', at)) != std::string::npos; ++at) ++events;
    for (std::size_t at = 0; (at = dump.out.find("lost=4 first_sequence=16", at)) != std::string::npos; ++at) ++lostLines;
    EXPECT_EQ(lostLines, 1u) << dump.out;
    EXPECT_EQ(events, 16u + 20 + 20 + 1) << dump.out;

    Save(dir.path() + "/twice.etl",
         Bytes({77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000), Block(5, 0, 2'000'000), Block(5, 20, 3'000'000)}}));
    VorlogTraceReader* r = nullptr;
    ASSERT_EQ(VorlogTraceOpen((dir.path() + "/twice.etl").c_str(), &r), 0u);
    std::vector<std::uint64_t> seqs;
    VorlogTraceEvent e;
    while (VorlogTraceNext(r, &e) == 0) seqs.push_back(e.Sequence);
    VorlogTraceClose(r);
    std::vector<std::uint64_t> want(40);
    for (std::uint64_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(seqs, want);
}

std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// dump --follow finds the copy in a file that appears after the original
// was printed (the adopter writes it later): printed once all the same, with
// its lost-events record, and what is new in that file is printed.
TEST(ReaderDedupe, FollowPrintsABlockFoundAgainOnALaterPollOnce) {
    TempDir dir, scratch;
    BuiltBlock withLoss = Block(5, 20, 3'000'000);
    withLoss.lost = 4;
    withLoss.lostFirstSeq = 16;
    Save(dir.path() + "/t-1.etl", Bytes({77, kBuiltStartRealtimeNs, {Block(5, 0, 2'000'000, 16), withLoss}}));
    const std::string out = scratch.path() + "/follow.txt";
    const std::string cmd = "VORLOGCTL_FOLLOW_IDLE_ROUNDS=10 " + std::string(VORLOGCTL) + " dump --follow -n all " +
                            dir.path() + " >" + out + " 2>" + scratch.path() + "/err.txt";
    std::thread follower([&] { EXPECT_EQ(std::system(cmd.c_str()), 0); });
    for (int i = 0; i < 500 && Lines(Slurp(out)) < 16 + 1 + 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Lines(Slurp(out)), 16u + 1 + 20) << "the first file, before its copy appears";
    Save(dir.path() + "/t-2.etl", Bytes({77, kBuiltStartRealtimeNs, {withLoss, Block(5, 40, 4'000'000)}}));
    follower.join();
    const std::string text = Slurp(out);
    EXPECT_EQ(Lines(text), 16u + 1 + 20 + 20) << text;
    std::size_t lostLines = 0;
    for (std::size_t at = 0; (at = text.find("lost=4 first_sequence=16", at)) != std::string::npos; ++at) ++lostLines;
    EXPECT_EQ(lostLines, 1u);
}

}  // namespace
}  // namespace vorlog::trace::testing
