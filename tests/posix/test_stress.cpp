// Many tracing processes at once on the real back end: eight hosts loop
// start / write / flush / stop through the shipped library while
// `vorlogctl flush` asks them all to flush from outside. Every event a host
// offered during its own sessions is in its files, or counted there as
// lost: nothing disappears without a count.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/traceformat/reader.h"

// Read when the children's environment is built: entries the test does not set itself are passed
// on unchanged.
extern char** environ;

namespace vorlog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteTextFile;

const std::string kBinaryDir = VORLOG_BINARY_DIR;
const std::string kStressHost = kBinaryDir + "/vorlog_stress_host";
const std::string kVorlogctl = kBinaryDir + "/vorlogctl";

constexpr int kHosts = 8;
// Long enough for thousands of restarts, short enough for every CI run;
// VORLOG_STRESS_SECONDS runs it longer by hand.
constexpr int kDefaultSeconds = 10;


// One host's own tally, parsed from its output. `accepted` plus `refused` is what it offered.
struct Counts {
    unsigned long long cycles = 0, failed = 0, accepted = 0, refused = 0, other = 0;
};

// `sscanf` returns the number of fields converted, so a line cut off after `accepted=` gives at
// most 3 and is rejected, though the earlier fields have been written by then.
bool ParseCounts(const std::string& line, Counts* c) {
    return std::sscanf(line.c_str(), "cycles=%llu failed=%llu accepted=%llu refused=%llu other=%llu", &c->cycles,
                       &c->failed, &c->accepted, &c->refused, &c->other) == 5;
}

// What the files of one process add up to; a host that restarts its session can leave several.
struct Decoded {
    unsigned long long events = 0, lost = 0, missing = 0;
    int files = 0, damaged = 0;
};

TEST(StressTest, EveryEventOfEightRestartingProcessesIsDecodedOrCountedLost) {
    ASSERT_EQ(access(kStressHost.c_str(), X_OK), 0) << kStressHost << " not built";
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    const char* secondsText = std::getenv("VORLOG_STRESS_SECONDS");
    const int seconds = secondsText != nullptr && std::atoi(secondsText) > 0 ? std::atoi(secondsText) : kDefaultSeconds;

    TempDir dir;
    for (const char* d : {"tmp", "pf", "reg"}) fs::create_directories(dir / d);
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
    // The largest quota: retention must not take files of this run.
    WriteTextFile(dir / "reg/system.reg",
                  "Windows Registry Editor Version 5.00\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\n\"QuotaInMB\"=dword:00000800\n");
    WriteTextFile(dir / "reg/user.reg", "Windows Registry Editor Version 5.00\n");
    std::vector<std::string> env = {
        "TMPDIR=" + (dir / "tmp"),
        "XDG_RUNTIME_DIR=" + (dir / "run"),
        "VORLOG_PROGRAM_FILES_DIR=" + (dir / "pf"),
        "VORLOG_REGISTRY_DIR=" + (dir / "reg"),
        "VORLOG_DBWIN_SOCKET=" + (dir / "nobody.sock"),
        "VORLOG_OBJECT_NAMESPACE=stress" + std::to_string(getpid()),
        "NOLT_SETTINGS_FILE=" + (dir / "nolt-absent.ini"),
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& o : env) replaced |= o.compare(0, key.size(), key) == 0;
        if (!replaced) env.push_back(entry);
    }

    vorlog::testing::ChildOptions options;
    options.environment = env;
    options.timeout = std::chrono::seconds(seconds + 60);  // a host that outlives its run by a minute hangs
    std::vector<vorlog::testing::Child> hosts;
    hosts.reserve(kHosts);
    for (int i = 0; i < kHosts; ++i) {
        hosts.emplace_back(std::vector<std::string>{kStressHost, std::to_string(seconds)}, options);
        ASSERT_TRUE(hosts.back().started()) << hosts.back().command();
    }
    // Flush requests from outside for as long as the hosts run, one a second:
    // each holds every flush listener in its 1000 ms pause, which a stop
    // waits out, so more would mostly slow the restarts down.
    int requests = 0, heard = 0;
    for (bool any = true; any;) {
        const vorlog::testing::ChildResult flush = vorlog::testing::RunChild({kVorlogctl, "flush"}, options);
        const int rc = flush.exitCode;
        const std::string& text = flush.out;
        ++requests;
        heard += rc == 0;
        EXPECT_TRUE(rc == 0 || rc == 3) << "vorlogctl flush: " << rc << " " << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        any = false;
        for (vorlog::testing::Child& h : hosts) any = any || h.Running();
    }
    EXPECT_GT(heard, 0) << "no flush request of " << requests << " reached a tracing process";

    std::map<pid_t, Counts> counts;
    for (vorlog::testing::Child& h : hosts) {
        const vorlog::testing::ChildResult r = h.Wait();
        ASSERT_EQ(r.Ending(), "exit 0") << "host " << h.pid() << ": " << r.out << r.err;
        ASSERT_TRUE(ParseCounts(r.out, &counts[h.pid()])) << r.out;
    }

    DWORD session = 0;
    ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session));
    const std::string traceDir = (dir / "tmp") + "/vorlog-" + std::to_string(getuid()) + "/HVNAmbrelLogs/" +
                                 std::to_string(session);
    std::map<pid_t, Decoded> decoded;
    for (const auto& e : fs::directory_iterator(traceDir)) {
        if (e.path().extension() != ".etl") continue;
        std::vector<std::uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(trace::ReadTraceFile(e.path().string(), &bytes, &error)) << error;
        const trace::TraceDecodeResult r = trace::DecodeTrace(bytes.data(), bytes.size(), [](const trace::TraceEvent&) {});
        Decoded& d = decoded[static_cast<pid_t>(r.info.processId)];
        ++d.files;
        d.damaged += !r.clean();
        d.events += r.events;
        d.lost += r.eventsLost;
        d.missing += r.missingSequences;
    }

    Counts total;
    unsigned long long totalDecoded = 0, totalLost = 0;
    for (const auto& [pid, c] : counts) {
        SCOPED_TRACE("host " + std::to_string(pid));
        const Decoded& d = decoded[pid];
        EXPECT_GT(c.cycles, 1u);
        EXPECT_EQ(c.failed, 0u) << "every start and stop returned 0";
        EXPECT_EQ(c.other, 0u);
        EXPECT_EQ(d.damaged, 0) << "of " << d.files << " files";
        EXPECT_EQ(d.missing, 0u) << "gaps no lost-events record accounts for";
        EXPECT_LE(d.events, c.accepted);
        EXPECT_EQ(d.events + d.lost, c.accepted + c.refused) << "decoded + counted lost = offered";
        total.cycles += c.cycles;
        total.accepted += c.accepted;
        total.refused += c.refused;
        totalDecoded += d.events;
        totalLost += d.lost;
    }
    std::printf("%d hosts x %d s: %llu sessions, %llu accepted, %llu refused, %llu decoded, %llu counted lost, "
                "%d of %d flush requests heard\n",
                kHosts, seconds, total.cycles, total.accepted, total.refused, totalDecoded, totalLost, heard, requests);
}

}  // namespace
}  // namespace vorlog
