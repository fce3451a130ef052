// Named events and waitable timers shared between processes of one user and
// login session: creation and opening, waking across processes, lifetime,
// access, and processes killed while holding an object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "io_test_util.h"
#include "sync_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/named_objects.h"

namespace vorlog {
namespace {

using synctest::H;
using synctest::kMarkerError;
using synctest::Peer;
using synctest::Reply;

constexpr LONGLONG kMs = -10000;

// Peers exit without closing their handles, which leaves their objects'
// files behind (unheld, so harmless). The back end removes such files, and
// the namespace's lock with the last of them, whenever an object of the
// namespace is released: one more object at the end leaves nothing of the
// run's namespace.
class TidyTheNamespace : public ::testing::Environment {
public:
    void TearDown() override {
        HANDLE h = os::CreateEventA(nullptr, TRUE, FALSE, "Local\\VorlogTest_tidy");
        if (h != nullptr) os::CloseHandle(h);
    }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TidyTheNamespace);

// A name of its own for each test, so that tests never share an object.
std::string UniqueName(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("Local\\VorlogTest_") + what + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

struct Created {
    HANDLE h;
    DWORD error;
};

enum class Kind { kManualEvent, kAutoEvent, kAutoTimer, kManualTimer };

Created CreateHere(Kind kind, const std::string& name, bool initial = false) {
    os::SetLastError(kMarkerError);
    HANDLE h = nullptr;
    switch (kind) {
    case Kind::kManualEvent: h = os::CreateEventA(nullptr, TRUE, initial, name.c_str()); break;
    case Kind::kAutoEvent: h = os::CreateEventA(nullptr, FALSE, initial, name.c_str()); break;
    case Kind::kAutoTimer: h = os::CreateWaitableTimerA(nullptr, FALSE, name.c_str()); break;
    case Kind::kManualTimer: h = os::CreateWaitableTimerA(nullptr, TRUE, name.c_str()); break;
    }
    return {h, os::GetLastError()};
}

std::string CreateCommand(Kind kind, const std::string& name, bool initial = false) {
    switch (kind) {
    case Kind::kManualEvent: return "event " + name + " 1 " + (initial ? "1" : "0");
    case Kind::kAutoEvent: return "event " + name + " 0 " + (initial ? "1" : "0");
    case Kind::kAutoTimer: return "timer " + name + " 0";
    case Kind::kManualTimer: return "timer " + name + " 1";
    }
    return {};
}

std::string KindLabel(Kind kind) {
    static const char* const kLabels[] = {"ManualEvent", "AutoEvent", "AutoTimer", "ManualTimer"};
    return kLabels[static_cast<int>(kind)];
}

bool IsTimer(Kind kind) { return kind == Kind::kAutoTimer || kind == Kind::kManualTimer; }

// Signals the object from this process: sets an event, or lets a timer expire now.
void SignalHere(Kind kind, HANDLE h) {
    if (IsTimer(kind)) {
        const LONGLONG due = -1;
        ASSERT_TRUE(os::SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE));
    } else {
        ASSERT_TRUE(os::SetEvent(h));
    }
}

class NamedKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(NamedKindTest, FirstCreateMakesItEveryLaterCreateOpensIt) {
    const Kind kind = GetParam();
    const std::string name = UniqueName("create");
    Created first = CreateHere(kind, name);
    ASSERT_NE(first.h, nullptr);
    EXPECT_EQ(first.error, ERROR_SUCCESS);

    Created again = CreateHere(kind, name);
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(again.error, ERROR_ALREADY_EXISTS);
    EXPECT_NE(again.h, first.h);

    Peer peer;
    ASSERT_TRUE(peer.running());
    Reply opened = peer.Call(CreateCommand(kind, name));
    ASSERT_TRUE(opened.ok);
    ASSERT_NE(opened.value, 0u);
    EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS);

    // One object: signalled here, seen by the peer's handle.
    SignalHere(kind, first.h);
    Reply waited = peer.Call("wait 20000 " + H(opened.handle()));
    EXPECT_EQ(waited.value, WAIT_OBJECT_0);

