// The exports on the real POSIX back end from several threads of one host:
// a flush loop beside start/stop cycles hands the trace facility no block or
// a whole one, so each flush gets the answer for "session" or "none"; of two
// starts or two stops that meet, one runs and the other is refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"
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

constexpr std::uint32_t kBusy = 0x800700AAu;
constexpr int kRaceRounds = 200;

// Two threads released together call `call` once each.
template <typename Call>
std::array<std::uint32_t, 2> RaceTwo(Call call) {
    std::array<std::uint32_t, 2> result{};
    std::atomic<int> ready{0};
    auto racer = [&](int i) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        result[i] = static_cast<std::uint32_t>(call());
    };
    std::thread a(racer, 0), b(racer, 1);
    a.join();
    b.join();
    return result;
}

// A start takes milliseconds (a directory, a file, two threads), far longer
// than the racers' skew, so nearly always one runs and the other is refused
// with ERROR_BUSY. A racer the scheduler held back until the other had
// finished finds the session running and gets 0; no round starts two.
TEST_F(SessionOverlapTest, OfTwoStartsAtTheSameMomentOneRunsAndTheOtherIsRefused) {
    int refused = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::array<std::uint32_t, 2> r = RaceTwo([] { return HvnVorlogStart(); });
        const std::uint32_t other = r[0] == 0 ? r[1] : r[0];
        ASSERT_TRUE(r[0] == 0 || r[1] == 0) << std::hex << r[0] << " " << r[1];
        ASSERT_TRUE(other == kBusy || other == 0) << std::hex << other;
        refused += other == kBusy;
        // One session runs: the flush reaches it, one stop ends it.
        ASSERT_EQ(HvnVorlogFlush(), 0);
        ASSERT_EQ(HvnVorlogStop(), 0);
        ASSERT_EQ(static_cast<std::uint32_t>(HvnVorlogFlush()), Hr(ERROR_INVALID_PARAMETER));
    }
    EXPECT_GT(refused, 0) << "the starts never met";
}

// The winning stop disables the enabled provider on its own thread; its
// callback holds that stop there until the other stop has its answer, so the
// two always overlap.
TEST_F(SessionOverlapTest, OfTwoStopsAtTheSameMomentExactlyOneRuns) {
    static std::atomic<int> answered{0};
    static std::atomic<int> disables{0};
    static thread_local bool racer = false;
    const VorlogGuid guid = {0x0BE2, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
    VorlogRegHandle h = 0;
    auto callback = [](const VorlogGuid*, uint32_t isEnabled, uint8_t, uint64_t, uint64_t, const void*, void*) {
        if (isEnabled != 0 || !racer) return;
        disables.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (answered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    ASSERT_EQ(VorlogEventRegister(&guid, callback, nullptr, &h), 0u);
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(HvnVorlogStart(), 0);
        ASSERT_EQ(HvnVorlogEnableProvider(guid), 0);
        answered.store(0);
        disables.store(0);
        const std::array<std::uint32_t, 2> r = RaceTwo([] {
            racer = true;
            const std::int32_t hr = HvnVorlogStop();
            answered.fetch_add(1);
            return hr;
        });
        ASSERT_TRUE((r[0] == 0 && r[1] == kBusy) || (r[0] == kBusy && r[1] == 0)) << std::hex << r[0] << " " << r[1];
        ASSERT_EQ(disables.load(), 1);
        ASSERT_EQ(static_cast<std::uint32_t>(HvnVorlogFlush()), Hr(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(VorlogEventUnregister(h), 0u);
}

}  // namespace
}  // namespace vorlog
