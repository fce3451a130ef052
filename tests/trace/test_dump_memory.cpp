// dump, export and the reader API read inputs far larger than the memory
// they may use: a directory of trace files that overlap in time, under an
// address-space limit well below their total size, as real processes. And
// a tool that runs out of memory says so and exits 1, never aborts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "trace_builder.h"
#include "trace_support.h"
#include "vorlog/reader.h"

namespace vorlog::trace::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

constexpr rlim_t kLimit = rlim_t{256} << 20;
constexpr std::uint32_t kSlot = 65536;
constexpr std::uint32_t kPerBlock = 60;  // events of 1000 bytes: a block nearly full
constexpr std::uint32_t kThreads = 4;
constexpr std::uint16_t kRareId = 7;     // the events of one block in the middle of the first file

// Reading 300 MB on a loaded machine: a deadline well past any normal run.
constexpr std::chrono::seconds kChildTimeout{240};

vorlog::testing::ChildOptions Bounded() {
    vorlog::testing::ChildOptions o;
    o.timeout = kChildTimeout;
    return o;
}

// vorlogctl ARGS, run in `scratch` in a child whose address space is limited.
vorlog::testing::ChildResult LimitedVorlogctl(const std::string& scratch, const std::vector<std::string>& args,
                                              rlim_t limit) {
    std::vector<std::string> argv{VORLOGCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string name = "vorlogctl";
    for (const std::string& a : args) name += " " + a;
    vorlog::testing::ChildOptions o = Bounded();
    o.cwd = scratch;
    std::vector<char*> v;
    for (std::string& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    const auto limitedExec = [&] {
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        execv(VORLOGCTL, v.data());
        return 127;
    };
    return vorlog::testing::Child::Fork(name, limitedExec, o).Wait();
}

// Files of kThreads threads each, their blocks interleaved in time across
// the files, so that a merge in time order holds every file open at once.
class BoundedMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (kSanitized) return;
        dir_ = new TempDir;
        const std::uint32_t blocks[] = {4800, 2400, 2400};  // 300 MB, 150 MB, 150 MB
        for (std::uint32_t f = 0; f < 3; ++f) {
            const std::string path = dir_->path() + "/big-" + std::to_string(f + 1) + ".etl";
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const std::vector<std::uint8_t> header = BuiltHeader(1000 + f, kSlot);
            ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
            // One slot per thread, patched per block: only the header's fields move.
            std::vector<std::vector<std::uint8_t>> slots;
            for (std::uint32_t t = 0; t < kThreads; ++t) {
                BuiltBlock b;
                b.threadId = (1000 + f) * 10 + t;
                b.events = kPerBlock;
                b.payloadBytes = 1000;
                slots.push_back(BuiltBlockBytes(b, kSlot));
            }
            for (std::uint32_t k = 0; k < blocks[f]; ++k) {
                const std::uint32_t t = k % kThreads;
                std::vector<std::uint8_t> slot;
                std::vector<std::uint8_t>* bytes = &slots[t];
                if (f == 0 && k == blocks[f] / 2) {
                    BuiltBlock rare;
                    rare.threadId = 99;
                    rare.eventId = kRareId;
                    rare.events = 3;
                    rare.baseTimeNs = kBuiltStartMonotonicNs + std::uint64_t{k} * 1000 + f;
                    rare.lost = 5;
                    slot = BuiltBlockBytes(rare, kSlot);
                    bytes = &slot;
                    ASSERT_EQ(write(fd, bytes->data(), kSlot), static_cast<ssize_t>(kSlot));
                    continue;
                } else {
                    format::BlockHeader2 h;
                    std::memcpy(&h, bytes->data(), sizeof h);
                    h.firstSeq = std::uint64_t{k / kThreads} * kPerBlock;
                    h.baseTimeNs = kBuiltStartMonotonicNs + std::uint64_t{k} * 1000 + f;
                    h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
                    std::memcpy(bytes->data(), &h, sizeof h);
                }
                ASSERT_EQ(write(fd, bytes->data(), kSlot), static_cast<ssize_t>(kSlot));
                if (f == 0 && t == 0) ++threadZeroBlocks_;
            }
            close(fd);
        }
        first_ = dir_->path() + "/big-1.etl";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (kSanitized) GTEST_SKIP() << "an address-space limit does not work under the sanitizers";
    }

    static TempDir* dir_;
    static std::string first_;
    static std::uint64_t threadZeroBlocks_;
    TempDir scratch_;
};

