// Exports called on several host threads at once: a flush beside starts and
// stops sees either no properties block or a whole one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "fake_platform.h"
#include "listener_test_support.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/session.h"
#include "vorlog/vorlog.h"

namespace vorlog {
namespace {

using testing::ListenerFixture;

class OverlapTest : public ListenerFixture {};

// The start fills the block before anyone can see it and the teardown takes
// it away before freeing it, so a flush in between never hands the trace
// facility a block with unfilled sizes and offsets (the fake fills fresh
// blocks with garbage and counts a block whose stated size is not its own).
TEST_F(OverlapTest, FlushBesideStartStopCyclesSeesNoBlockOrAWholeOne) {
    constexpr int kCycles = 200;
    // Thousands of flushes: no call log, and the lines are dropped as they come.
    fake::SetCallLogEnabled(false);
    std::atomic<bool> cycling{true};
    std::atomic<int> flushes{0};
    std::set<std::uint32_t> statuses;
    std::thread flusher([&] {
        while (cycling.load(std::memory_order_acquire)) {
            statuses.insert(static_cast<std::uint32_t>(HvnVorlogFlush()));
            if (flushes.fetch_add(1) % 256 == 0) fake::ClearDebugLines();
        }
    });
    int started = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        started += HvnVorlogStart() == S_OK;
        EXPECT_EQ(HvnVorlogStop(), S_OK);
    }
    cycling.store(false, std::memory_order_release);
    flusher.join();

    EXPECT_EQ(started, kCycles);
    EXPECT_GT(flushes.load(), 0);
    // The fake answers every flush, with or without a session, with success.
    EXPECT_EQ(statuses, std::set<std::uint32_t>{0u});
    EXPECT_EQ(fake::BadPropertiesBlockCount(), 0);
    EXPECT_EQ(fake::BadFreeCount(), 0);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(fake::OutstandingBlocks(), 0u);
}

}  // namespace
}  // namespace vorlog
