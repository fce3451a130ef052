// What the engine keeps true when its surroundings misbehave: a name that is
// taken (an earlier session's file of the same second, or a planted link), a
// full disk, and buffer settings beyond what memory allows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>

#include "trace_support.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/reader.h"

namespace vorlog::trace::testing {
namespace {


using os::ControlTraceA;
using os::EnableTraceEx2;
using os::StartTraceA;

using ReliabilityTest = SessionTest<0xE1>;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::uint32_t CounterOf(const DecodedEvent& e) {
    std::uint32_t c = 0;
    std::memcpy(&c, e.payload.data(), sizeof c);
    return c;
}

// One way for a file name to be taken. plant makes the obstacle at path; elsewhere matters only to
// the link case, as the link's target. name becomes the suffix of the test's name and also selects
// the extra check for the link.
struct TakenName {
    const char* name;
    void (*plant)(const std::string& path, const std::string& elsewhere);
};

const TakenName kTakenNames[] = {
    {"AnEarlierSessionsFile", [](const std::string& p, const std::string&) { std::ofstream(p) << "earlier session"; }},
    {"ALinkToAnotherFile",
     [](const std::string& p, const std::string& elsewhere) {
         // The target gets a text of its own, so a write that went through the link would show as
         // changed content.
         std::ofstream(elsewhere) << "earlier session";
         ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0);
     }},
};

class TakenNameTest : public ReliabilityTest, public ::testing::WithParamInterface<TakenName> {};

// The name has a one-second resolution: a restart within the same second
// finds its first name taken, and goes on to the next free number.
TEST_P(TakenNameTest, IsNeverOpenedAndTheNextFreeNumberIsUsed) {
    const std::string taken = dir_.path() + "/host-1.etl";
    const std::string elsewhere = dir_.path() + "/target.txt";
    GetParam().plant(taken, elsewhere);
    // The second name is taken by a plain file in both cases, so the search has to pass over 1 and
    // 2 and settle on 3.
    std::ofstream(dir_.path() + "/host-2.etl") << "earlier session";
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    Stop();
    // Reading a link's name follows it to its target, so for the link case this fails both if the
    // target was written to and if the link was replaced by a new file.
    EXPECT_EQ(ReadAll(taken), "earlier session");
    EXPECT_EQ(ReadAll(dir_.path() + "/host-2.etl"), "earlier session");
    if (std::string(GetParam().name) == "ALinkToAnotherFile") {
        EXPECT_EQ(ReadAll(elsewhere), "earlier session") << "the link was not followed";
    }
    DecodedFile f = DecodeFile(dir_.path() + "/host-3.etl");
    EXPECT_TRUE(f.result.clean());
    // The number stored inside the file has to agree with the one in its name.
    EXPECT_EQ(f.result.info.fileNumber, 3u);
    EXPECT_EQ(f.events.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakenNameTest, ::testing::ValuesIn(kTakenNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReliabilityTest, RestartsInTheSameSecondKeepEveryEarlierSessionsEvents) {
    constexpr int kSessions = 20;
    for (int s = 0; s < kSessions; ++s) {
        ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
        for (std::uint32_t i = 0; i < 200; ++i) ASSERT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(s), 4, 1, i, i), 0u);
        ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
        Stop();
    }
    // Each session's counters 0..199, each once.
    std::map<std::uint16_t, std::map<std::uint32_t, std::uint32_t>> perSession;
    for (const DecodedEvent& e : AllEvents(dir_.path())) {
        std::uint32_t counter = 0;
        ASSERT_GE(e.payload.size(), sizeof counter);
        std::memcpy(&counter, e.payload.data(), sizeof counter);
        ++perSession[e.id][counter];
    }
    ASSERT_EQ(perSession.size(), static_cast<std::size_t>(kSessions));
    for (const auto& [s, counters] : perSession) {
        EXPECT_EQ(counters.size(), 200u) << "session " << s;
        if (!counters.empty()) {
            EXPECT_EQ(counters.rbegin()->first, 199u) << "session " << s;
        }
        for (const auto& [counter, times] : counters) EXPECT_EQ(times, 1u) << "session " << s << " event " << counter;
    }
}

// A disk that fills up: the refused events are counted and, once there is
// room again, written as a lost-events record; the flush says what failed;
// every file still decodes; tracing resumes.
TEST_F(ReliabilityTest, AFullDiskRefusesCountsReportsAndRecovers) {
    const std::string mnt = dir_.path() + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string filler = mnt + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string mb(1 << 20, 'x');
        f << mb;  // 1 MB of the 3 taken by something else
    }
    ASSERT_EQ(Start(mnt), ERROR_SUCCESS);
    // A writer never waits for the disk: its events are accepted into the
    // ring, and a block the disk has no room for is counted lost.
    std::uint32_t i = 0;
    auto write = [&](std::uint32_t n) {
        for (std::uint32_t k = 0; k < n; ++k, ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    };
    ULONG flushed = ERROR_SUCCESS;
    while (flushed == ERROR_SUCCESS && i < 1000000) {
        write(1000);
        flushed = Control(EVENT_TRACE_CONTROL_FLUSH);
    }
    ASSERT_EQ(flushed, ERROR_DISK_FULL) << "the flush reports what could not be written";
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    const std::uint64_t lostWhileFull = block_->get()->EventsLost;
    EXPECT_GT(lostWhileFull, 0u);
    EXPECT_GT(block_->get()->LogBuffersLost, 0u) << "the blocks that found no room";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    write(1000);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS) << "tracing resumes when there is room again";
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    const std::uint64_t lost = block_->get()->EventsLost;
    Stop();

