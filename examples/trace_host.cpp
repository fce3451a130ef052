// vorlog_trace_host: a host program that traces itself with libvorlog.so.
//
// It starts the session (HvnVorlogStart), registers two providers and has the
// session enable them (HvnVorlogEnableProvider), writes raw events and typed
// events (include/vorlog/event.h: "work.done" with named fields, and a
// "work.batch" span of start/stop events around every 500 items) from several
// threads while a progress bar runs, flushes, stops, and then reads its own
// trace files back with the public reader (include/vorlog/reader.h) and
// checks that every event is there.
//
//   vorlog_trace_host [--threads N] [--events N] [--pace-ms N]
//     --threads  writer threads (default 4)
//     --events   events per thread (default 25000)
//     --pace-ms  pause after every 500 events of a thread (default 10)
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorlog/event.h"
#include "vorlog/provider.h"
#include "vorlog/reader.h"
#include "vorlog/vorlog.h"

namespace {

// The host's own provider: {6f1d3c2a-8b47-4e0f-9a55-0c7e2b1d4f60}.
constexpr VorlogGuid kProvider = {0x6f1d3c2a, 0x8b47, 0x4e0f, {0x9a, 0x55, 0x0c, 0x7e, 0x2b, 0x1d, 0x4f, 0x60}};
// Its typed events: {6f1d3c2b-8b47-4e0f-9a55-0c7e2b1d4f60}.
constexpr VorlogGuid kTypedProvider = {0x6f1d3c2b, 0x8b47, 0x4e0f, {0x9a, 0x55, 0x0c, 0x7e, 0x2b, 0x1d, 0x4f, 0x60}};
// The read-back loop picks out the raw events by this same id, so writer and reader have to change
// together.
constexpr std::uint16_t kWorkEventId = 1;
constexpr std::uint32_t kBatch = 500;

// One element per writer thread. The 64-byte alignment keeps two threads from updating the same
// 64-byte block, and the members are atomic because main sums them for the progress bar while the
// writers still add.
struct alignas(64) WriterCounter {
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> refused{0};
};

void OnEnable(const VorlogGuid*, uint32_t isEnabled, uint8_t level, uint64_t any, uint64_t, const void*, void*) {
    std::printf("  provider callback: %s (level %u, keywords 0x%016llx)\n",
                isEnabled == 1 ? "enabled" : isEnabled == 0 ? "disabled" : "state requested", level,
                static_cast<unsigned long long>(any));
}

// On a terminal the bar is redrawn in place; into a pipe or a log each count
// goes once, so that the lines count up to the total and stop there.
void DrawProgress(std::uint64_t done, std::uint64_t total, bool tty) {
    // Starts at the largest 64-bit value, which no real count reaches, so that a first count of 0
    // is still printed. Only main's thread calls this, so a plain static is enough.
    static std::uint64_t shown = ~std::uint64_t{0};
    if (!tty && done == shown) return;
    shown = done;
    const int width = 40;
    // 25000 of 100000 events gives 25000 * 40 / 100000 = 10 cells. A total of 0, from --events 0,
    // counts as a full bar and avoids the division.
    const int filled = total == 0 ? width : static_cast<int>(done * width / total);
    if (tty) {
        // The precision cuts the 40 hash signs to the filled cells and the width pads an empty
        // string over the rest: 10 filled leaves 30 blanks. The leading carriage return puts the
        // next bar over this one.
        std::fprintf(stderr, "\r  [%.*s%*s] %3d%% %llu/%llu events", filled, "########################################",
                     width - filled, "", static_cast<int>(total == 0 ? 100 : done * 100 / total),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    } else {
        std::fprintf(stderr, "  %llu/%llu events\n", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
    }
}

// The first match wins. A name that stands last has no value after it and is passed over, giving
// the fallback; a value that is not a number comes out of strtoul as 0.
std::uint32_t ArgValue(int argc, char** argv, const char* name, std::uint32_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: %s [--threads N] [--events N-per-thread] [--pace-ms N]\n", argv[0]);
            return 0;
        }
    }
    // At least one writer runs even for --threads 0, while 0 stays valid for the other two: no
    // events, or no pause.
    const std::uint32_t threads = std::max<std::uint32_t>(1, ArgValue(argc, argv, "--threads", 4));
    const std::uint32_t perThread = ArgValue(argc, argv, "--events", 25000);
    const std::uint32_t paceMs = ArgValue(argc, argv, "--pace-ms", 10);
    // Line buffering makes each line appear when it is complete, also when stdout is a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("vorlog trace host, process %d\n", static_cast<int>(getpid()));
    std::int32_t hr = HvnVorlogStart();
    std::printf("HvnVorlogStart          -> 0x%08X\n", static_cast<unsigned>(hr));
    // Tested by its own value before the sign test, which takes only negative results as failures.
    if (hr == VORLOG_S_TRACING_DISABLED) {
        std::printf("tracing is disabled by configuration (see `vorlogctl config`); nothing to do.\n");
        return 1;
    }
    if (hr < 0) return 1;
    char traceDir[4096] = "", firstPath[4096] = "";
    // Asked while the session is running, because the path is what the read-back after the stop
    // derives all file names from. A failure is not fatal yet: the program still writes its events
    // and gives up only when it has no path to read.
    if (VorlogTraceQuerySession(traceDir, sizeof traceDir, firstPath, sizeof firstPath) != 0) {
        std::printf("VorlogTraceQuerySession found no session\n");
    }
    const std::string firstFile = firstPath;
    std::printf("trace directory         %s\nactive file             %s\n", traceDir, firstFile.c_str());

    VorlogRegHandle provider = 0;
    if (VorlogEventRegister(&kProvider, OnEnable, nullptr, &provider) != 0) {
        std::printf("VorlogEventRegister failed\n");
        HvnVorlogStop();
        return 1;
    }
    hr = HvnVorlogEnableProvider(kProvider);
    std::printf("HvnVorlogEnableProvider -> 0x%08X\n", static_cast<unsigned>(hr));
    VorlogProvider typed{};
    if (VorlogProviderRegister(&typed, &kTypedProvider) != 0) {
        std::printf("VorlogProviderRegister failed\n");
        HvnVorlogStop();
        return 1;
    }
    hr = HvnVorlogEnableProvider(kTypedProvider);
    std::printf("HvnVorlogEnableProvider -> 0x%08X (typed events)\n", static_cast<unsigned>(hr));

    std::printf("writing %u events on each of %u threads\n", perThread, threads);
    // Sized once before the threads start and not resized afterwards, since the writers hold
    // references into it and atomics cannot be moved.
    std::vector<WriterCounter> counters(threads);
    std::atomic<std::uint32_t> finished{0};
    std::vector<std::thread> pool;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes it while threads start.
        // The rest is captured by reference and outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            VorlogEventDescriptor d{};
            d.Id = kWorkEventId;
            d.Level = VORLOG_LEVEL_INFORMATION;
            d.Keyword = 0x1;
            for (std::uint32_t i = 0; i < perThread; ++i) {
                if (i % kBatch == 0) {
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_START, "work.batch", VORLOG_LEVEL_INFORMATION, "batch",
                                        i / kBatch);
                }
                VORLOG_EVENT(typed, "work.done", VORLOG_LEVEL_INFORMATION, "worker", t, "item", i, "label",
                             "work item done");
                // The raw payload is 23 bytes: thread number and counter, 4 bytes each, then the
                // 14 characters of text and their terminator. The read-back relies on the two
                // numbers coming first.
                const std::uint32_t fields[2] = {t, i};
                const char text[] = "work item done";
                VorlogEventDataDescriptor data[2];
                VorlogEventDataDescCreate(&data[0], fields, sizeof fields);
                VorlogEventDataDescCreate(&data[1], text, sizeof text);
                // Only the raw write's result is counted; the typed events' results are not looked
                // at. Relaxed order suffices because the counters publish no other data.
                if (VorlogEventWrite(provider, &d, 2, data) == 0) {
                    counters[t].written.fetch_add(1, std::memory_order_relaxed);
                } else {
                    counters[t].refused.fetch_add(1, std::memory_order_relaxed);
                }
                // The second condition closes a short last batch. With 1200 events the stops
                // follow items 499, 999 and 1199, for batches 0, 1 and 2.
                if ((i + 1) % kBatch == 0 || i + 1 == perThread) {
                    VORLOG_EVENT_OPCODE(typed, VORLOG_OPCODE_STOP, "work.batch", VORLOG_LEVEL_INFORMATION, "batch",
                                        i / kBatch);
                }
                // A short last batch has no pause. At the defaults a thread pauses 50 times for 10
                // ms, so it runs for at least half a second.
                if (paceMs != 0 && (i + 1) % kBatch == 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
            }
            finished.fetch_add(1);
        });
    }
    const bool tty = isatty(STDERR_FILENO) != 0;
    // Widened before multiplying: 4 threads of 2,000,000,000 events make 8,000,000,000, which 32
    // bits cannot hold.
    const std::uint64_t total = static_cast<std::uint64_t>(threads) * perThread;
    auto progress = [&] {
        std::uint64_t n = 0;
        // Refused events count as done, so the bar reaches the total even when the session turns
        // some away.
        for (const WriterCounter& c : counters) n += c.written.load() + c.refused.load();
        return n;
    };
    while (finished.load() < threads) {
        DrawProgress(progress(), total, tty);
        std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 50 : 500));
    }
    for (std::thread& th : pool) th.join();
    // Drawn again after the join because the last writer may finish after the loop's last drawing.
    // Off a terminal, DrawProgress drops it if the count was already shown.
    DrawProgress(progress(), total, tty);
    if (tty) std::fprintf(stderr, "\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    hr = HvnVorlogFlush();
    std::printf("HvnVorlogFlush          -> 0x%08X\n", static_cast<unsigned>(hr));
    hr = HvnVorlogStop();
    std::printf("HvnVorlogStop           -> 0x%08X\n", static_cast<unsigned>(hr));
    // The writers are joined by now, so no thread still uses either provider.
    VorlogEventUnregister(provider);
    VorlogProviderUnregister(&typed);

    std::uint64_t written = 0, refused = 0;
    for (const WriterCounter& c : counters) {
        written += c.written.load();
        refused += c.refused.load();
    }
    std::printf("wrote %llu events in %.2f s (%llu refused by the session)\n", static_cast<unsigned long long>(written),
                seconds, static_cast<unsigned long long>(refused));

    if (firstFile.empty()) {
        std::printf("could not find the trace file of this process\n");
        return 1;
    }
    // Files of this session: the first file's name with 1, 2, 3, ...
    const std::size_t dash = firstFile.rfind('-');
    // Everything up to and including the last dash: "/d/host-7-1.etl" gives "/d/host-7-", to which
    // the loop adds 1, 2, 3 and the extension.
    const std::string prefix = firstFile.substr(0, dash + 1);
    const std::string dir = firstFile.substr(0, firstFile.rfind('/') + 1);
    std::printf("\ntrace directory: %s\n", dir.c_str());

    std::uint64_t events = 0, rawEvents = 0, typedDone = 0, lost = 0, problems = 0;
    std::map<std::uint32_t, std::uint64_t> perWriter;
    std::map<std::uint32_t, std::uint32_t> nextOf;  // lowest counter the thread may show next
    bool ordered = true;
    std::string last;
    // The first number without a file ends the walk. The per-thread maps live outside the loop, so
    // order is also checked from one file to the next.
    for (std::uint32_t n = 1;; ++n) {
        const std::string path = prefix + std::to_string(n) + ".etl";
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) break;
        last = path;
        std::printf("  %-70s %8lld bytes\n", path.substr(dir.size()).c_str(), static_cast<long long>(st.st_size));
        VorlogTraceReader* reader = nullptr;
        if (const std::uint32_t err = VorlogTraceOpen(path.c_str(), &reader); err != 0) {
            std::printf("    cannot read: error %u\n", err);
            // An unreadable file counts as a problem, which makes the final verdict a mismatch,
            // and the remaining files are still read.
            ++problems;
            continue;
        }
        VorlogTraceEvent e;
        while (VorlogTraceNext(reader, &e) == 0) {
            // The batch start and stop events are skipped here too and enter only the file's own
            // event count, so the total read back can exceed the raw and "work.done" events
            // together.
            if (e.Typed) {
                if (e.Name != nullptr && std::strcmp(e.Name, "work.done") == 0) ++typedDone;
                continue;
            }
            ++rawEvents;
            // The event is already in the raw count; only the per-thread checks skip it. The size
            // test keeps the copy of 8 bytes inside the payload.
            if (e.Descriptor.Id != kWorkEventId || e.PayloadSize < 8) continue;
            std::uint32_t f[2];
            std::memcpy(f, e.Payload, sizeof f);
            ++perWriter[f[0]];
            // A thread's first lookup yields 0, so any first counter passes. Counters 0, 1, 4
            // leave 5 as the next minimum; another 4, or a late 3, then fails.
            if (f[1] < nextOf[f[0]]) ordered = false;  // gaps are events the session dropped
            nextOf[f[0]] = f[1] + 1;
        }
        VorlogTraceFileInfo info;
        VorlogTraceGetInfo(reader, &info);
        char text[512];
        for (std::uint32_t k = 0; VorlogTraceGetProblem(reader, k, text, sizeof text) != VORLOG_ERROR_NO_MORE_ITEMS; ++k) {
            std::printf("    %s\n", text);
        }
        VorlogTraceClose(reader);
        problems += info.Problems;
        events += info.Events;
        lost += info.EventsLost;  // each file counts the losses its lost-events records hold
    }
    std::printf("\nread back %llu events; %llu lost (as the trace records them); %llu problems\n",
                static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(problems));
    std::printf("of them %llu raw events and %llu typed \"work.done\" events\n", static_cast<unsigned long long>(rawEvents),
                static_cast<unsigned long long>(typedDone));
    std::printf("per thread:");
    // The map is sorted by thread number, so the counts come in that order; a thread with no event
    // read back has no entry.
    for (const auto& [t, n] : perWriter) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf(" (%s)\n", ordered ? "each in the order written" : "OUT OF ORDER");
    if (!last.empty()) std::printf("look at them with: vorlogctl dump %s | head\n", last.c_str());

    // Raw events must match the accepted writes exactly. Typed events are compared only if no raw
    // write was refused, since their own refusals are not counted: with 4 threads of 25000 and no
    // refusals, both counts must be 100000.
    const bool ok = rawEvents == written && ordered && problems == 0 && (refused != 0 || typedDone == written);
    std::printf("%s\n", ok ? "every event written was read back." : "MISMATCH between written and read back.");
    return ok ? 0 : 1;
}
