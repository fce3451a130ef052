// The event clock as a reader sees it: each event's time lies between the
// CLOCK_MONOTONIC readings its writer took right before and after the call
// (within the clock's bound: a TSC scaled from an anchor of at most about
// 0.1 s, with a scale measured to 1e-4 or better), and a thread's times never
// go back, across blocks and across pauses.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

constexpr std::uint64_t kBoundNs = 50'000;

std::uint64_t Monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

class EventClockTest : public SessionTest<0xD7> {};

TEST_F(EventClockTest, EachEventLiesBetweenItsWritersClockReadingsAndNeverGoesBack) {
    // 4 KB blocks, so that the events span many blocks and their anchors.
    ASSERT_EQ(Start(dir_.path(), /*bufferKb=*/4), ERROR_SUCCESS);
    constexpr int kThreads = 4;
    constexpr std::uint32_t kEach = 3000;
    std::map<std::uint16_t, std::vector<std::uint64_t>> afters;
    for (std::uint16_t id = 1; id <= kThreads; ++id) afters[id].resize(kEach);
    auto writer = [this, &afters](std::uint16_t id) {
        std::vector<std::uint64_t>& after = afters[id];
        for (std::uint32_t i = 0; i < kEach; ++i) {
            // Pauses now and then: a block's anchor ages, and a thread may stop for a while.
            if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const std::uint64_t before = Monotonic();
            VorlogEventDescriptor d{};
            d.Id = id;
            d.Level = 4;
            VorlogEventDataDescriptor data[2];
            VorlogEventDataDescCreate(&data[0], &i, sizeof i);
            VorlogEventDataDescCreate(&data[1], &before, sizeof before);
            ASSERT_EQ(VorlogEventWrite(provider_, &d, 2, data), 0u);
            after[i] = Monotonic();
        }
    };
    std::vector<std::thread> pool;
    for (std::uint16_t id = 1; id <= kThreads; ++id) pool.emplace_back(writer, id);
    for (auto& t : pool) t.join();
    Stop();

    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> bySequence;
    for (const std::string& path : TraceFiles(dir_.path())) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(ReadTraceFile(path, &bytes, &error)) << error;
        DecodeTrace(bytes.data(), bytes.size(), [&](const TraceEvent& e) {
            std::uint32_t i = 0;
            std::uint64_t before = 0;
            std::memcpy(&i, e.payload, sizeof i);
            std::memcpy(&before, e.payload + sizeof i, sizeof before);
            ASSERT_LT(i, kEach);
            EXPECT_GE(e.timestampNs + kBoundNs, before) << "thread " << e.id << " event " << i;
            EXPECT_LE(e.timestampNs, afters[e.id][i] + kBoundNs) << "thread " << e.id << " event " << i;
            bySequence[e.id].push_back({e.sequence, e.timestampNs});
        });
    }
    ASSERT_EQ(bySequence.size(), std::size_t{kThreads});
    for (auto& [id, events] : bySequence) {
        EXPECT_EQ(events.size(), std::size_t{kEach});
        std::sort(events.begin(), events.end());
        for (std::size_t k = 1; k < events.size(); ++k) {
            EXPECT_GE(events[k].second, events[k - 1].second) << "thread " << id << " went back at " << k;
        }
    }
}

}  // namespace
}  // namespace vorlog::trace::testing
