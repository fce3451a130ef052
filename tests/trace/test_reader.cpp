// The decoder on damaged input: every intact buffer still decodes, damage is
// reported with its kind and offset, and nothing crashes. Also the SIGKILL
// case: a host killed after a flush leaves files whose flushed events decode.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "trace_support.h"
#include "vorlog/traceformat/format.h"
#include "vorlog/traceformat/merge.h"

// Handed to posix_spawn below, so the crash host runs with the environment of the test.
extern char** environ;

namespace vorlog::trace::testing {
namespace {

// One real file with several buffers from two threads, made once.
class DamagedFileTest : public ::testing::Test {
protected:
    // Keeps the whole file in memory. Tests must damage a copy of `bytes_`, never the vector
    // itself, because the later ones take it as the pristine reference.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        PropertiesBlock block(dir_->path() + "/r-%d.etl", /*bufferKb=*/4);
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
        const VorlogGuid guid = MakeGuid(0xD1);
        VorlogRegHandle p = 0;
        ASSERT_EQ(VorlogEventRegister(&guid, nullptr, nullptr, &p), 0u);
        const GUID g = ToGuid(guid);
        ASSERT_EQ(os::EnableTraceEx2(h, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 0, nullptr), ERROR_SUCCESS);
        // Two threads of 500 events with ids 1 and 2 give the 1000 events that the tests count on.
        auto writer = [p](std::uint16_t id) {
            for (std::uint32_t i = 0; i < 500; ++i) WriteCounter(p, id, 4, 1, i, i);
        };
        std::thread a(writer, 1), b(writer, 2);
        a.join();
        b.join();
        ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        VorlogEventUnregister(p);
        const auto files = TraceFiles(dir_->path());
        // The events must fit one file, since only files[0] is loaded; more events per writer
        // could make the session roll.
        ASSERT_EQ(files.size(), 1u);
        std::string error;
        bytes_ = new std::vector<std::uint8_t>;
        ASSERT_TRUE(ReadTraceFile(files[0], bytes_, &error)) << error;
    }
    static void TearDownTestSuite() {
        delete bytes_;
        delete dir_;
    }

    // Decodes from memory and checks on each call that the number of events delivered equals the
    // number reported. `events` may be null when the caller needs only the result.
    static TraceDecodeResult Decode(const std::vector<std::uint8_t>& b, std::uint64_t* events = nullptr) {
        std::uint64_t n = 0;
        TraceDecodeResult r = DecodeTrace(b.data(), b.size(), [&](const TraceEvent&) { ++n; });
        EXPECT_EQ(n, r.events);
        if (events != nullptr) *events = n;
        return r;
    }

    // Offsets of the blocks of the pristine file: packed, each as long as its capacity.
    static std::vector<std::size_t> BlockOffsets() {
        format::FileHeader fh;
        std::memcpy(&fh, bytes_->data(), sizeof fh);
        std::vector<std::size_t> out;
        for (std::size_t at = fh.headerSize; at + sizeof(format::BlockHeader2) <= bytes_->size();) {
            format::BlockHeader2 h;
            std::memcpy(&h, bytes_->data() + at, sizeof h);
            if (h.magic != format::kBlockMagic2 || h.capacity < sizeof h) break;
            out.push_back(at);
            at += h.capacity;
        }
        return out;
    }

    // Events of the block at `at`: what is missing when it is blanked out.
    static std::uint64_t EventsOfBlock(std::size_t at) {
        std::vector<std::uint8_t> b = *bytes_;
        format::BlockHeader2 h;
        std::memcpy(&h, b.data() + at, sizeof h);
        std::memset(b.data() + at, 0, std::min<std::size_t>(h.capacity, b.size() - at));
        std::uint64_t all = 0, without = 0;
        Decode(*bytes_, &all);
        Decode(b, &without);
        return all - without;
    }

