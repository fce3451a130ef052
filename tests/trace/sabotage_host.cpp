// sabotage_host DIR BEFORE AFTER: starts a session writing DIR/host-%d.etl,
// writes BEFORE events on each of two threads, flushes, prints "ready\n" and
// waits for a line on standard input (while another process does what it
// likes to the files); then writes AFTER events on each thread, flushes,
// prints "lost EVENTS BUFFERS\n", stops, prints "stopped\n", sends "sabotage
// host done" as its last debugger-output line and exits 0. A
// start that fails prints "start ERROR\n" and exits 3.
#include <unistd.h>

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

constexpr vorlog::GUID kProvider = {0xC0FFEE02, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

void WriteMany(VorlogRegHandle h, std::uint16_t thread, std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t i = from; i < from + count; ++i) {
        VorlogEventDescriptor d{};
        d.Id = thread;
        d.Level = 4;
        VorlogEventDataDescriptor data[2];
        const std::uint64_t check = 0x5A5A000000000000ull ^ (static_cast<std::uint64_t>(thread) << 32) ^ i;
        VorlogEventDataDescCreate(&data[0], &i, sizeof i);
        VorlogEventDataDescCreate(&data[1], &check, sizeof check);
        VorlogEventWrite(h, &d, 2, data);
    }
}

void OnTwoThreads(VorlogRegHandle h, std::uint32_t from, std::uint32_t count) {
    std::vector<std::thread> pool;
    for (std::uint16_t t = 0; t < 2; ++t) pool.emplace_back([=] { WriteMany(h, t, from, count); });
    for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string pattern = std::string(argv[1]) + "/host-%d.etl";
    const auto before = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const auto after = static_cast<std::uint32_t>(std::atoi(argv[3]));

    vorlog::trace::testing::PropertiesBlock block(pattern);
    vorlog::EVENT_TRACE_PROPERTIES* p = block.get();
    vorlog::TRACEHANDLE session = 0;
    const vorlog::ULONG started = vorlog::os::StartTraceA(&session, "Private_Trace", p);
    if (started != 0) {
        std::printf("start %lu\n", static_cast<unsigned long>(started));
        return 3;
    }
    VorlogRegHandle h = 0;
    VorlogEventRegister(reinterpret_cast<const VorlogGuid*>(&kProvider), nullptr, nullptr, &h);
    vorlog::os::EnableTraceEx2(session, &kProvider, 1, 5, ~0ull, 0, 0, nullptr);

    OnTwoThreads(h, 0, before);
    vorlog::os::ControlTraceA(session, nullptr, p, 3);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;

    OnTwoThreads(h, before, after);
    vorlog::os::ControlTraceA(session, nullptr, p, 3);
    vorlog::os::ControlTraceA(session, nullptr, p, 0);
    std::printf("lost %lu %lu\n", static_cast<unsigned long>(p->EventsLost), static_cast<unsigned long>(p->LogBuffersLost));
    if (vorlog::os::ControlTraceA(session, nullptr, p, 1) != 0) return 5;
    std::printf("stopped\n");
    // The last debugger-output line: a viewer has every earlier one once it has this.
    vorlog::os::OutputDebugStringA("sabotage host done");
    return 0;
}
