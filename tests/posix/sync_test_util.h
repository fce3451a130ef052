// Helpers of the native tests of the POSIX back end's kernel objects: a
// second process that the test drives line by line (a peer), and a way to
// know that a thread is really blocked in a wait before the test acts.
//
// A peer is this same test binary started with VORLOG_SYNC_PEER=1: it then
// runs the command loop below instead of the tests. Commands, one per line,
// answered by one line "<value> <last error>":
//   event NAME|- MANUAL INITIAL    CreateEventA; value: the handle
//   timer NAME|- MANUAL            CreateWaitableTimerA; value: the handle
//   arm H DUE PERIOD               SetWaitableTimer
//   set H | reset H | close H      SetEvent | ResetEvent | CloseHandle
//   wait MS H...                   WaitForMultipleObjects (any)
//   hold H                         takes the named object's lock for good
//   exit
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/named_objects.h"

extern char** environ;

namespace vorlog::synctest {

inline constexpr DWORD kMarkerError = 0xDEADBEEF;
inline constexpr int kReplyTimeoutMs = 20000;

inline HANDLE ToHandle(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }
inline std::uint64_t FromHandle(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

inline std::chrono::milliseconds ElapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// True once the thread tid of process pid sleeps in a futex wait (the wait
// loop's only blocking call), polling /proc; false after timeoutMs.
inline bool WaitUntilBlocked(pid_t pid, pid_t tid, int timeoutMs = kReplyTimeoutMs) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    const auto start = std::chrono::steady_clock::now();
    while (ElapsedSince(start).count() < timeoutMs) {
        std::ifstream in(path);
        long nr = -1;
        if (in >> nr && (nr == SYS_futex || nr == SYS_futex_waitv)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline std::string PeerCommand(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    auto handle = [&in] {
        std::uint64_t v = 0;
        in >> v;
        return ToHandle(v);
    };
    auto name = [&in] {
        std::string n;
        in >> n;
        return n;
    };
    std::uint64_t value = 0;
    os::SetLastError(kMarkerError);
    if (op == "event") {
        const std::string n = name();
        int manual = 0, initial = 0;
        in >> manual >> initial;
        value = FromHandle(os::CreateEventA(nullptr, manual, initial, n == "-" ? nullptr : n.c_str()));
    } else if (op == "timer") {
        const std::string n = name();
        int manual = 0;
        in >> manual;
        value = FromHandle(os::CreateWaitableTimerA(nullptr, manual, n == "-" ? nullptr : n.c_str()));
    } else if (op == "arm") {
        HANDLE h = handle();
        LONGLONG due = 0;
        LONG period = 0;
        in >> due >> period;
        value = static_cast<std::uint64_t>(os::SetWaitableTimer(h, &due, period, nullptr, nullptr, FALSE));
    } else if (op == "set") {
        value = static_cast<std::uint64_t>(os::SetEvent(handle()));
    } else if (op == "reset") {
        value = static_cast<std::uint64_t>(os::ResetEvent(handle()));
    } else if (op == "close") {
        value = static_cast<std::uint64_t>(os::CloseHandle(handle()));
    } else if (op == "wait") {
        DWORD ms = 0;
        in >> ms;
        std::vector<HANDLE> hs;
        std::uint64_t v = 0;
        while (in >> v) hs.push_back(ToHandle(v));
        value = os::WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), FALSE, ms);
    } else if (op == "hold") {
        value = posix::HoldNamedObjectLockForTesting(handle()) ? 1 : 0;
    } else {
        return "bad-command";
    }
    return std::to_string(value) + " " + std::to_string(os::GetLastError());
}

inline int RunPeerLoop() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "exit") return 0;
        std::cout << PeerCommand(line) << std::endl;
    }
    return 0;
}

// Runs the peer loop instead of the tests in a peer; in the test process,
// gives the run a namespace of its own so that parallel runs and real
// tracing processes of the session never meet its objects.
struct PeerEntry {
    PeerEntry() {
        if (std::getenv("VORLOG_SYNC_PEER") != nullptr) {
            std::cout.flush();
            std::_Exit(RunPeerLoop());
        }
        setenv("VORLOG_OBJECT_NAMESPACE", ("synctest" + std::to_string(getpid())).c_str(), 1);
    }
};
inline PeerEntry peerEntry;

struct Reply {
    std::uint64_t value = 0;
    DWORD error = 0;
    bool ok = false;  // a well-formed line arrived in time
    HANDLE handle() const { return ToHandle(value); }
};

class Peer {
public:
    // env: extra NAME=VALUE entries, which replace inherited ones.
    explicit Peer(const std::vector<std::string>& env = {}) : child_({"/proc/self/exe"}, Options(env)) {
        in_ = child_.out();
        out_ = child_.in();
    }
    ~Peer() {
        child_.CloseInput();  // end of input ends the peer
        const vorlog::testing::ChildResult r = child_.Wait();
        if (!r.err.empty()) std::fprintf(stderr, "peer %d: %s", static_cast<int>(r.started ? pid() : -1), r.err.c_str());
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool running() const { return child_.started(); }
    pid_t pid() const { return child_.pid(); }
    // The end the replies arrive on, for a poll over several peers.
    int replyFd() const { return in_; }

    void Send(const std::string& line) {
        const std::string s = line + "\n";
        if (write(out_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) perror("peer write");
    }

    // The next reply; ok is false when none came within timeoutMs.
    Reply Receive(int timeoutMs = kReplyTimeoutMs) {
        Reply r;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::istringstream line(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                r.ok = static_cast<bool>(line >> r.value >> r.error);
                return r;
            }
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return r;
            char chunk[256];
            const ssize_t n = read(in_, chunk, sizeof chunk);
            if (n <= 0) return r;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when a reply is already waiting (without blocking).
    bool HasReply() {
        if (buffer_.find('\n') != std::string::npos) return true;
        pollfd p{in_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    Reply Call(const std::string& line) {
        Send(line);
        return Receive();
    }

    // Sends a wait command and returns once the peer is blocked in it.
    bool StartBlockingWait(const std::string& line) {
        Send(line);
        return WaitUntilBlocked(pid(), pid());
    }

    void Kill() {
        child_.Stop(SIGKILL);
        in_ = out_ = -1;
    }

private:
    static vorlog::testing::ChildOptions Options(const std::vector<std::string>& env) {
        vorlog::testing::ChildOptions o;
        o.env = env;
        o.env.push_back("VORLOG_SYNC_PEER=1");
        o.inputPipe = true;
        o.outputPipe = true;
        o.timeout = std::chrono::seconds(240);  // a peer lives as long as its test
        return o;
    }

    vorlog::testing::Child child_;
    int in_ = -1;   // its replies
    int out_ = -1;  // its commands
    std::string buffer_;
};

inline std::string H(HANDLE h) { return std::to_string(FromHandle(h)); }

}  // namespace vorlog::synctest
