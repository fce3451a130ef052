// Reading a whole file that someone else names: only a regular file, never
// waiting on a FIFO or a device, and never more than the limit.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io_test_util.h"
#include "vorlog/platform/posix/files/regular_file.h"

namespace vorlog {
namespace {

using posix::ReadFileStatus;
using posix::ReadRegularFile;
using testing::TempDir;

TEST(ReadRegularFile, TheLimitIsInclusive) {
    TempDir dir;
    const std::string path = dir / "f";
    for (std::uint64_t size : {0u, 1u, 4095u, 4096u, 4097u, 200000u}) {
        SCOPED_TRACE(size);
        std::string data(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
        testing::WriteTextFile(path, data);
        std::string text = "stale";
        const auto r = ReadRegularFile(path, 4096, &text);
        if (size <= 4096) {
            EXPECT_EQ(r.status, ReadFileStatus::kOk);
            EXPECT_EQ(text, data);
        } else {
            EXPECT_EQ(r.status, ReadFileStatus::kTooLarge);
            EXPECT_TRUE(text.empty());
        }
        std::vector<std::uint8_t> bytes(3, 0xCC);
        EXPECT_EQ(ReadRegularFile(path, size, &bytes).status, ReadFileStatus::kOk);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
    }
}

// A file that reports no size (as those of /proc do) is still read whole,
// and one that says nothing of its length is still held to the limit.
TEST(ReadRegularFile, TheSizeIsAHintOnly) {
    std::string text;
    ASSERT_EQ(ReadRegularFile("/proc/self/status", 1 << 20, &text).status, ReadFileStatus::kOk);
    EXPECT_NE(text.find("Pid:"), std::string::npos);
    EXPECT_EQ(ReadRegularFile("/proc/self/status", 16, &text).status, ReadFileStatus::kTooLarge);
}

TEST(ReadRegularFile, WhatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir;
    testing::ScopedFifo fifo(dir / "fifo");
    ASSERT_TRUE(fifo.made());
    const std::string socketPath = dir / "sock";
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string path;
        ReadFileStatus status;
        int error;
    } cases[] = {
        {dir / "fifo", ReadFileStatus::kNotRegular, 0},
        {socketPath, ReadFileStatus::kNotRegular, 0},
        {"/dev/zero", ReadFileStatus::kNotRegular, 0},
        {dir.path(), ReadFileStatus::kNotRegular, 0},
        {dir / "missing", ReadFileStatus::kMissing, ENOENT},
        {"/dev/null/x", ReadFileStatus::kMissing, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text = "stale";
        posix::ReadFileResult r;
        ASSERT_TRUE(testing::ReturnsWithoutWaitingOn(fifo, [&] { r = ReadRegularFile(c.path, 1 << 20, &text); }));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(text.empty());
    }
    close(s);
}

}  // namespace
}  // namespace vorlog
