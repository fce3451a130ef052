// A forked child inherits the parent's memory, not its session: what it
// inherited (the session, its files and locks, the providers' enable state,
// the schema registry's lock, the forking thread's state) is dropped without
// touching the parent's files, and the child works as a fresh process. A
// child that hangs fails its test in seconds, naming the step it was in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "trace_support.h"
#include "vorlog/event.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/platform/posix/trace_file_state.h"

namespace vorlog::trace::testing {
namespace {

// ThreadSanitizer cannot follow a child of a multi-threaded process that
// starts threads of its own, as a session of the child does.
#if defined(VORLOG_TEST_TSAN)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

class ForkTest : public SessionTest<0xE7> {
protected:
    // In the child: a session of its own in dir, n events, stopped; the
    // exit code of the first step that failed.
    int OwnSession(const ChildSteps& step, const std::string& dir, std::uint32_t n) {
        step.Enter("its own start");
        PropertiesBlock own(dir + "/child-%d.etl");
        TRACEHANDLE h = 0;
        if (os::StartTraceA(&h, kLogger, own.get()) != ERROR_SUCCESS) return 20;
        const GUID g = ToGuid(guid_);
        if (os::EnableTraceEx2(h, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 0, nullptr) != ERROR_SUCCESS) return 21;
        step.Enter("its own writes");
        for (std::uint32_t i = 0; i < n; ++i) {
            if (WriteCounter(provider_, 3, 4, 1, i, i) != 0) return 22;
        }
        step.Enter("its own stop");
        if (os::ControlTraceA(h, nullptr, own.get(), EVENT_TRACE_CONTROL_STOP) != ERROR_SUCCESS) return 23;
        step.Enter("done");
        return 0;
    }
};

// The parent has an open block and a running session when it forks.
TEST_F(ForkTest, TheChildRunsNoSessionOfItsParentAndMayStartItsOwn) {
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    TempDir childDir;
    const ChildOutcome child = RunInChild([&](const ChildSteps& step) {
        step.Enter("writes without a session");
        for (std::uint32_t i = 0; i < 1000; ++i) {
            if (WriteCounter(provider_, 2, 4, 1, i, i) != 0) return 10;
        }
        step.Enter("flush of the parent's session");
        if (Control(EVENT_TRACE_CONTROL_FLUSH) != ERROR_WMI_INSTANCE_NOT_FOUND) return 11;
        step.Enter("stop of the parent's session");
        if (Control(EVENT_TRACE_CONTROL_STOP) != ERROR_WMI_INSTANCE_NOT_FOUND) return 12;
        if (!kChildMayStartThreads) return 0;
        return OwnSession(step, childDir.path(), 50);
    });
    EXPECT_EQ(child.exitCode, 0) << child.ending;

    for (std::uint32_t i = 100; i < 200; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    EXPECT_EQ(block_->get()->EventsLost, 0u) << "the child's writes are not counted against the parent";
    Stop();
    const std::vector<DecodedEvent> mine = AllEvents(dir_.path());
    ASSERT_EQ(mine.size(), 200u) << "only the parent's events, all of them";
    for (const DecodedEvent& e : mine) EXPECT_EQ(e.id, 1);
    if (!kChildMayStartThreads) return;
    const std::vector<DecodedEvent> childs = AllEvents(childDir.path());
    ASSERT_EQ(childs.size(), 50u);
    for (const DecodedEvent& e : childs) EXPECT_EQ(e.id, 3);
}

// Another thread holds the schema registry's lock at many of the forks: the
// child's own schema registration (a typed event's first write) must not
// wait for a thread that does not exist there.
TEST_F(ForkTest, AChildForkedWhileASchemaIsRegisteredRegistersItsOwn) {
    static const char* const kNames[] = {"value"};
    static const std::uint8_t kTypes[] = {VORLOG_FIELD_UINT32};
    std::atomic<bool> stop{false};
    std::thread registrar([&] {
        const VorlogEventSchema schema{"fork.parent", 1, kNames, kTypes};
        std::uint32_t id = 0;
        while (!stop.load(std::memory_order_relaxed)) VorlogEventSchemaRegister(&schema, &id);
    });
    int failed = 0;
    std::string first;
    for (int round = 0; round < 200; ++round) {
        const ChildOutcome child = RunInChild(
            [&](const ChildSteps& step) {
                step.Enter("registers a schema");
                const std::string name = "fork.child." + std::to_string(round);
                const VorlogEventSchema schema{name.c_str(), 1, kNames, kTypes};
                std::uint32_t id = 0;
                if (VorlogEventSchemaRegister(&schema, &id) != 0 || id == 0) return 30;
                step.Enter("done");
                return 0;
            },
            5);
        if (child.exitCode != 0 && failed++ == 0) first = child.ending;
    }
    stop.store(true);
    registrar.join();
    EXPECT_EQ(failed, 0) << "of 200 children; the first: " << first;
}

// The forking thread had been refused for a full pool: the child's own
// session records its events; nothing of the refusal carries over.
TEST_F(ForkTest, AThreadRefusedInTheParentRecordsInTheChildsOwnSession) {
    if (!kChildMayStartThreads) GTEST_SKIP() << "the child starts a session of its own";
    IdleSealOff fixedPool;
    ASSERT_EQ(Start(dir_.path(), 4, 2, 2), ERROR_SUCCESS);
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            EXPECT_EQ(WriteCounter(provider_, 1, 4, 1, 0, 0), 0u);
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    }
    while (holding.load() < 2) std::this_thread::yield();
    ASSERT_EQ(WriteCounter(provider_, 2, 4, 1, 0, 0), VORLOG_ERROR_NOT_ENOUGH_MEMORY) << "both blocks are held";
    TempDir childDir;
    const ChildOutcome child = RunInChild([&](const ChildSteps& step) { return OwnSession(step, childDir.path(), 50); });
    release.store(true);
    for (auto& t : holders) t.join();
    EXPECT_EQ(child.exitCode, 0) << child.ending;
    EXPECT_EQ(AllEvents(childDir.path()).size(), 50u) << "none refused in the child";
}

bool Locked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = WriterHoldsLock(fd);
    close(fd);
    return held;
}

// A child forked now, that is up once this returns and lives until
// Release(), so that the parent looks at its files while the child holds
// whatever it inherited.
class HeldChild {
public:
    explicit HeldChild(const char* name) : child_(Fork(name, hold_, ready_)) {
        close(hold_[0]);
        close(ready_[1]);
        char r = 0;
        up_ = child_.started() && read(ready_[0], &r, 1) == 1;
        close(ready_[0]);
    }
    bool up() const { return up_; }
    std::string Release() {
        close(hold_[1]);
        return child_.Wait().Ending();
    }

private:
    static vorlog::testing::Child Fork(const char* name, int* hold, int* ready) {
        if (pipe(hold) != 0 || pipe(ready) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return vorlog::testing::Child::Fork(name, [hold, ready] {
            // The fork returns here once the child's fork handlers have run.
            close(hold[1]);
            close(ready[0]);
            alarm(20);
            if (write(ready[1], "r", 1) != 1) return 2;
            char c;
            (void)!read(hold[0], &c, 1);  // until the parent has looked
            return 0;
        });
    }
    int hold_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
    vorlog::testing::Child child_;
    bool up_ = false;
};

// A child that lives on after the parent's stop holds none of the parent's
// files: they are completed (not locked), and the staging file is gone.
TEST_F(ForkTest, AChildThatLivesOnHoldsNoneOfTheParentsFiles) {
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    for (std::uint32_t i = 0; i < 80000; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);  // several files
    HeldChild child("a child that lives on");
    ASSERT_TRUE(child.up()) << "the child did not come up";
    Stop();
    const std::vector<std::string> files = TraceFiles(dir_.path());
    EXPECT_GT(files.size(), 1u);
    for (const std::string& f : files) EXPECT_FALSE(Locked(f)) << f << " is still held after the stop";
    for (const std::string& name : ListDir(dir_.path())) {
        EXPECT_EQ(name.find(".vlstage"), std::string::npos) << name << " left behind";
    }
    EXPECT_EQ(child.Release(), "exit 0");
}

// Where this process maps its staging file: the first mapping of a file
// named like one in dir (0 when there is none).
std::uintptr_t StageMappingIn(const std::string& dir) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(dir + "/") == std::string::npos || line.find(".vlstage") == std::string::npos) continue;
        return static_cast<std::uintptr_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    }
    return 0;
}