    static TempDir* dir_;
    static std::vector<std::uint8_t>* bytes_;
};
TempDir* DamagedFileTest::dir_ = nullptr;
std::vector<std::uint8_t>* DamagedFileTest::bytes_ = nullptr;

TEST_F(DamagedFileTest, ThePristineFileDecodesCleanly) {
    std::uint64_t events = 0;
    const TraceDecodeResult r = Decode(*bytes_, &events);
    EXPECT_TRUE(r.clean());
    EXPECT_EQ(events, 1000u);
    EXPECT_GT(r.blocks, 4u) << "several 4 KB buffers";
    EXPECT_EQ(r.openBlocks, 0u) << "the stop seals every block";
    EXPECT_EQ(r.info.versionMajor, format::kVersionPacked);
    EXPECT_EQ(r.info.loggerName, kLogger);
    EXPECT_EQ(r.info.fileNumber, 1u);
    EXPECT_EQ(r.info.processId, static_cast<std::uint32_t>(getpid()));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// `damage` gets its own copy of the bytes and returns the file to decode.
struct HeaderCase {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> damage;
    TraceProblemKind kind;
};

// The suite setup is inherited, so this suite records a file of its own. The static pointers are
// shared with the base, which works because suites run one after the other.
class FileHeaderDamageTest : public DamagedFileTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(FileHeaderDamageTest, NothingDecodesAndTheReasonIsGiven) {
    std::uint64_t events = 0;
    const TraceDecodeResult r = Decode(GetParam().damage(*bytes_), &events);
    EXPECT_EQ(events, 0u);
    // Exactly one problem: after a bad file header the decoder must stop, not go on to report
    // blocks it cannot place.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].kind, GetParam().kind);
    EXPECT_FALSE(r.problems[0].message.empty());
}

const HeaderCase kHeaderCases[] = {
    {"Text",
     [](auto) {
         const char t[] = "Windows Registry Editor Version 5.00\r\n";
         return std::vector<std::uint8_t>(t, t + sizeof t);
     },
     TraceProblemKind::kNotATrace},
    {"MagicOnly", [](auto b) { return std::vector<std::uint8_t>(b.begin(), b.begin() + 8); },
     TraceProblemKind::kTruncated},
    {"HalfHeader", [](auto b) { return std::vector<std::uint8_t>(b.begin(), b.begin() + 50); },
     TraceProblemKind::kTruncated},
    {"NewerMajorVersion",
     [](auto b) {
         b[8] = format::kVersionPacked + 1;
         return b;
     },
     TraceProblemKind::kUnsupportedVersion},
    {"HeaderBitFlip",
     [](auto b) {
         b[20] ^= 0x10;  // the process id
         return b;
     },
     TraceProblemKind::kCorruptHeader},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileHeaderDamageTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that ends inside its last block (a copy taken while it grew, a cut
// disk) yields the records that are whole before the cut, and says so.
TEST_F(DamagedFileTest, ATornTailIsReportedAndEveryWholeRecordBeforeItDecodes) {
    const std::vector<std::size_t> blocks = BlockOffsets();
    const std::size_t lastStart = blocks.back();
    std::uint64_t before = 0, all = 0;
    Decode(*bytes_, &all);
    {
        // A file cut exactly where a block begins is clean: nothing in it is half there. The count
        // of this head is the floor for the torn files below.
        std::vector<std::uint8_t> head(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(lastStart));
        ASSERT_TRUE(Decode(head, &before).clean());
    }
    std::uint64_t previous = before;
    // Starts one byte into the last block. A step of 7 makes the cuts land at changing alignments,
    // in the block header, in record headers and in payloads.
    for (std::size_t cut = lastStart + 1; cut < bytes_->size(); cut += 7) {
        std::vector<std::uint8_t> torn(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(cut));
        std::uint64_t events = 0;
        const TraceDecodeResult r = Decode(torn, &events);
        EXPECT_GE(events, previous) << "cut at " << cut << ": a later cut keeps every event an earlier one had";
        EXPECT_LT(events, all) << "cut at " << cut;
        previous = events;
        ASSERT_EQ(r.problems.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(r.problems[0].kind, TraceProblemKind::kTruncated);
        // The offset names the start of the torn block, not the place of the cut, so it stays the
        // same for every cut.
        EXPECT_EQ(r.problems[0].offset, lastStart);
    }
    EXPECT_GT(previous, before) << "the whole records of the torn block were delivered";
}

TEST_F(DamagedFileTest, ADamagedBlockIsSkippedAndTheOthersDecode) {
    const std::vector<std::size_t> blocks = BlockOffsets();
    ASSERT_GE(blocks.size(), 3u);
    // The second block has neighbours on both sides, so the test shows that decoding resumes after
    // the damage as well as that it works before it.
    const std::size_t victim = blocks[1];
    const std::uint64_t inVictim = EventsOfBlock(victim);
    ASSERT_GT(inVictim, 0u);
    std::uint64_t all = 0;
    Decode(*bytes_, &all);

    struct Damage {
        const char* what;
        std::size_t offset;
    };
    for (const Damage& d : {Damage{"payload byte", victim + sizeof(format::BlockHeader2) + 60},
                            Damage{"header byte", victim + 9}, Damage{"magic", victim},
                            Damage{"seal", victim + offsetof(format::BlockHeader2, payloadCrc)}}) {
        std::vector<std::uint8_t> b = *bytes_;
        // XOR with a nonzero value changes the byte whatever it was, so no case can turn out to be
        // undamaged by chance.
        b[d.offset] ^= 0x5A;
        std::uint64_t events = 0;
        const TraceDecodeResult r = Decode(b, &events);
        if (std::string(d.what) == "seal") {
            // A broken seal leaves an open block: its committed records still count.
            EXPECT_EQ(events, all) << d.what;
            EXPECT_EQ(r.openBlocks, 1u);
            continue;
        }
        // The block is dropped as a whole: even its records ahead of the damaged byte are not
        // delivered.
        EXPECT_EQ(events, all - inVictim) << d.what;
        ASSERT_EQ(r.problems.size(), 1u) << d.what;
        EXPECT_EQ(r.problems[0].kind, TraceProblemKind::kCorruptBlock) << d.what;
        EXPECT_EQ(r.problems[0].offset, victim) << d.what;
    }
}

TEST_F(DamagedFileTest, GarbageBetweenBlocksIsSkippedAndTheNextBlockFound) {
    const std::vector<std::size_t> blocks = BlockOffsets();
    std::vector<std::uint8_t> b = *bytes_;
    // The 64 bytes push the third block and all later ones off the grid of buffer-sized slots. The
    // decoder has to search for the next block instead of stepping to it, and reports the gap
    // once.
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(blocks[2]), 64, 0xEE);
    std::uint64_t all = 0, events = 0;
    Decode(*bytes_, &all);
    const TraceDecodeResult r = Decode(b, &events);
    EXPECT_EQ(events, all);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].kind, TraceProblemKind::kCorruptBlock);
}

TEST_F(DamagedFileTest, RandomDamageNeverCrashesTheDecoder) {
    // A fixed seed and a simple generator give the same 300 files on each run, so a failure can be
    // repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> b = *bytes_;
        for (int k = 0; k < 8; ++k) b[next() % b.size()] = static_cast<std::uint8_t>(next());
        // The new length lies between 0 and the full size, so the file is only ever cut. The + 1
        // keeps the full length possible and the divisor above zero.
        b.resize(next() % (b.size() + 1));
        const TraceDecodeResult r = Decode(b);
        // Damage may cost events but must not make up new ones beyond the 1000 written.
        EXPECT_LE(r.events, 1000u);
    }
}

// The host is killed while its threads write, at a moment it names itself
// (after every thread has written 2 x kPerThread events, half of them after
// the last flush): every one of those events is read exactly once, flushed
// or not, no file is damaged, and the listing reports the dead writer's
// files as completed, so that retention's quota applies to them.
TEST(CrashTest, AHostKilledWhileWritingLeavesEveryAcceptedEventDecodable) {
    TempDir dir;
    constexpr int kThreads = 3;
    constexpr std::uint32_t kPerThread = 20000;  // well over 1 MB in all: several files
    vorlog::testing::ChildOptions hostOptions;
    hostOptions.outputPipe = true;
    vorlog::testing::Child host(
        {VORLOG_TRACE_CRASH_HOST, dir.path(), std::to_string(kThreads), std::to_string(kPerThread)}, hostOptions);
    ASSERT_TRUE(host.started()) << host.command();
    std::string said;
    char c = 0;
    while (said.find("written\n") == std::string::npos && read(host.out(), &c, 1) == 1) said.push_back(c);
    const vorlog::testing::ChildResult ended = host.Stop(SIGKILL);
    ASSERT_EQ(said, "flushed\nwritten\n") << "the host ended early: " << ended.Ending() << " " << ended.err;
    ASSERT_EQ(ended.signal, SIGKILL);
    ASSERT_TRUE(WaitForLocksGone(dir.path(), 20)) << "the killed host still holds its files";
    // What had not reached a trace file when the host died is adopted by the
    // next start in the directory.
    {
        PropertiesBlock next(dir.path() + "/next-%d.etl");
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, next.get()), ERROR_SUCCESS);
        ASSERT_EQ(os::ControlTraceA(h, nullptr, next.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    }
    for (const std::string& name : ListDir(dir.path())) {
        EXPECT_EQ(name.find(".vlstage"), std::string::npos) << name << " was left behind";
    }

    const std::vector<std::string> files = TraceFiles(dir.path());
    ASSERT_GE(files.size(), 2u);
    // As users read them, through the merge: each (writer, counter) once.
    std::map<std::pair<std::uint16_t, std::uint32_t>, int> read;
    TraceMerge merge(
        files.size(),
        [&](std::size_t i, std::string* error) -> std::unique_ptr<TraceSource> { return FileSource::Open(files[i], error); },
        {});
    MergedRecord m;
    while (merge.Next(&m)) {
        const TraceEvent& e = *m.event;
        ASSERT_EQ(e.payloadSize, 12u);
        std::uint32_t n = 0;
        std::uint64_t check = 0;
        std::memcpy(&n, e.payload, 4);
        std::memcpy(&check, e.payload + 4, 8);
        EXPECT_EQ(check, 0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(e.id) << 32) ^ n);
        EXPECT_EQ(e.sequence, n) << "writer " << e.id << ": every write took the next sequence number";
        if (++read[{e.id, n}] == 2) ADD_FAILURE() << "writer " << e.id << " counter " << n << " read twice";
    }
    for (std::uint16_t id = 0; id < kThreads; ++id) {
        std::uint32_t missing = 0;
        for (std::uint32_t n = 0; n < 2 * kPerThread; ++n) missing += read.count({id, n}) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "writer " << id << ": accepted events not read";
    }
    // The files as they lie: the kill may leave the block of the write in
    // flight both in a file and to be adopted; any other copy is a fault.
    std::map<std::pair<std::uint32_t, std::uint64_t>, int> copies;  // thread, sequence
    std::uint64_t blocksWithCopies = 0;
    for (const std::string& f : files) {
        std::string error;
        std::unique_ptr<FileSource> src = FileSource::Open(f, &error);
        ASSERT_NE(src, nullptr) << error;
        std::vector<TraceBlock> blocks;
        SchemaMap schemas;
        const TraceDecodeResult r = ScanTrace(*src, {}, &blocks, &schemas);
        EXPECT_TRUE(r.clean()) << f;
        for (const TraceProblem& p : r.problems) ADD_FAILURE() << f << ": " << p.message;
        std::vector<std::uint8_t> scratch;
        for (const TraceBlock& b : blocks) {
            bool copy = false;
            DecodeBlock(*src, r.info, b, schemas, &scratch,
                        [&](const TraceEvent& e) { copy = ++copies[{e.threadId, e.sequence}] > 1 || copy; }, {});
            blocksWithCopies += copy ? 1 : 0;
        }
    }
    EXPECT_LE(blocksWithCopies, 1u) << "blocks written twice beyond the one a kill can leave in two places";

    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA((dir.path() + "/*.etl").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        EXPECT_NE(os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime), 0)
            << fd.cFileName << ": its writer is gone, so it is completed";
    } while (os::FindNextFileA(h, &fd));
    os::FindClose(h);
}

