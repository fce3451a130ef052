// The exports on the real POSIX back end from several threads of one host:
// a flush loop beside start/stop cycles hands the trace facility no block or
// a whole one, so each flush gets the answer for "session" or "none".
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using testing::TempDir;

std::uint32_t Hr(DWORD error) { return 0x80070000u | (error & 0xFFFFu); }

class SessionOverlapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything the library touches lies in this test's own directory,
        // and its lines go to a socket nobody listens on.
        setenv("TMPDIR", dir_.path().c_str(), 1);
        setenv("VORLOG_PROGRAM_FILES_DIR", (dir_ / "pf").c_str(), 1);
        setenv("VORLOG_REGISTRY_DIR", (dir_ / "reg").c_str(), 1);
        setenv("VORLOG_DBWIN_SOCKET", (dir_ / "nobody.sock").c_str(), 1);
        setenv("VORLOG_OBJECT_NAMESPACE", ("overlap" + std::to_string(getpid())).c_str(), 1);
        setenv("NOLT_SETTINGS_FILE", (dir_ / "nolt-absent.ini").c_str(), 1);
    }

    TempDir dir_;
};

TEST_F(SessionOverlapTest, FlushBesideStartStopCyclesGetsOnlySessionOrNoSessionAnswers) {
    constexpr int kCycles = 200;
    std::atomic<bool> cycling{true};
    std::atomic<int> flushes{0};
    std::set<std::uint32_t> statuses;
    std::thread flusher([&] {
        while (cycling.load(std::memory_order_acquire)) {
            statuses.insert(static_cast<std::uint32_t>(HvnVorlogFlush()));
            flushes.fetch_add(1);
        }
    });
    int started = 0, stopped = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        started += HvnVorlogStart() == 0;
        stopped += HvnVorlogStop() == 0;
    }
    cycling.store(false, std::memory_order_release);
    flusher.join();

    EXPECT_EQ(started, kCycles);
    EXPECT_EQ(stopped, kCycles);
    EXPECT_GT(flushes.load(), 0);
    // A running session flushes; a block without a session yet (or any more)
    // is answered "instance not found", no block at all "invalid parameter".
    // A block read half built would have given another answer, or worse.
    const std::set<std::uint32_t> allowed = {0u, Hr(ERROR_WMI_INSTANCE_NOT_FOUND), Hr(ERROR_INVALID_PARAMETER)};
    for (std::uint32_t s : statuses) EXPECT_TRUE(allowed.count(s) == 1) << std::hex << s;
}

}  // namespace
}  // namespace vorlog