// The child's memory where the parent's staging ring was is the child's own:
// a fault there (a file of its own cut short under its mapping) is the
// child's, and takes it down as it would without the library, never turned
// into zeros as if it were a loss of a ring.
TEST_F(ForkTest, AFaultOfTheChildWhereTheParentsRingWasIsTheChilds) {
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    const std::uintptr_t ring = StageMappingIn(dir_.path());
    ASSERT_NE(ring, 0u) << "no staging mapping found in /proc/self/maps";
    TempDir childDir;
    const std::string own = childDir.path() + "/own";
    const ChildOutcome child = RunInChild([&](const ChildSteps& step) {
        step.Enter("its own mapping where the ring was");
        const long page = sysconf(_SC_PAGESIZE);
        const int fd = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, page) != 0) return 30;
        void* at = mmap(reinterpret_cast<void*>(ring), static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (at != reinterpret_cast<void*>(ring)) return 31;  // the parent's ring is still mapped here
        if (ftruncate(fd, 0) != 0) return 32;
        step.Enter("a store into its own cut file");
        *static_cast<volatile std::uint32_t*>(at) = 1;
        step.Enter("past the fault");
        return 0;
    });
    EXPECT_EQ(child.lastStep, "a store into its own cut file") << child.ending;
    EXPECT_NE(child.exitCode, 0) << child.ending << ": the child's fault was taken for a loss of the parent's ring";
    for (std::uint32_t i = 100; i < 200; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    Stop();
    EXPECT_EQ(AllEvents(dir_.path()).size(), 200u);
}