// A file between its creation and its header (empty, or only the zeros of
// its reserved size) is an expected state, not damage: no events, no problem.
TEST(ReaderTest, AFileWithNoHeaderYetIsAnExpectedStateNotAProblem) {
    // An empty file, a few zeros and a full megabyte of them: the length must make no difference.
    for (std::size_t size : {std::size_t{0}, std::size_t{96}, std::size_t{1} << 20}) {
        const std::vector<std::uint8_t> zeros(size, 0);
        std::uint64_t n = 0;
        const TraceDecodeResult r = DecodeTrace(zeros.data(), zeros.size(), [&](const TraceEvent&) { ++n; });
        EXPECT_TRUE(r.noHeaderYet) << size;
        EXPECT_TRUE(r.clean()) << size;
        EXPECT_EQ(n, 0u);
    }
    std::vector<std::uint8_t> almost(4096, 0);
    // A single nonzero byte is enough to leave the expected state, even though there is no magic
    // to call it a trace.
    almost[100] = 1;
    EXPECT_FALSE(DecodeTrace(almost.data(), almost.size(), nullptr).clean()) << "zeros and something else is no trace";
}

// A version-1 file (48-byte records, CRC-32), as the engine wrote them before.
TEST(ReaderTest, AVersionOneFileStillDecodes) {
    // Builds the file by hand: a file header, one block header, then three records. Each checksum
    // is computed only after the fields it covers are set.
    std::vector<std::uint8_t> file(sizeof(format::FileHeader), 0);
    format::FileHeader fh{};
    std::memcpy(fh.magic, format::kFileMagic, sizeof fh.magic);
    fh.versionMajor = 1;
    fh.headerSize = sizeof fh;
    fh.fileNumber = 3;
    fh.processId = 4242;
    fh.sessionStartRealtimeNs = 1'700'000'000'000'000'000ull;
    fh.sessionStartMonotonicNs = 1000;
    fh.bufferSize = 65536;
    fh.maxFileSize = 1 << 20;
    fh.clock = format::kClockMonotonicNs;
    std::strcpy(fh.loggerName, kLogger);
    // Covers every byte ahead of the checksum field itself, so a header field changed after this
    // line would make the file corrupt.
    fh.headerCrc = format::Crc32(&fh, offsetof(format::FileHeader, headerCrc));
    std::memcpy(file.data(), &fh, sizeof fh);
    std::vector<std::uint8_t> records;
    for (std::uint32_t i = 0; i < 3; ++i) {
        format::RecordHeader rh{};
        // The size counts header and payload, 48 + 5 = 53, but not the padding. The resize below
        // rounds up with zeros so that the next record starts aligned.
        rh.size = sizeof rh + 5;
        rh.id = static_cast<std::uint16_t>(10 + i);
        rh.level = 4;
        rh.keyword = 0x1;
        rh.timestampNs = 2000 + i;
        std::memcpy(rh.provider, "0123456789abcdef", 16);
        const std::size_t at = records.size();
        records.resize(at + format::AlignUp(rh.size), 0);
        std::memcpy(records.data() + at, &rh, sizeof rh);
        std::memcpy(records.data() + at + sizeof rh, "hello", 5);
    }
    format::BlockHeader bh{};
    bh.magic = format::kBlockMagic;
    // Unlike the record size, this takes in the padding, because it is the distance to the end of
    // the block.
    bh.blockSize = static_cast<std::uint32_t>(sizeof bh + records.size());
    bh.threadId = 77;
    bh.recordCount = 3;
    // Records carry no number of their own in this block; the decoder counts up from here, which
    // gives 5, 6 and 7.
    bh.firstRecordSeq = 5;
    // Taken over the records with their padding, and before the header checksum, which has to come
    // last.
    bh.payloadCrc = format::Crc32(records.data(), records.size());
    bh.headerCrc = format::Crc32(&bh, offsetof(format::BlockHeader, headerCrc));
    file.insert(file.end(), reinterpret_cast<std::uint8_t*>(&bh), reinterpret_cast<std::uint8_t*>(&bh) + sizeof bh);
    file.insert(file.end(), records.begin(), records.end());

    std::vector<TraceEvent> events;
    // The copied events hold a pointer to the payload, not its bytes, so `file` must stay alive
    // and unchanged until the checks below are done.
    const TraceDecodeResult r = DecodeTrace(file.data(), file.size(), [&](const TraceEvent& e) { events.push_back(e); });
    EXPECT_TRUE(r.clean());
    EXPECT_EQ(r.info.versionMajor, 1);
    EXPECT_EQ(r.info.fileNumber, 3u);
    ASSERT_EQ(events.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].id, 10 + i);
        EXPECT_EQ(events[i].sequence, 5 + i);
        EXPECT_EQ(events[i].threadId, 77u);
        // Monotonic stamps become wall time by their distance from the session start: 2000 + i
        // less 1000 is 1000 + i nanoseconds after the real-time start.
        EXPECT_EQ(events[i].timeNs, fh.sessionStartRealtimeNs + 1000 + i);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[i].payload), events[i].payloadSize), "hello");
    }
}

}  // namespace
}  // namespace vorlog::trace::testing
