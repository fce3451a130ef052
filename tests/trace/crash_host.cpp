// crash_host DIR THREADS PER_THREAD: starts a session writing DIR/crash-%d.etl,
// writes PER_THREAD events on each of THREADS threads, flushes, prints
// "flushed\n", writes PER_THREAD more events on each thread without a flush,
// prints "written\n" and then keeps writing until it is killed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "properties_block.h"
#include "vorlog/platform/platform.h"
#include "vorlog/provider.h"

namespace {

constexpr vorlog::GUID kProvider = {0xC0FFEE01, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Makes each event checkable on its own: the id names the thread, and the payload is the counter
// followed by a value computed from both.
void Write(VorlogRegHandle h, std::uint16_t thread, std::uint32_t counter) {
    VorlogEventDescriptor d{};
    d.Id = thread;
    d.Level = 4;
    d.Keyword = 1;
    VorlogEventDataDescriptor data[2];
    // The three parts occupy separate bits, so the XOR only places them side by side: thread 2
    // with counter 5 gives 0x5A5A000200000005.
    const std::uint64_t check = 0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(thread) << 32) ^ counter;
    VorlogEventDataDescCreate(&data[0], &counter, sizeof counter);
    VorlogEventDataDescCreate(&data[1], &check, sizeof check);
    VorlogEventWrite(h, &d, 2, data);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string pattern = std::string(argv[1]) + "/crash-%d.etl";
    const int threads = std::atoi(argv[2]);
    const std::uint32_t perThread = static_cast<std::uint32_t>(std::atoi(argv[3]));

    vorlog::trace::testing::PropertiesBlock block(pattern);
    vorlog::EVENT_TRACE_PROPERTIES* p = block.get();
    vorlog::TRACEHANDLE session = 0;
    if (vorlog::os::StartTraceA(&session, "Private_Trace", p) != 0) return 3;
    VorlogRegHandle h = 0;
    VorlogEventRegister(reinterpret_cast<const VorlogGuid*>(&kProvider), nullptr, nullptr, &h);
    vorlog::os::EnableTraceEx2(session, &kProvider, 1, 5, ~0ull, 0, 0, nullptr);

    std::atomic<int> done{0}, more{0};
    std::atomic<bool> flushed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::uint32_t i = 0;
            for (; i < perThread; ++i) Write(h, static_cast<std::uint16_t>(t), i);
            done.fetch_add(1);
            while (!flushed.load()) std::this_thread::yield();
            for (; i < 2 * perThread; ++i) Write(h, static_cast<std::uint16_t>(t), i);
            more.fetch_add(1);
            for (;; ++i) {
                Write(h, static_cast<std::uint16_t>(t), i);
                if (i % 64 == 0) usleep(100);
            }
        });
    }
    while (done.load() < threads) std::this_thread::yield();
    if (vorlog::os::ControlTraceA(session, nullptr, p, 3) != 0) return 4;
    flushed.store(true);
    std::printf("flushed\n");
    std::fflush(stdout);
    while (more.load() < threads) std::this_thread::yield();
    std::printf("written\n");
    std::fflush(stdout);
    for (;;) pause();
}