// A fork while a writer is half way through a roll: the writer holds its
// lane and has locked the next trace file, whose descriptor no state of the
// lane holds yet. The seam keeps the writer there until the fork is done,
// or until the forking thread waits for a lock (the lane's, when the fork
// handlers take it), so that the order is the one under test. The helper
// adopting a killed host's staging file makes its trace file the same way.
std::atomic<int> g_holdCall{0};  // the lock call held: 1 the next, 2 the one after
std::atomic<bool> g_inRoll{false};
std::atomic<pid_t> g_forker{0};
std::atomic<bool> g_forked{false};

bool WaitsForALock(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (f >> number) && number == SYS_futex;
}

int LockAndHoldTheRoll(int fd) {
    const int r = posix::MarkBeingWritten(fd);
    int n = g_holdCall.load();
    while (n > 0 && !g_holdCall.compare_exchange_weak(n, n - 1)) {
    }
    if (n != 1) return r;
    g_inRoll.store(true);
    while (!g_forked.load()) {
        const pid_t forker = g_forker.load();
        if (forker != 0 && WaitsForALock(forker)) break;
        std::this_thread::yield();
    }
    return r;
}

void RegisterForkSeam() {
    static const int once = pthread_atfork(
        [] {
            if (g_forker.load() == -1) g_forker.store(static_cast<pid_t>(syscall(SYS_gettid)));
        },
        [] {
            if (g_forker.load() > 0) g_forked.store(true);
        },
        nullptr);
    (void)once;
}

class ForkDuringRollTest : public ForkTest {
protected:
    void TearDown() override {
        ForkTest::TearDown();
        SetTraceFileLockForTest(nullptr);
        g_holdCall.store(0);
        g_forker.store(0);
    }
};

