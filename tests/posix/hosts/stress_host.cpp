// vorlog_stress_host SECONDS: a host that starts, writes, flushes and stops
// its session in a loop for SECONDS seconds, through the shipped library's
// exports. In each session two threads write a batch of events each, then
// the host flushes and stops. Only events written while its own session
// runs are counted. At the end it prints one line:
//
//   cycles=C failed=F accepted=A refused=R other=O
//
// F: starts or stops that did not return 0; A: writes that returned 0; R:
// writes refused for want of a buffer (which the trace counts as lost); O:
// writes that returned anything else.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vorlog/provider.h"
#include "vorlog/vorlog.h"

namespace {

// {0b7a4e21-93c5-4d18-8e2f-5a61c0d9b374}
constexpr VorlogGuid kProvider = {0x0b7a4e21, 0x93c5, 0x4d18, {0x8e, 0x2f, 0x5a, 0x61, 0xc0, 0xd9, 0xb3, 0x74}};
constexpr int kWriters = 2;
constexpr std::uint32_t kBatch = 200;

std::atomic<std::uint64_t> g_accepted{0}, g_refused{0}, g_other{0};

void WriteBatch(VorlogRegHandle provider, std::uint16_t thread, std::uint64_t cycle) {
    VorlogEventDescriptor d{};
    d.Id = thread;
    d.Level = VORLOG_LEVEL_INFORMATION;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
        const std::uint64_t payload[2] = {cycle, i};
        VorlogEventDataDescriptor data;
        VorlogEventDataDescCreate(&data, payload, sizeof payload);
        const std::uint32_t r = VorlogEventWrite(provider, &d, 1, &data);
        (r == 0 ? g_accepted : r == VORLOG_ERROR_NOT_ENOUGH_MEMORY ? g_refused : g_other).fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    VorlogRegHandle provider = 0;
    if (VorlogEventRegister(&kProvider, nullptr, nullptr, &provider) != 0) return 3;
    std::uint64_t cycles = 0, failed = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++cycles;
        if (HvnVorlogStart() != 0) {
            ++failed;
            continue;
        }
        failed += HvnVorlogEnableProvider(kProvider) != 0;
        std::thread writers[kWriters];
        for (int t = 0; t < kWriters; ++t) writers[t] = std::thread(WriteBatch, provider, static_cast<std::uint16_t>(t + 1), cycles);
        for (std::thread& w : writers) w.join();
        HvnVorlogFlush();  // its answer is the facility's; what counts is what reaches the files
        failed += HvnVorlogStop() != 0;
        // Many restarts a second, yet a bounded number of files.
        usleep(10 * 1000);
    }
    VorlogEventUnregister(provider);
    std::printf("cycles=%llu failed=%llu accepted=%llu refused=%llu other=%llu\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(g_accepted.load()), static_cast<unsigned long long>(g_refused.load()),
                static_cast<unsigned long long>(g_other.load()));
    return 0;
}