TempDir* BoundedMemoryTest::dir_ = nullptr;
std::string BoundedMemoryTest::first_;
std::uint64_t BoundedMemoryTest::threadZeroBlocks_ = 0;

// Every event of the 600 MB is decoded; the filters keep the output short.
TEST_F(BoundedMemoryTest, DumpAndExportReadADirectoryLargerThanTheirAddressSpace) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> out;  // text the output holds
        std::uint64_t lines = 0;       // lines it has, when not 0
    };
    const std::string json = scratch_.path() + "/trace.json";
    const Case cases[] = {
        {{"dump", "--event", std::to_string(kRareId), dir_->path()}, {"id=7", "lost=5"}},
        {{"dump", "--json", "--tid", "99", dir_->path()}, {"\"id\":7", "\"lost\":5"}},
        // The first file's first thread: each of its events once.
        {{"dump", "--tid", "10000", first_}, {"tid=10000"}, threadZeroBlocks_ * kPerBlock},
        {{"export", "--event", std::to_string(kRareId), dir_->path(), "-o", "-"}, {"\"traceEvents\"", "event 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const vorlog::testing::ChildResult r = LimitedVorlogctl(scratch_.path(), c.args, kLimit);
        EXPECT_EQ(r.Ending(), "exit 0") << r.err;
        for (const std::string& want : c.out) EXPECT_NE(r.out.find(want), std::string::npos) << want;
        if (c.lines != 0) {
            EXPECT_EQ(static_cast<std::uint64_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines);
        }
    }
}

// The reader API in a child under the same limit: every event of the 300 MB file.
TEST_F(BoundedMemoryTest, TheReaderApiReadsAFileLargerThanItsAddressSpace) {
    const auto readAll = [&] {
        const rlimit rl{kLimit, kLimit};
        setrlimit(RLIMIT_AS, &rl);
        VorlogTraceReader* r = nullptr;
        if (VorlogTraceOpen(first_.c_str(), &r) != 0) return 2;
        VorlogTraceEvent e;
        std::uint64_t n = 0, last = 0;
        bool ordered = true;
        while (VorlogTraceNext(r, &e) == 0) {
            ordered = ordered && e.TimeNs >= last;
            last = e.TimeNs;
            ++n;
        }
        VorlogTraceFileInfo info;
        VorlogTraceGetInfo(r, &info);
        VorlogTraceClose(r);
        return n == info.Events && n == (4800 - 1) * std::uint64_t{kPerBlock} + 3 && ordered ? 0 : 3;
    };
    EXPECT_EQ(vorlog::testing::Child::Fork("the reader API under the limit", readAll, Bounded()).Wait().Ending(),
              "exit 0")
        << "2: not opened, 3: wrong events or order";
}

// A block as large as a slot may be (16 MiB), under a limit that leaves less
// room than that: the tool says it ran out of memory and exits 1.
TEST_F(BoundedMemoryTest, AToolThatRunsOutOfMemorySaysSoAndExitsOne) {
    const std::string path = scratch_.path() + "/huge.etl";
    {
        constexpr std::uint32_t kHuge = 16u << 20;
        BuiltBlock b;
        b.events = 100;
        std::vector<std::uint8_t> bytes = BuiltHeader(1, kHuge);
        const std::vector<std::uint8_t> block = BuiltBlockBytes(b, kHuge);
        bytes.insert(bytes.end(), block.begin(), block.end());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    // The least address space in which the tool starts at all, to within 1 MiB.
    rlim_t lo = 1 << 20, hi = kLimit;
    ASSERT_EQ(LimitedVorlogctl(scratch_.path(), {"--version"}, hi).Ending(), "exit 0");
    while (hi - lo > (1 << 20)) {
        const rlim_t mid = lo + (hi - lo) / 2;
        (LimitedVorlogctl(scratch_.path(), {"--version"}, mid).Ending() == "exit 0" ? hi : lo) = mid;
    }
    for (const char* command : {"dump", "export"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, path};
        if (std::string(command) == "export") args.insert(args.end(), {"-o", scratch_.path() + "/x.json"});
        const vorlog::testing::ChildResult r = LimitedVorlogctl(scratch_.path(), args, hi + (4 << 20));
        EXPECT_EQ(r.Ending(), "exit 1") << r.err;
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
        // With room for the block it decodes.
        EXPECT_EQ(LimitedVorlogctl(scratch_.path(), args, kLimit).Ending(), "exit 0");
    }
}

}  // namespace
}  // namespace vorlog::trace::testing