// The child holds no descriptor of the file the writer was making when it
// forked: once the parent stops, none of its trace files is held.
TEST_F(ForkDuringRollTest, AChildForkedWhileAWriterRollsHoldsNoneOfTheParentsFiles) {
    RegisterForkSeam();
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    g_inRoll.store(false);
    g_forked.store(false);
    g_holdCall.store(1);
    SetTraceFileLockForTest(&LockAndHoldTheRoll);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < 80000; ++i) (void)WriteCounter(provider_, 1, 4, 1, i, i);  // past the first file
        written.store(true);
    });
    while (!g_inRoll.load() && !written.load()) std::this_thread::yield();
    ASSERT_TRUE(g_inRoll.load()) << "the writer never rolled to a second file";
    g_forker.store(-1);  // the next fork's thread
    HeldChild child("a child forked during a roll");
    writer.join();
    ASSERT_TRUE(child.up()) << "the child did not come up";
    Stop();
    const std::vector<std::string> files = TraceFiles(dir_.path());
    EXPECT_GT(files.size(), 1u);
    for (const std::string& f : files) EXPECT_FALSE(Locked(f)) << f << " is still held by the child";
    EXPECT_EQ(child.Release(), "exit 0");
    EXPECT_EQ(AllEvents(dir_.path()).size(), 80000u);
}

// A fork while the helper adopts a killed host's staging file: the child
// holds neither the staging file's lock nor the trace file the adoption
// makes, so both are finished and let go with the parent's stop.
TEST_F(ForkDuringRollTest, AChildForkedWhileTheHelperAdoptsHoldsNoneOfItsFiles) {
    if (!kChildMayStartThreads) GTEST_SKIP() << "the killed host is a child that starts a session";
    RegisterForkSeam();
    const ChildOutcome killed = RunInChild([&](const ChildSteps& step) {
        step.Enter("a session left to its staging file");
        if (Start(dir_.path()) != ERROR_SUCCESS) return 40;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            if (WriteCounter(provider_, 5, 4, 1, i, i) != 0) return 41;
        }
        step.Enter("killed");
        raise(SIGKILL);
        return 42;
    });
    ASSERT_EQ(killed.ending.rfind("signal " + std::to_string(SIGKILL), 0), 0u) << killed.ending;
    g_inRoll.store(false);
    g_forked.store(false);
    g_holdCall.store(2);  // the first is the session's own first file
    SetTraceFileLockForTest(&LockAndHoldTheRoll);
    ASSERT_EQ(Start(dir_.path()), ERROR_SUCCESS);
    for (int i = 0; i < 2000 && !g_inRoll.load(); ++i) usleep(5000);
    ASSERT_TRUE(g_inRoll.load()) << "the helper never made the adopted blocks' file";
    g_forker.store(-1);
    HeldChild child("a child forked during an adoption");
    ASSERT_TRUE(child.up()) << "the child did not come up";
    Stop();
    for (const std::string& f : TraceFiles(dir_.path())) EXPECT_FALSE(Locked(f)) << f << " is still held by the child";
    for (const std::string& name : ListDir(dir_.path())) {
        EXPECT_EQ(name.find(".vlstage"), std::string::npos) << name << " left behind";
    }
    EXPECT_EQ(child.Release(), "exit 0");
    std::map<std::uint32_t, std::uint32_t> adopted;  // the killed host's counters, each once
    for (const DecodedEvent& e : AllEvents(dir_.path())) {
        std::uint32_t counter = 0;
        if (e.id != 5 || e.payload.size() < sizeof counter) continue;
        std::memcpy(&counter, e.payload.data(), sizeof counter);
        ++adopted[counter];
    }
    EXPECT_EQ(adopted.size(), 1000u);
    for (const auto& [counter, times] : adopted) EXPECT_EQ(times, 1u) << "event " << counter;
}

}  // namespace
}  // namespace vorlog::trace::testing