    std::uint64_t decoded = 0, lostInTrace = 0;
    std::uint32_t last = 0;
    for (const std::string& path : TraceFiles(mnt)) {
        DecodedFile f = DecodeFile(path);
        EXPECT_TRUE(f.result.clean()) << path;
        decoded += f.events.size();
        lostInTrace += f.result.eventsLost;
        for (const DecodedEvent& e : f.events) last = std::max(last, CounterOf(e));
    }
    EXPECT_EQ(last, i - 1) << "the events after the disk had room again are in the trace";
    EXPECT_EQ(decoded + lost, i) << "every event is decoded or counted lost";
    EXPECT_EQ(lostInTrace, lost) << "the trace says how many are missing once there is room";
}

// The physical memory as /proc/meminfo states it, in bytes; 0 when unknown.
std::uint64_t PhysicalMemoryBytes() {
    std::ifstream f("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kb = 0;
    while (f >> key >> kb >> unit) {
        if (key == "MemTotal:") return kb * 1024;
    }
    return 0;
}

// Buffers up to 0xFFFFFFFF are asked for; the session grants what the
// ceiling allows (a sixteenth of physical memory, within 4 MiB and 1 GiB),
// says so in the block, and starts.
TEST_F(ReliabilityTest, HugeBufferSettingsAreBroughtUnderTheMemoryCeiling) {
    const std::uint64_t physical = PhysicalMemoryBytes();
    ASSERT_GT(physical, 0u);
    const std::uint64_t ceiling = std::clamp<std::uint64_t>(physical / 16, std::uint64_t{4} << 20, std::uint64_t{1} << 30);
    ASSERT_EQ(Start(dir_.path(), 1024, 0xFFFFFFFFu, 0xFFFFFFFFu), ERROR_SUCCESS);
    const EVENT_TRACE_PROPERTIES* p = block_->get();
    const std::uint64_t granted = static_cast<std::uint64_t>(p->MaximumBuffers) * p->BufferSize * 1024;
    EXPECT_LE(granted, ceiling);
    EXPECT_GT(granted + std::uint64_t{p->BufferSize} * 1024, ceiling) << "as much as allowed";
    EXPECT_LE(p->MinimumBuffers, p->MaximumBuffers);
    EXPECT_EQ(PoolCeilingBytes(), ceiling);
    ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, 0, 0), 0u);
}