    // The file behind it is this user's alone.
    struct stat st {};
    ASSERT_EQ(stat(posix::NamedObjectPathForTesting(name.c_str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    EXPECT_TRUE(os::CloseHandle(first.h));
    EXPECT_TRUE(os::CloseHandle(again.h));
    EXPECT_EQ(peer.Call("close " + H(opened.handle())).value, 1u);
    EXPECT_FALSE(FileExists(posix::NamedObjectPathForTesting(name.c_str())));
}

TEST_P(NamedKindTest, AnObjectOfAnotherKindKeepsItsName) {
    const Kind kind = GetParam();
    const Kind other = IsTimer(kind) ? Kind::kManualEvent : Kind::kAutoTimer;
    const std::string name = UniqueName("kind");
    Created first = CreateHere(kind, name);
    ASSERT_NE(first.h, nullptr);

    Created clash = CreateHere(other, name);
    EXPECT_EQ(clash.h, nullptr);
    EXPECT_EQ(clash.error, ERROR_INVALID_HANDLE);

    Peer peer;
    Reply remote = peer.Call(CreateCommand(other, name));
    ASSERT_TRUE(remote.ok);
    EXPECT_EQ(remote.value, 0u);
    EXPECT_EQ(remote.error, ERROR_INVALID_HANDLE);
    // The refused opener did not take the object down.
    EXPECT_TRUE(FileExists(posix::NamedObjectPathForTesting(name.c_str())));
    Created second = CreateHere(kind, name);
    EXPECT_EQ(second.error, ERROR_ALREADY_EXISTS);
    os::CloseHandle(second.h);
    os::CloseHandle(first.h);
}

// A process killed with SIGKILL while it holds a signalled object leaves
// nothing that a later process could take for a live object.
TEST_P(NamedKindTest, AKilledLastHolderLeavesNoObjectBehind) {
    const Kind kind = GetParam();
    const std::string name = UniqueName("killed");
    {
        Peer peer;
        Reply created = peer.Call(CreateCommand(kind, name, /*initial=*/true));
        ASSERT_TRUE(created.ok);
        ASSERT_EQ(created.error, ERROR_SUCCESS);
        if (IsTimer(kind)) {
            ASSERT_EQ(peer.Call("arm " + H(created.handle()) + " -1 1000").value, 1u);
        }
        peer.Kill();
    }
    ASSERT_TRUE(FileExists(posix::NamedObjectPathForTesting(name.c_str())));  // what the kill left

    Created later = CreateHere(kind, name);
    ASSERT_NE(later.h, nullptr);
    EXPECT_EQ(later.error, ERROR_SUCCESS);  // created afresh, not opened
    EXPECT_EQ(os::WaitForSingleObject(later.h, 0), WAIT_TIMEOUT);  // none of the dead one's state
    os::CloseHandle(later.h);
    EXPECT_FALSE(FileExists(posix::NamedObjectPathForTesting(name.c_str())));
}

// A holder killed inside the object's lock blocks nobody.
TEST_P(NamedKindTest, AHolderKilledInsideTheLockBlocksNobody) {
    const Kind kind = GetParam();
    const std::string name = UniqueName("locked");
    Created here = CreateHere(kind, name);
    ASSERT_NE(here.h, nullptr);
    Peer peer;
    Reply opened = peer.Call(CreateCommand(kind, name));
    ASSERT_EQ(opened.error, ERROR_ALREADY_EXISTS);
    ASSERT_EQ(peer.Call("hold " + H(opened.handle())).value, 1u);
    peer.Kill();

    // Run on a thread of its own, so that a hang fails the test instead of stalling it.
    auto done = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::atomic<DWORD>>(WAIT_FAILED);
    HANDLE h = here.h;
    std::thread([=] {
        SignalHere(kind, h);
        result->store(os::WaitForSingleObject(h, 0));
        done->store(1);
    }).detach();
    const auto start = std::chrono::steady_clock::now();
    while (done->load() == 0 && synctest::ElapsedSince(start).count() < synctest::kReplyTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(done->load(), 1) << "blocked by the lock of a killed process";
    EXPECT_EQ(result->load(), WAIT_OBJECT_0);

    // And a process that comes later opens the object still held here.
    Peer later;
    EXPECT_EQ(later.Call(CreateCommand(kind, name)).error, ERROR_ALREADY_EXISTS);
    os::CloseHandle(here.h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedKindTest,
                         ::testing::Values(Kind::kManualEvent, Kind::kAutoEvent, Kind::kAutoTimer,
                                           Kind::kManualTimer),
                         [](const auto& info) { return KindLabel(info.param); });

// ---- Waking across processes -----------------------------------------------------------

// Two peers blocked on the same object without a time limit; the test then
// signals it. A peer that must stay blocked is seen blocked, not waited out.
class TwoBlockedPeers {
public:
    TwoBlockedPeers(Kind kind, const std::string& name) {
        for (Peer& p : peers_) {
            Reply r = p.Call(CreateCommand(kind, name));
            ok_ = ok_ && r.ok && r.error == ERROR_ALREADY_EXISTS;
            handles_.push_back(r.handle());
        }
        for (int i = 0; i < 2; ++i) {
            ok_ = ok_ && peers_[i].StartBlockingWait("wait " + std::to_string(INFINITE) + " " + H(handles_[i]));
            waiting_[i] = ok_;
        }
    }
    // A peer still in its wait when the test ends would never read its exit.
    ~TwoBlockedPeers() {
        for (int i = 0; i < 2; ++i)
            if (waiting_[i]) peers_[i].Kill();
    }
    bool ok() const { return ok_; }

    // The peer whose wait returned first and its result; -1 when none did in time.
    std::pair<int, DWORD> FirstReleased() {
        pollfd p[2] = {{peers_[0].replyFd(), POLLIN, 0}, {peers_[1].replyFd(), POLLIN, 0}};
        if (poll(p, 2, synctest::kReplyTimeoutMs) <= 0) return {-1, WAIT_FAILED};
        const int i = (p[0].revents & POLLIN) != 0 ? 0 : 1;
        return {i, Result(i)};
    }
    // True when peer i is blocked in its wait and has not answered.
    bool StillBlocked(int i) {
        return waiting_[i] && synctest::WaitUntilBlocked(peers_[i].pid(), peers_[i].pid()) && !peers_[i].HasReply();
    }
    DWORD Result(int i) {
        Reply r = peers_[i].Receive();
        waiting_[i] = waiting_[i] && !r.ok;
        return r.ok ? static_cast<DWORD>(r.value) : WAIT_FAILED;
    }

private:
    Peer peers_[2];
    std::vector<HANDLE> handles_;
    bool waiting_[2] = {false, false};
    bool ok_ = true;
};

TEST(NamedWake, ManualResetSetReleasesEveryWaiterInEveryProcess) {
    const std::string name = UniqueName("manual");
    Created ev = CreateHere(Kind::kManualEvent, name);
    ASSERT_NE(ev.h, nullptr);
    TwoBlockedPeers peers(Kind::kManualEvent, name);
    ASSERT_TRUE(peers.ok());
    ASSERT_TRUE(os::SetEvent(ev.h));
    EXPECT_EQ(peers.Result(0), WAIT_OBJECT_0);
    EXPECT_EQ(peers.Result(1), WAIT_OBJECT_0);
    os::CloseHandle(ev.h);
}

// Each signal of an auto-reset object releases one waiter; the other stays
// blocked until the next one. A signal that released both would leave the
// second one pending, which the last check sees.
TEST(NamedWake, AutoResetSetReleasesExactlyOneWaiterAcrossProcesses) {
    const std::string name = UniqueName("auto");
    Created ev = CreateHere(Kind::kAutoEvent, name);
    ASSERT_NE(ev.h, nullptr);
    TwoBlockedPeers peers(Kind::kAutoEvent, name);
    ASSERT_TRUE(peers.ok());
    ASSERT_TRUE(os::SetEvent(ev.h));
    auto [first, result] = peers.FirstReleased();
    ASSERT_GE(first, 0) << "no waiter released";
    EXPECT_EQ(result, WAIT_OBJECT_0);
    const int other = 1 - first;
    EXPECT_TRUE(peers.StillBlocked(other));
    EXPECT_EQ(os::WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);  // consumed by the one it released

    ASSERT_TRUE(os::SetEvent(ev.h));
    EXPECT_EQ(peers.Result(other), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);
    os::CloseHandle(ev.h);
}

TEST(NamedWake, EachTimerExpiryReleasesExactlyOneWaiterAcrossProcesses) {
    const std::string name = UniqueName("timer");
    Created timer = CreateHere(Kind::kAutoTimer, name);
    ASSERT_NE(timer.h, nullptr);
    TwoBlockedPeers peers(Kind::kAutoTimer, name);
    ASSERT_TRUE(peers.ok());
    const LONGLONG due = 20 * kMs;
    ASSERT_TRUE(os::SetWaitableTimer(timer.h, &due, 0, nullptr, nullptr, FALSE));
    auto [first, result] = peers.FirstReleased();
    ASSERT_GE(first, 0) << "no waiter released";
    EXPECT_EQ(result, WAIT_OBJECT_0);
    const int other = 1 - first;
    EXPECT_TRUE(peers.StillBlocked(other));
    EXPECT_EQ(os::WaitForSingleObject(timer.h, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(os::SetWaitableTimer(timer.h, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(peers.Result(other), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(timer.h, 0), WAIT_TIMEOUT);
    os::CloseHandle(timer.h);
}

TEST(NamedWake, AnOpenerKeepsTheCreatorsSchedule) {
    const std::string name = UniqueName("schedule");
    Created timer = CreateHere(Kind::kAutoTimer, name);
    ASSERT_NE(timer.h, nullptr);
    const LONGLONG due = 10 * kMs;
    ASSERT_TRUE(os::SetWaitableTimer(timer.h, &due, 50, nullptr, nullptr, FALSE));
    Peer peer;
    Reply opened = peer.Call(CreateCommand(Kind::kAutoTimer, name));
    ASSERT_EQ(opened.error, ERROR_ALREADY_EXISTS);
    // The peer never arms it, yet every period reaches it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.Call("wait 20000 " + H(opened.handle())).value, WAIT_OBJECT_0) << i;
    os::CloseHandle(timer.h);
}

TEST(NamedWake, OneWaitOverLocalAndNamedObjects) {
    const std::string name = UniqueName("mixed");
    HANDLE local = os::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Created named = CreateHere(Kind::kAutoEvent, name);
    HANDLE localTimer = os::CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(named.h, nullptr);
    Peer peer;
    Reply opened = peer.Call(CreateCommand(Kind::kAutoEvent, name));
    ASSERT_EQ(opened.error, ERROR_ALREADY_EXISTS);

    std::atomic<pid_t> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        HANDLE hs[] = {local, localTimer, named.h};
        result = os::WaitForMultipleObjects(3, hs, FALSE, INFINITE);
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(synctest::WaitUntilBlocked(getpid(), tid));
    EXPECT_EQ(peer.Call("set " + H(opened.handle())).value, 1u);  // set in the other process
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 2);

    // Both signalled: the lower index wins, the named one stays set.
    ASSERT_TRUE(os::SetEvent(local));
    EXPECT_EQ(peer.Call("set " + H(opened.handle())).value, 1u);
    HANDLE hs[] = {local, named.h};
    EXPECT_EQ(os::WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    for (HANDLE h : {local, named.h, localTimer}) os::CloseHandle(h);
}

// ---- Lifetime ------------------------------------------------------------------------------

TEST(NamedLifetime, AnObjectLivesWhileAnyProcessHoldsIt) {
    const std::string name = UniqueName("life");
    const std::string path = posix::NamedObjectPathForTesting(name.c_str());
    Created ev = CreateHere(Kind::kManualEvent, name);
    ASSERT_NE(ev.h, nullptr);
    ASSERT_TRUE(os::SetEvent(ev.h));
    Peer peer;
    Reply opened = peer.Call(CreateCommand(Kind::kManualEvent, name));
    ASSERT_EQ(opened.error, ERROR_ALREADY_EXISTS);

    // The creator lets go; the peer's handle keeps object and state.
    ASSERT_TRUE(os::CloseHandle(ev.h));
    EXPECT_TRUE(FileExists(path));
    Created reopened = CreateHere(Kind::kManualEvent, name);
    ASSERT_NE(reopened.h, nullptr);
    EXPECT_EQ(reopened.error, ERROR_ALREADY_EXISTS);
    EXPECT_EQ(os::WaitForSingleObject(reopened.h, 0), WAIT_OBJECT_0);

    // Once the last holder closes it, the name is free again.
    EXPECT_EQ(peer.Call("close " + H(opened.handle())).value, 1u);
    ASSERT_TRUE(os::CloseHandle(reopened.h));
    EXPECT_FALSE(FileExists(path));
    Created fresh = CreateHere(Kind::kManualEvent, name);
    EXPECT_EQ(fresh.error, ERROR_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(fresh.h, 0), WAIT_TIMEOUT);
    os::CloseHandle(fresh.h);
}

TEST(NamedLifetime, ExitingWithoutClosingReleasesTheObject) {
    const std::string name = UniqueName("exit");
    {
        Peer peer;
        ASSERT_EQ(peer.Call(CreateCommand(Kind::kManualEvent, name, true)).error, ERROR_SUCCESS);
    }  // the peer exits with its handle open
    Created later = CreateHere(Kind::kManualEvent, name);
    EXPECT_EQ(later.error, ERROR_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(later.h, 0), WAIT_TIMEOUT);
    os::CloseHandle(later.h);
}

// ---- Names and namespaces --------------------------------------------------------------------

TEST(NamedNames, LocalPrefixAndPlainNameAreOneObject) {
    const std::string name = UniqueName("prefix");
    Created local = CreateHere(Kind::kAutoEvent, name);
    ASSERT_EQ(local.error, ERROR_SUCCESS);
    Created plain = CreateHere(Kind::kAutoEvent, name.substr(std::string("Local\\").size()));
    EXPECT_EQ(plain.error, ERROR_ALREADY_EXISTS);
    os::CloseHandle(local.h);
    os::CloseHandle(plain.h);
}

TEST(NamedNames, RefusedNames) {
    struct Case {
        const char* label;
        std::string name;
        DWORD error;
    } cases[] = {
        {"global namespace", "Global\\VorlogTest", ERROR_ACCESS_DENIED},
        {"longer than MAX_PATH", "Local\\" + std::string(MAX_PATH, 'x'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        Created r = CreateHere(Kind::kManualEvent, c.name);
        EXPECT_EQ(r.h, nullptr) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
    }
}

// MAX_PATH characters are the most a name may have, the "Local\\" prefix
// counted; a name of that length is kept whole (a name that differs only
// in its last character is another object), one more is refused.
TEST(NamedNames, NamesOfUpToMaxPathCharactersAreKeptWholeAndLongerOnesRefused) {
    const std::string local = "Local\\";
    struct Case {
        const char* label;
        std::size_t prefixLength;  // of "Local\\" in front
        std::size_t length;        // of the whole name
    } cases[] = {
        {"plain, MAX_PATH", 0, MAX_PATH},
        {"plain, MAX_PATH + 1", 0, MAX_PATH + 1},
        {"Local, MAX_PATH", local.size(), MAX_PATH},
        {"Local, MAX_PATH + 1", local.size(), MAX_PATH + 1},
    };
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = UniqueName("max").substr(local.size());
        if (c.prefixLength != 0) name = local + name;
        name.append(c.length - name.size(), 'm');
        ASSERT_EQ(name.size(), c.length);
        Created here = CreateHere(Kind::kManualEvent, name);
        if (c.length > MAX_PATH) {
            EXPECT_EQ(here.h, nullptr);
            EXPECT_EQ(here.error, ERROR_FILENAME_EXCED_RANGE);
            continue;
        }
        ASSERT_EQ(here.error, ERROR_SUCCESS);
        EXPECT_EQ(peer.Call(CreateCommand(Kind::kManualEvent, name)).error, ERROR_ALREADY_EXISTS);
        std::string other = name;
        other.back() = 'n';
        Created differs = CreateHere(Kind::kManualEvent, other);
        EXPECT_EQ(differs.error, ERROR_SUCCESS);
        os::CloseHandle(differs.h);
        os::CloseHandle(here.h);
    }
}

TEST(NamedNames, LongAndUnusualNamesAreSharedToo) {
    for (const std::string& name : {UniqueName("long_") + std::string(200, 'n'), UniqueName("odd %/\\:* chars")}) {
        Created here = CreateHere(Kind::kManualEvent, name);
        ASSERT_EQ(here.error, ERROR_SUCCESS) << name;
        Peer peer;
        // The peer's command line splits at spaces: give it the name without them.
        if (name.find(' ') != std::string::npos) {
            Created same = CreateHere(Kind::kManualEvent, name);
            EXPECT_EQ(same.error, ERROR_ALREADY_EXISTS);
            os::CloseHandle(same.h);
        } else {
            EXPECT_EQ(peer.Call(CreateCommand(Kind::kManualEvent, name)).error, ERROR_ALREADY_EXISTS) << name;
        }
        // Names differing only in case are different objects, as on Windows.
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        Created other = CreateHere(Kind::kManualEvent, upper);
        EXPECT_EQ(other.error, ERROR_SUCCESS) << upper;
        os::CloseHandle(other.h);
        os::CloseHandle(here.h);
    }
}

TEST(NamedNames, ByDefaultTheNamespaceIsTheUsersLoginSession) {
    DWORD session = 0;
    ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session));
    const std::string name = UniqueName("session");
    Peer peer({"VORLOG_OBJECT_NAMESPACE="});  // no override: the real session
    Reply created = peer.Call(CreateCommand(Kind::kManualEvent, name));
    ASSERT_EQ(created.error, ERROR_SUCCESS);
    const std::string mine = posix::NamedObjectPathForTesting(name.c_str());
    const std::string expected = mine.substr(0, mine.rfind('/')) + "/s" + std::to_string(session) + ".o." +
                                 name.substr(std::string("Local\\").size());
    EXPECT_TRUE(FileExists(expected)) << expected;

    // This process runs in a namespace of its own: the same name is another object.
    Created here = CreateHere(Kind::kManualEvent, name);
    EXPECT_EQ(here.error, ERROR_SUCCESS);
    os::CloseHandle(here.h);
    EXPECT_EQ(peer.Call("close " + H(created.handle())).value, 1u);
    EXPECT_FALSE(FileExists(expected));
}

// ---- Where the objects live ----------------------------------------------------------------

// The runtime directory when it is the user's and nobody else may write it,
// else /dev/shm/vorlog-<uid>; either is made 0700, and nothing of the
// namespace is left once its last object is closed.
TEST(NamedPlace, TheRuntimeDirectoryWhenItIsTheUsersElseAPrivateDirectoryInDevShm) {
    const std::string fallback = "/dev/shm/vorlog-" + std::to_string(geteuid());
    const bool fallbackExisted = std::filesystem::exists(fallback);
    testing::TempDir base;
    const std::string good = base / "good", open = base / "open", foreign = base / "foreign";
    ASSERT_EQ(mkdir(good.c_str(), 0755), 0);  // readable by others is fine, writable is not
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    struct Case {
        const char* label;
        std::optional<std::string> runtime;
        std::string dir;
        bool needsRoot;
    } cases[] = {
        {"runtime directory", good, good + "/vorlog", false},
        {"no runtime directory", std::nullopt, fallback, false},
        {"relative runtime directory", std::string("run/user"), fallback, false},
        {"runtime directory others may write", open, fallback, false},
        {"another user's runtime directory", foreign, fallback, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot) {
            if (geteuid() != 0) continue;  // only root can give a directory away
            ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
            ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        }
        testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const std::string name = UniqueName("place");
        Created here = CreateHere(Kind::kManualEvent, name);
        ASSERT_EQ(here.error, ERROR_SUCCESS);
        const std::string path = posix::NamedObjectPathForTesting(name.c_str());
        EXPECT_EQ(path.substr(0, path.rfind('/')), c.dir);
        EXPECT_TRUE(FileExists(path));
        struct stat st {};
        ASSERT_EQ(lstat(c.dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        os::CloseHandle(here.h);
        EXPECT_FALSE(FileExists(path));
        // Neither the object nor the namespace's lock is left.
        const std::string stem = path.substr(0, path.find(".o."));
        EXPECT_FALSE(FileExists(stem + ".lock")) << stem;
    }
    if (!fallbackExisted) rmdir(fallback.c_str());
}

// Processes that create and close one name in a loop empty the namespace
// again and again, so its lock file is removed and made anew while others
// wait on it. Were two of them ever to hold the namespace lock at once, one
// would map the other's half set-up object (ERROR_INVALID_HANDLE) or set up
// a live one afresh under its holder.
TEST(NamedPlace, TheNamespaceLockHoldsWhileProcessesEmptyAndRefillTheNamespace) {
    const std::string name = UniqueName("churn");
    constexpr int kPeers = 4, kRounds = 200;
    Peer peers[kPeers];
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (Peer& p : peers) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const Reply r = p.Call("event " + name + " 1 0");
                if (r.value == 0 || (r.error != ERROR_SUCCESS && r.error != ERROR_ALREADY_EXISTS)) {
                    ++bad;
                    return;
                }
                if (p.Call("close " + H(r.handle())).value != 1u) ++bad;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    const std::string path = posix::NamedObjectPathForTesting(name.c_str());
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(FileExists(path.substr(0, path.find(".o.")) + ".lock"));
}

// ---- Files that are not this user's own ----------------------------------------------------

struct PlantedCase {
    const char* label;
    bool needsRoot;
    void (*plant)(const std::string& path);
};

const PlantedCase kPlanted[] = {
    {"readable by others", false,
     [](const std::string& path) {
         int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         fchmod(fd, 0644);
         close(fd);
     }},
    {"symbolic link", false,
     [](const std::string& path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }},
    {"another user's", true,
     [](const std::string& path) {
         int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         const passwd* nobody = getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(fchown(fd, nobody->pw_uid, nobody->pw_gid), 0);
         close(fd);
     }},
};

class PlantedFileTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedFileTest, IsRefusedAndLeftAlone) {
    const PlantedCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string name = UniqueName("planted");
    const std::string path = posix::NamedObjectPathForTesting(name.c_str());
    c.plant(path);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    Created r = CreateHere(Kind::kManualEvent, name);
    EXPECT_EQ(r.h, nullptr);
    EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);  // not removed
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedFileTest, ::testing::ValuesIn(kPlanted), [](const auto& info) {
    std::string s = info.param.label;
    for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
});

}  // namespace
}  // namespace vorlog

namespace vorlog {
namespace {

// ---- vorlogctl flush -------------------------------------------------------------------------

vorlog::testing::ChildResult RunFlushTool() { return vorlog::testing::RunChild({VORLOG_BINARY_DIR "/vorlogctl", "flush"}); }

constexpr const char* kFlushEvent = "Local\\Hvn_Vorlog_Flush_Event";

TEST(FlushTool, ReleasesTheFlushListenerOfEveryProcess) {
    // Two processes wait on the flush event as the flush listeners do.
    Peer listeners[2];
    for (Peer& p : listeners) {
        Reply ev = p.Call(std::string("event ") + kFlushEvent + " 1 0");
        ASSERT_NE(ev.value, 0u);
        ASSERT_TRUE(p.StartBlockingWait("wait 20000 " + H(ev.handle())));
    }
    const vorlog::testing::ChildResult run = RunFlushTool();
    EXPECT_EQ(run.Ending(), "exit 0") << run.out << run.err;
    EXPECT_NE(run.out.find("flush requested in session"), std::string::npos) << run.out;
    for (Peer& p : listeners) EXPECT_EQ(p.Receive().value, WAIT_OBJECT_0);
}

TEST(FlushTool, WithoutTracingProcessesSaysSoFailsAndLeavesNothing) {
    const vorlog::testing::ChildResult run = RunFlushTool();
    EXPECT_EQ(run.Ending(), "exit 3") << "scripts can tell that nobody listened\n" << run.out << run.err;
    EXPECT_NE(run.out.find("no tracing process in session"), std::string::npos) << run.out;
    EXPECT_FALSE(FileExists(posix::NamedObjectPathForTesting(kFlushEvent)));
    // A process that starts tracing afterwards finds no stale request.
    Created later = CreateHere(Kind::kManualEvent, kFlushEvent);
    EXPECT_EQ(later.error, ERROR_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(later.h, 0), WAIT_TIMEOUT);
    os::CloseHandle(later.h);
}

}  // namespace
}  // namespace vorlog
