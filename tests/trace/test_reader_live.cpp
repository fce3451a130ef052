// A file still being written (its writer holds the lock) may end in a block
// that is only partly there. The reader shows the whole blocks before it and
// reports no damage; the same bytes in a completed file are damage; and
// `dump --follow` shows the block once it is whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "trace_builder.h"
#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint32_t kSlot = 4096;
constexpr std::uint32_t kPerBlock = 20;

BuiltBlock Block(std::uint32_t k) {
    BuiltBlock b;
    b.threadId = 7;
    b.firstSeq = std::uint64_t{k} * kPerBlock;
    b.baseTimeNs = kBuiltStartMonotonicNs + std::uint64_t{k} * 1000000;
    b.events = kPerBlock;
    return b;
}

// Two whole blocks, then the third in the given state.
enum class Tail { kTornRecords, kTornHeader, kBadChecksum, kUnsealed };

std::vector<std::uint8_t> FileWith(Tail tail) {
    std::vector<std::uint8_t> file = BuiltHeader(42, kSlot);
    for (std::uint32_t k = 0; k < 2; ++k) {
        const auto b = BuiltBlockBytes(Block(k), kSlot);
        file.insert(file.end(), b.begin(), b.end());
    }
    BuiltBlock last = Block(2);
    last.sealed = tail != Tail::kUnsealed;
    std::vector<std::uint8_t> b = BuiltBlockBytes(last, kSlot);
    switch (tail) {
        case Tail::kTornRecords: b.resize(200); break;  // a pwrite seen half done
        case Tail::kTornHeader: b.resize(20); break;
        case Tail::kBadChecksum: b[sizeof(format::BlockHeader2) + 60] ^= 0x40; break;
        case Tail::kUnsealed: break;
    }
    file.insert(file.end(), b.begin(), b.end());
    return file;
}

struct Case {
    const char* name;
    Tail tail;
    // A completed file: what the last block gives.
    std::uint64_t completedEvents;
    bool completedDamage;
};

const Case kCases[] = {
    {"torn records", Tail::kTornRecords, 2 * kPerBlock + 7, true},  // the records the 200 bytes hold, as before
    {"torn header", Tail::kTornHeader, 2 * kPerBlock, true},
    {"bad checksum", Tail::kBadChecksum, 2 * kPerBlock, true},
    // A writer of the old engine killed before it sealed: read to the last committed record.
    {"unsealed", Tail::kUnsealed, 3 * kPerBlock, false},
};

TEST(LiveFileTest, AnIncompleteLastBlockEndsWhatALiveFileShowsAndIsDamageInACompletedOne) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = FileWith(c.tail);
        for (const bool live : {true, false}) {
            SCOPED_TRACE(live ? "live" : "completed");
            std::vector<std::uint64_t> seqs;
            const TraceDecodeResult r = DecodeTrace(
                file.data(), file.size(), [&](const TraceEvent& e) { seqs.push_back(e.sequence); }, {},
                ScanOptions{live});
            ASSERT_TRUE(r.headerOk);
            EXPECT_EQ(seqs.size(), live ? 2 * kPerBlock : c.completedEvents);
            EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
            EXPECT_EQ(r.problems.empty(), live || !c.completedDamage)
                << (r.problems.empty() ? "" : r.problems[0].message);
        }
    }
}

// The file of a writer that holds the engine's lock on it, as the engine takes it.
class LockedFile {
public:
    explicit LockedFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        locked_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~LockedFile() { Release(); }
    bool locked() const { return locked_; }
    void Append(const std::vector<std::uint8_t>& bytes, off_t at) {
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool locked_ = false;
};

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

std::size_t LineCount(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// vorlogctl finds out for itself that a file is live, from its writer's lock.
TEST(LiveFileTest, DumpProbesTheWritersLock) {
    TempDir dir;
    const std::string path = dir.path() + "/live-1.etl";
    WriteFile(path, FileWith(Tail::kTornRecords));
    {
        LockedFile writer(path);
        ASSERT_TRUE(writer.locked());
        const ToolRun r = Vorlogctl(dir.path(), "dump " + path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(LineCount(r.out), 2 * kPerBlock);
        EXPECT_EQ(r.err.find("truncated"), std::string::npos) << r.err;
    }
    const ToolRun r = Vorlogctl(dir.path(), "dump " + path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(path + ": truncated"), std::string::npos) << r.err;
}

// --follow shows the torn block on a later poll, once its writer has completed it.
TEST(LiveFileTest, FollowShowsABlockOnceItIsWhole) {
    TempDir dir, scratch;
    const std::string path = dir.path() + "/live-1.etl";
    const std::vector<std::uint8_t> torn = FileWith(Tail::kTornRecords);
    WriteFile(path, torn);
    LockedFile writer(path);
    ASSERT_TRUE(writer.locked());
    // Its output in a file the test reads while it runs.
    const std::string out = scratch.path() + "/follow.txt";
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(outFd, 0);
    vorlog::testing::ChildOptions followOptions;
    followOptions.env = {"VORLOGCTL_FOLLOW_IDLE_ROUNDS=10"};
    followOptions.stdoutFd = outFd;
    vorlog::testing::Child follower({VORLOGCTL, "dump", "--follow", "-n", "all", path}, followOptions);
    close(outFd);
    auto waitFor = [&](std::size_t lines) {
        for (int i = 0; i < 200 && LineCount(Slurp(out)) < lines; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return LineCount(Slurp(out));
    };
    EXPECT_EQ(waitFor(2 * kPerBlock), 2 * kPerBlock);
    // The writer completes the block, sealed, while it still holds the file.
    BuiltBlock last = Block(2);
    const std::vector<std::uint8_t> block = BuiltBlockBytes(last, kSlot);
    writer.Append(block, static_cast<off_t>(torn.size() - 200));
    EXPECT_EQ(waitFor(3 * kPerBlock), 3 * kPerBlock);
    writer.Release();
    const vorlog::testing::ChildResult followed = follower.Wait();
    EXPECT_EQ(followed.Ending(), "exit 0") << followed.err;
    const std::string text = Slurp(out);
    EXPECT_EQ(LineCount(text), 3 * kPerBlock) << "each event once";
    EXPECT_EQ(followed.err.find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace vorlog::trace::testing