// The file number of the name the session uses, the one in its header and
// the one the session reports agree, after names taken before the start and
// a name taken while it runs.
TEST_F(ReliabilityTest, TakenNamesAreSkippedAndTheFileUsedSaysItsNumber) {
    constexpr std::uint32_t kTaken = 12;
    auto name = [&](std::uint32_t n) { return dir_.path() + "/host-" + std::to_string(n) + ".etl"; };
    for (std::uint32_t n = 1; n <= kTaken; ++n) std::ofstream(name(n)) << "earlier session " << n;

    ASSERT_EQ(Start(dir_.path(), 4), ERROR_SUCCESS);
    auto active = [] {
        char file[4096] = {};
        EXPECT_EQ(VorlogTraceQuerySession(nullptr, 0, file, sizeof file), 0u);
        return std::string(file);
    };
    auto headerNumber = [](const std::string& path) {
        VorlogTraceReader* r = nullptr;
        VorlogTraceFileInfo info{};
        if (VorlogTraceOpen(path.c_str(), &r) != 0) return ~0u;
        EXPECT_EQ(VorlogTraceGetInfo(r, &info), 0u);
        VorlogTraceClose(r);
        return info.FileNumber;
    };
    ASSERT_EQ(active(), name(kTaken + 1));
    EXPECT_EQ(headerNumber(name(kTaken + 1)), kTaken + 1);

    // Taken while the session writes the file before it: the roll goes past it.
    std::ofstream(name(kTaken + 2)) << "someone else";
    std::uint32_t written = 0;
    // Each batch is flushed before the look, so that the writer stops within
    // one batch of the roll however far the files lag behind the writer.
    while (active() == name(kTaken + 1) && written < 1000000) {
        for (int i = 0; i < 1000; ++i, ++written) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, written, written), 0u);
        ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    }
    ASSERT_EQ(active(), name(kTaken + 3));
    EXPECT_EQ(headerNumber(name(kTaken + 3)), kTaken + 3);
    Stop();

    for (std::uint32_t n = 1; n <= kTaken; ++n) EXPECT_EQ(ReadAll(name(n)), "earlier session " + std::to_string(n));
    EXPECT_EQ(ReadAll(name(kTaken + 2)), "someone else");
    std::uint64_t events = 0;
    for (const std::uint32_t n : {kTaken + 1, kTaken + 3}) {
        const DecodedFile f = DecodeFile(name(n));
        EXPECT_TRUE(f.result.clean()) << f.path;
        EXPECT_EQ(f.result.info.fileNumber, n) << f.path;
        events += f.events.size();
    }
    EXPECT_EQ(events, written);
    EXPECT_EQ(TraceFiles(dir_.path()).size(), kTaken + 3) << "no other file was made";
}

// ---- A kill as a block opens ---------------------------------------------------

std::atomic<int> g_opensBeforeKill{0};

void KillAtOpen() {
    if (g_opensBeforeKill.fetch_sub(1) == 1) raise(SIGKILL);
}

// A host killed once its writer has opened a block in the index its last
// full block was written from, before any record of the new one: what the
// earlier block left in the slot is not the open block's, and the adopter
// leaves every event accepted exactly once. At the default block size and
// at the smallest, whose staging file holds the most block states.
class KillAtOpenTest : public ReliabilityTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(KillAtOpenTest, AHostKilledAsItOpensABlockInAUsedIndexLeavesEachEventOnce) {
#if defined(VORLOG_TEST_TSAN)
    GTEST_SKIP() << "the killed host is a child that starts a session";
#endif
    const ChildOutcome killed = RunInChild([&](const ChildSteps& step) {
        step.Enter("a session");
        if (Start(dir_.path(), GetParam()) != ERROR_SUCCESS) return 40;
        g_opensBeforeKill.store(2);  // the first block's index, opened again
        SetBlockOpenedForTest(&KillAtOpen);
        step.Enter("writes until the kill");
        for (std::uint32_t i = 0; i < 100000; ++i) {
            if (WriteCounter(provider_, 7, 4, 1, i, i) != 0) return 41;
        }
        return 42;
    });
    ASSERT_EQ(killed.ending.rfind("signal " + std::to_string(SIGKILL), 0), 0u) << killed.ending;
    ASSERT_TRUE(WaitForLocksGone(dir_.path(), 10)) << "the killed host's locks outlived it";
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);  // adopts what the host left
    Stop();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_NE(entry.path().extension(), ".vlstage") << entry.path() << " was not adopted";
    }
    std::map<std::uint32_t, std::uint32_t> seen;
    for (const DecodedEvent& e : AllEvents(dir_.path())) {
        if (e.id != 7) continue;
        ASSERT_GE(e.payload.size(), sizeof(std::uint32_t));
        std::uint32_t counter = 0;
        std::memcpy(&counter, e.payload.data(), sizeof counter);
        ++seen[counter];
    }
    ASSERT_FALSE(seen.empty()) << "the first block never reached the trace";
    EXPECT_EQ(seen.rbegin()->first + 1, seen.size()) << "an event of the host is missing";
    for (const auto& [counter, times] : seen) EXPECT_EQ(times, 1u) << "event " << counter;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, KillAtOpenTest, ::testing::Values(ULONG{0}, ULONG{1}, ULONG{4}),
                         [](const auto& info) { return info.param == 0 ? std::string("Default") : std::to_string(info.param) + "KB"; });

}  // namespace
}  // namespace vorlog::trace::testing
