// Shapes of real load: many threads writing at once, threads that write a
// little and stay alive, short-lived threads, and a flush that must hold
// every accepted event of threads that went idle.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

class LoadTest : public SessionTest<0xD3> {
protected:
    std::uint32_t Lost() {
        EXPECT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
        return block_->get()->EventsLost;
    }
};

std::uint64_t BytesOf(const std::vector<std::string>& files) {
    std::uint64_t n = 0;
    for (const std::string& f : files) n += std::filesystem::file_size(f);
    return n;
}

// At default settings the pool grows to what the threads need.
TEST_F(LoadTest, AThousandThreadsWritingAtOnceLoseNothing) {
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    constexpr int kThreads = 1000;
    constexpr std::uint32_t kEach = 200;
    std::barrier go(kThreads);
    std::atomic<std::uint32_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (std::uint32_t i = 0; i < kEach; ++i) {
                if (WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, i) != 0) refused.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(Lost(), 0u);
    Stop();
    EXPECT_EQ(AllEvents(dir_.path()).size(), std::size_t{kThreads} * kEach);
}

// Threads that each write once and then wait, holding their blocks, until
// Release(); the destructor releases them too, so that a failed assertion
// does not leave them joinable.
class QuietThreads {
public:
    QuietThreads(int n, const std::function<void(int)>& write) {
        for (int t = 0; t < n; ++t) {
            threads_.emplace_back([this, write, t] {
                write(t);
                wrote_.fetch_add(1);
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return release_; });
            });
        }
        while (wrote_.load() < n) std::this_thread::yield();
    }
    ~QuietThreads() { Release(); }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<int> wrote_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool release_ = false;
    std::vector<std::thread> threads_;
};

// New threads wait for the indices others give back while those come; when
// none come (every index held by a thread that went quiet, and nothing
// takes idle blocks away), the pool must still grow for them.
TEST_F(LoadTest, NewThreadsGetBlocksWhileEveryIndexIsHeldByQuietThreads) {
    IdleSealOff noIdleSeal;
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    constexpr int kQuiet = 64;
    constexpr int kNew = 200;
    constexpr std::uint32_t kEach = 3000;  // a few blocks each
    std::atomic<std::uint32_t> refused{0};
    QuietThreads quiet(kQuiet, [&](int t) {
        if (WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, 0, 0) != 0) refused.fetch_add(1);
    });
    std::barrier go(kNew);
    std::vector<std::thread> fresh;
    for (int t = 0; t < kNew; ++t) {
        fresh.emplace_back([&, t] {
            go.arrive_and_wait();
            for (std::uint32_t i = 0; i < kEach; ++i) {
                if (WriteCounter(provider_, static_cast<std::uint16_t>(kQuiet + t), 4, 1, i, i) != 0) refused.fetch_add(1);
            }
        });
    }
    for (auto& t : fresh) t.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(Lost(), 0u);
    quiet.Release();
    Stop();
    EXPECT_EQ(AllEvents(dir_.path()).size(), std::size_t{kQuiet} + std::size_t{kNew} * kEach);
}

// Threads hold every block of a bounded pool and go quiet; a writer that
// comes later is refused only until their idle blocks are handed on.
TEST_F(LoadTest, IdleThreadsDoNotShutAWriterOutOfABoundedPool) {
    ASSERT_EQ(Start(dir_.path(), 0, 64, 64), ERROR_SUCCESS);
    constexpr int kIdle = 64;
    QuietThreads idle(kIdle, [&](int t) { EXPECT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, 0, 0), 0u); });
    std::uint32_t refused = 0, accepted = 0, tries = 0;
    // Until the first is accepted (the idle blocks go back within a fraction
    // of a second), then 1000 more, which must all be accepted.
    while (accepted == 0 && tries++ < 20000) {
        (WriteCounter(provider_, 100, 4, 1, tries, 0) == 0 ? accepted : refused) += 1;
        if (accepted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(accepted, 1u) << "the writer was shut out for good";
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(WriteCounter(provider_, 100, 4, 1, 0, 0), 0u);
    EXPECT_EQ(Lost(), refused) << "each refusal is counted";
    idle.Release();
    Stop();
    std::uint64_t lostInTrace = 0;
    for (const std::string& path : TraceFiles(dir_.path())) lostInTrace += DecodeFile(path).result.eventsLost;
    EXPECT_EQ(lostInTrace, refused);
    EXPECT_EQ(AllEvents(dir_.path()).size(), std::size_t{kIdle} + 1001);
}

// A flush returns once every event accepted before it is in the files,
// those of threads that wrote and went quiet included.
TEST_F(LoadTest, AFlushHoldsEveryAcceptedEventOfThreadsThatWentIdle) {
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    constexpr int kThreads = 8;
    constexpr std::uint32_t kEach = 700;  // part of a block each
    QuietThreads threads(kThreads, [&](int t) {
        for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, i), 0u);
    });
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    // Read while the session runs and the threads live.
    EXPECT_EQ(AllEvents(dir_.path()).size(), std::size_t{kThreads} * kEach);
    threads.Release();
}

// 2,000 threads of 20 events (at most 16 alive) against 16 threads writing
// the same events: an ending thread's block reaches the file with what it
// holds, not its whole size.
TEST_F(LoadTest, ShortLivedThreadsCostAboutAsManyBytesPerEventAsAPool) {
    constexpr int kShort = 2000, kAlive = 16;
    constexpr std::uint32_t kEach = 20;
    TempDir churnDir, poolDir;
    ASSERT_EQ(Start(churnDir.path()), ERROR_SUCCESS);
    for (int wave = 0; wave < kShort / kAlive; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kAlive; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, i), 0u);
            });
        }
        for (auto& t : threads) t.join();
    }
    Stop();
    ASSERT_EQ(Start(poolDir.path()), ERROR_SUCCESS);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kAlive; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t i = 0; i < kEach * kShort / kAlive; ++i)
                    EXPECT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, i), 0u);
            });
        }
        for (auto& t : threads) t.join();
    }
    Stop();
    const std::size_t churnEvents = AllEvents(churnDir.path()).size(), poolEvents = AllEvents(poolDir.path()).size();
    ASSERT_EQ(churnEvents, std::size_t{kShort} * kEach);
    ASSERT_EQ(poolEvents, churnEvents);
    const double churn = static_cast<double>(BytesOf(TraceFiles(churnDir.path()))) / static_cast<double>(churnEvents);
    const double pool = static_cast<double>(BytesOf(TraceFiles(poolDir.path()))) / static_cast<double>(poolEvents);
    EXPECT_LE(churn, 1.3 * pool) << churn << " bytes per event from short threads, " << pool << " from a pool";
}

}  // namespace
}  // namespace vorlog::trace::testing
