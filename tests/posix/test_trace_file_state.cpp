// The state of a trace file as the engine marks it and a listing reads it:
// both sides through trace_file_state.h, so that a change to either shows
// here rather than as retention deleting a live file.
#include "vorlog/platform/posix/trace_file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlog/platform/posix/filetime.h"

namespace {

using vorlog::posix::CompletedTimeFor;
using vorlog::posix::FileTimeFromUnix;
using vorlog::posix::FileTimeValue;
using vorlog::posix::ListedWriteTime;
using vorlog::posix::MakeFileTime;

class TraceFileStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        dirPath_ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlog-tfs-XXXXXX";
        ASSERT_NE(mkdtemp(dirPath_.data()), nullptr) << std::strerror(errno);
        dir_ = open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0);
    }
    void TearDown() override {
        for (const char* name : {"t.etl", "d.etl"}) {
            unlinkat(dir_, name, 0);
            unlinkat(dir_, name, AT_REMOVEDIR);
        }
        close(dir_);
        rmdir(dirPath_.c_str());
    }

    int Create(const char* name) { return openat(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

    struct statx Stat(const char* name) const {
        struct statx stx {};
        EXPECT_EQ(statx(dir_, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx), 0);
        return stx;
    }

    static std::uint64_t Born(const struct statx& stx) {
        return FileTimeValue(FileTimeFromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec));
    }
    static std::uint64_t Written(const struct statx& stx) {
        return FileTimeValue(FileTimeFromUnix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec));
    }

    std::string dirPath_;
    int dir_ = -1;
};

TEST_F(TraceFileStateTest, CompletedTimeIsTenTicksAfterCreation) {
    const struct {
        std::uint64_t creation, completed;
    } cases[] = {
        {0, 10},
        {0x01D0000000000000ull, 0x01D000000000000Aull},
        {0x00000000FFFFFFFAull, 0x0000000100000004ull},  // carries into the high word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileTimeValue(CompletedTimeFor(MakeFileTime(c.creation))), c.completed) << c.creation;
    }
}

// What the engine does to a file, and what a listing must then report.
enum class Listed { kCreation, kCompletedTime, kOwnWriteTime };

TEST_F(TraceFileStateTest, ListingReadsTheStateTheWriterLeft) {
    const struct {
        const char* name;
        bool locked;        // a writer holds the lock at the listing
        bool pinned;        // the last-write time was set back to the birth time
        bool completed;     // MarkCompleted before the listing
        bool dropBirth;     // the file system reports no birth time
        bool written;       // bytes written after the pin (the kernel moves mtime)
        Listed expected;
    } cases[] = {
        {"being written", true, true, false, false, false, Listed::kCreation},
        {"being written, mtime moved by writes", true, true, false, false, true, Listed::kCreation},
        {"writer killed: unlocked, equal times", false, true, false, false, false, Listed::kCompletedTime},
        {"completed by its writer: later mtime", false, true, true, false, false, Listed::kOwnWriteTime},
        {"no birth time, locked", true, true, false, true, true, Listed::kOwnWriteTime},
        {"no birth time, unlocked", false, true, false, true, false, Listed::kOwnWriteTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Create("t.etl");
        ASSERT_GE(fd, 0) << std::strerror(errno);
        timespec birth{};
        if (!vorlog::posix::ReadBirthTime(fd, &birth)) {
            close(fd);
            GTEST_SKIP() << "the file system keeps no birth time";
        }
        if (c.locked) {
            ASSERT_EQ(vorlog::posix::MarkBeingWritten(fd), 0) << std::strerror(errno);
        }
        if (c.pinned) vorlog::posix::PinActiveTimes(fd, birth);
        if (c.written) {
            // A time the clock would not give by itself, so the case cannot pass by chance.
            const timespec times[2] = {{0, UTIME_OMIT}, {birth.tv_sec + 5, birth.tv_nsec}};
            ASSERT_EQ(futimens(fd, times), 0);
        }
        if (c.completed) vorlog::posix::MarkCompleted(fd, birth);
        // The lock goes with the writer's last descriptor.
        if (!c.locked) close(fd);

        struct statx stx = Stat("t.etl");
        ASSERT_NE(stx.stx_mask & STATX_BTIME, 0u);
        const std::uint64_t born = Born(stx);
        if (c.pinned && !c.written && !c.completed) {
            EXPECT_EQ(Written(stx), born) << "the pin did not hold";
        }
        if (c.completed) {
            EXPECT_GE(Written(stx), born + 10) << "completed within a file time of its birth";
        }
        if (c.dropBirth) stx.stx_mask &= ~static_cast<unsigned>(STATX_BTIME);

        const std::uint64_t listed = FileTimeValue(ListedWriteTime(dir_, "t.etl", stx));
        switch (c.expected) {
            case Listed::kCreation: EXPECT_EQ(listed, born); break;
            case Listed::kCompletedTime: EXPECT_EQ(listed, born + 10); break;
            case Listed::kOwnWriteTime: EXPECT_EQ(listed, Written(stx)); break;
        }
        if (c.expected != Listed::kCreation && !c.dropBirth) {
            EXPECT_NE(listed, born) << "a file not being written must not list as active";
        }
        EXPECT_EQ(vorlog::posix::IsBeingWritten(dir_, "t.etl"), c.locked);

        if (c.locked) close(fd);
        ASSERT_EQ(unlinkat(dir_, "t.etl", 0), 0);
    }
}

TEST_F(TraceFileStateTest, OneWriterAtATime) {
    const int fd = Create("t.etl");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vorlog::posix::MarkBeingWritten(fd), 0);
    // Another description (another writer) is refused while the first holds it.
    const int other = openat(dir_, "t.etl", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(vorlog::posix::MarkBeingWritten(other), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
    close(fd);
    EXPECT_FALSE(vorlog::posix::IsBeingWritten(dir_, "t.etl"));
    EXPECT_EQ(vorlog::posix::MarkBeingWritten(other), 0);
    EXPECT_TRUE(vorlog::posix::IsBeingWritten(dir_, "t.etl"));
    close(other);
}

TEST_F(TraceFileStateTest, MissingFileOrDirectoryIsNotBeingWritten) {
    EXPECT_FALSE(vorlog::posix::IsBeingWritten(dir_, "missing.etl"));
    ASSERT_EQ(mkdirat(dir_, "d.etl", 0700), 0);
    const struct statx stx = Stat("d.etl");
    EXPECT_EQ(FileTimeValue(ListedWriteTime(dir_, "d.etl", stx)), Written(stx));
}

}  // namespace
