// The library in real processes on the real POSIX back end: each test starts
// vorlog_e2e_host (which links libvorlog.so) with a script of calls, listens
// on a debugger-output socket of its own and holds every line against the
// sequences, per process and per thread. Each test has its own temporary
// folder, program-files folder, registry, socket and object namespace, so
// tests never share the retention timer or the flush event.
//
// Lines are compared after "LINE <n>|": the numbers are source lines. The
// only order assumed across threads is the one the library enforces (a
// teardown waits for both listeners before its "Ended").
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/debug_output.h"
#include "vorlog/traceformat/reader.h"

extern char** environ;

namespace vorlog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteTextFile;
using testing::ReadTextFile;

const std::string kBinaryDir = VORLOG_BINARY_DIR;
const std::string kHost = kBinaryDir + "/vorlog_e2e_host";
const std::string kHostName = "vorlog_e2e_host";
const std::string kVorlogctl = kBinaryDir + "/vorlogctl";
const std::string kNoltDll = kBinaryDir + "/NoltClientServiceDll.dll";
const std::string kProviderText = "6f1d3c2a-8b47-4e0f-9a550c7e2b1d4f60";

// Only to fail a hang: nothing here is timed.
constexpr int kTimeoutMs = 30000;

// A host that died leaves its input pipe without a reader: writing to it
// must fail the test with the host's end, not kill the test process.
[[maybe_unused]] const bool kBrokenPipesFail = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kDisabled = 0x20040001;
constexpr std::uint32_t kAlreadyExists = 0x800700B7;
constexpr std::uint32_t kFileNotFound = 0x80070002;

// A fixed local time zone five and a half hours east of UTC, so that local
// times in names and in "reference" are told from UTC ones.
constexpr const char* kTimeZone = "VLT-5:30";
constexpr long kTimeZoneOffsetSec = 5 * 3600 + 30 * 60;

constexpr const char* kRegHeader = "Windows Registry Editor Version 5.00\n";
constexpr const char* kPolicyM = "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Halvane\\KVA Client\\VORLOG]\n";
constexpr const char* kSettingsM = "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\n";
constexpr const char* kSettingsU = "[HKEY_CURRENT_USER\\Software\\Halvane\\KVA Client\\VORLOG]\n";

// ---- the debugger-output socket --------------------------------------------------

struct DiagLine {
    pid_t pid = 0;
    pid_t tid = 0;
    bool wellFormed = false;  // "LINE <digits>|" in front
    std::string message;      // after "LINE <n>|", without the status part
    std::optional<std::uint32_t> status;
    std::string statusText;
    std::string raw;
};

DiagLine ParseLine(pid_t pid, pid_t tid, std::string raw) {
    DiagLine l;
    l.pid = pid;
    l.tid = tid;
    l.raw = std::move(raw);
    static const std::regex prefix("^LINE [0-9]+\\|");
    std::smatch m;
    if (!std::regex_search(l.raw, m, prefix)) return l;
    l.wellFormed = true;
    std::string body = l.raw.substr(m.length());
    const std::size_t at = body.find("|HRESULT=0x");
    if (at != std::string::npos && body.size() >= at + 21 && body.compare(at + 19, 2, ": ") == 0) {
        l.status = static_cast<std::uint32_t>(std::stoul(body.substr(at + 11, 8), nullptr, 16));
        l.statusText = body.substr(at + 21);
        body.resize(at);
    }
    l.message = body;
    return l;
}

std::ostream& operator<<(std::ostream& os, const DiagLine& l) {
    return os << "[" << l.pid << "/" << l.tid << "] " << l.raw;
}

// Binds the socket the hosts write to and collects every datagram on a
// thread of its own. A sender waits for room in the queue, so a reader that
// keeps reading gets every line of a burst.
class DebugOutputSink {
public:
    explicit DebugOutputSink(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
        bound_ = fd_ >= 0 && path_.size() < sizeof addr.sun_path &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (bound_) reader_ = std::thread([this] { Read(); });
    }
    ~DebugOutputSink() {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);  // ends a blocking receive
        if (reader_.joinable()) reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    DebugOutputSink(const DebugOutputSink&) = delete;
    DebugOutputSink& operator=(const DebugOutputSink&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // Every line received so far, in the order of arrival.
    std::vector<DiagLine> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::vector<DiagLine> Of(pid_t pid, std::optional<pid_t> tid = std::nullopt) {
        std::vector<DiagLine> out;
        for (const DiagLine& l : All())
            if (l.pid == pid && (!tid || l.tid == *tid)) out.push_back(l);
        return out;
    }

    // The first line (from the start) that satisfies pred, waiting for it.
    // When gone() turns true (the process that would write the line has
    // ended), what it sent is read to the end and looked at once more
    // instead of waiting out the time-out.
    std::optional<DiagLine> WaitFor(const std::function<bool(const DiagLine&)>& pred,
                                    const std::function<bool()>& gone = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            if (std::optional<DiagLine> found = Find(pred)) return found;
            if (gone && gone()) {
                Drain();
                return Find(pred);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Woken by every burst; the slice bounds how late an exit is seen.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (cv_.wait_until(lock, until) == std::cv_status::timeout && until == deadline) return FindLocked(pred);
        }
    }

    // Returns once everything that was sent before this call has been read:
    // a datagram of our own queues behind it.
    bool Drain() {
        const std::string marker = "drain " + std::to_string(++drains_);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size());
        const posix::DbwinHeader h{posix::kDbwinMagic, static_cast<std::uint32_t>(getpid()), 0};
        std::string datagram(reinterpret_cast<const char*>(&h), sizeof h);
        datagram += marker;
        const bool sent = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                                 sizeof addr) == static_cast<ssize_t>(datagram.size());
        close(fd);
        return sent && WaitFor([&](const DiagLine& l) { return l.raw == marker; }).has_value();
    }

private:
    std::optional<DiagLine> Find(const std::function<bool(const DiagLine&)>& pred) {
        std::lock_guard<std::mutex> lock(mutex_);
        return FindLocked(pred);
    }
    std::optional<DiagLine> FindLocked(const std::function<bool(const DiagLine&)>& pred) {
        for (const DiagLine& l : lines_)
            if (pred(l)) return l;
        return std::nullopt;
    }

    void Read() {
        std::vector<char> buf(70000);
        std::vector<DiagLine> batch;
        while (!stop_.load(std::memory_order_relaxed)) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), batch.empty() ? 0 : MSG_DONTWAIT);
            if (n == 0) return;  // shut down
            if (n >= static_cast<ssize_t>(sizeof(posix::DbwinHeader))) {
                posix::DbwinHeader h{};
                std::memcpy(&h, buf.data(), sizeof h);
                batch.push_back(ParseLine(static_cast<pid_t>(h.pid), static_cast<pid_t>(h.tid),
                                          std::string(buf.data() + sizeof h, static_cast<std::size_t>(n) - sizeof h)));
                continue;  // take the whole burst before handing it over
            }
            if (batch.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (DiagLine& l : batch) lines_.push_back(std::move(l));
            }
            batch.clear();
            cv_.notify_all();
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    int drains_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<DiagLine> lines_;
};

// ---- host processes ----------------------------------------------------------------

// One run of a host with its script; its standard output is read line by line.
class Host {
public:
    Host(const std::vector<std::string>& env, const std::vector<std::string>& steps, const std::string& exe = kHost,
         const std::string& cwd = "") {
        std::vector<std::string> args = {exe};
        args.insert(args.end(), steps.begin(), steps.end());
        vorlog::testing::ChildOptions o;
        o.environment = env;
        o.cwd = cwd;
        o.inputPipe = true;
        o.outputPipe = true;
        o.timeout = std::chrono::seconds(240);  // a host lives as long as its test
        child_.emplace(args, o);
        if (!child_->started()) return;
        pid_ = child_->pid();
        out_ = child_->out();
        in_ = child_->in();
    }
    // A host still running is killed and reaped with its Child.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // How the host ended ("exited with 3", "killed by signal 11"), or
    // nullopt while it runs. Looks without reaping it.
    std::optional<std::string> Ended() const {
        if (reaped_) return exitText_;
        siginfo_t info{};
        if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return std::nullopt;
        }
        return info.si_code == CLD_EXITED ? "exited with " + std::to_string(info.si_status)
                                          : "killed by signal " + std::to_string(info.si_status) + " (" +
                                                strsignal(info.si_status) + ")";
    }
    std::string State() const { return Ended().value_or("still running"); }

    // Reads output until the line arrives; false on end of output or time-out.
    bool WaitForOutput(const std::string& line) {
        if (ReadOutputUntil(line)) return true;
        ADD_FAILURE() << "host " << pid_ << " printed no \"" << line << "\": " << State();
        return false;
    }

    // Ends a "pause" step; false when the host is no longer there to read it.
    bool Continue() {
        if (write(in_, "\n", 1) == 1) return true;
        ADD_FAILURE() << "host " << pid_ << " cannot be continued: " << State();
        return false;
    }

    // Reads the rest of the output and reaps the host; its exit code, or -1
    // when it did not end in time (it is killed then) or was killed.
    int Finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid_, SIGKILL);
                break;
            }
            if (!ReadMore(static_cast<int>(left.count()))) break;
        }
        exitText_ = State();
        const vorlog::testing::ChildResult r = child_->Wait();
        reaped_ = true;
        if (!r.err.empty()) std::fprintf(stderr, "host %d wrote on stderr:\n%s", static_cast<int>(pid_), r.err.c_str());
        return r.signal == 0 && !r.timedOut ? r.exitCode : -1;
    }

    const std::vector<std::string>& output() const { return output_; }

private:
    bool ReadOutputUntil(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            for (std::size_t i = seen_; i < output_.size(); ++i) {
                if (output_[i] == line) {
                    seen_ = i + 1;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) return false;
        }
    }

    bool ReadMore(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[1024];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        partial_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            output_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    std::optional<vorlog::testing::Child> child_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string exitText_;
    std::string partial_;
    std::vector<std::string> output_;
    std::size_t seen_ = 0;
};

// Runs a tool to its end with the given environment; its standard output.
std::string RunTool(const std::vector<std::string>& env, std::vector<std::string> args, int* exitCode) {
    vorlog::testing::ChildOptions o;
    o.environment = env;
    const vorlog::testing::ChildResult r = vorlog::testing::RunChild(std::move(args), o);
    *exitCode = r.signal == 0 && !r.timedOut ? r.exitCode : -1;
    return r.out;
}

// True once thread tid of the host sleeps in a futex wait (the back end's
// only blocking call in a wait), read from /proc; false at once when the
// host has ended.
bool WaitUntilBlocked(const Host& h, pid_t tid) {
    const std::string path = "/proc/" + std::to_string(h.pid()) + "/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::optional<std::string> ended = h.Ended()) {
            ADD_FAILURE() << "host " << h.pid() << " " << *ended << " before thread " << tid << " blocked";
            return false;
        }
        std::string text = ReadTextFile(path);
        std::istringstream in(text);
        long nr = -1;
        if (in >> nr && (nr == SYS_futex || nr == SYS_futex_waitv)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// ---- expected sequences --------------------------------------------------------

// One expected line: the message exactly (or matching a regular expression)
// and the status, when the line carries one.
struct Expect {
    std::string message;
    std::optional<std::uint32_t> status = std::nullopt;
    bool regex = false;
};

Expect Status(std::string message, std::uint32_t status) { return {std::move(message), status, false}; }
Expect Plain(std::string message) { return {std::move(message), std::nullopt, false}; }
Expect Pattern(std::string pattern, std::optional<std::uint32_t> status = std::nullopt) {
    return {std::move(pattern), status, true};
}

bool Matches(const DiagLine& l, const Expect& e) {
    if (!l.wellFormed || l.status != e.status) return false;
    return e.regex ? std::regex_match(l.message, std::regex(e.message)) : l.message == e.message;
}

std::string Describe(const std::vector<DiagLine>& lines) {
    std::string s;
    for (const DiagLine& l : lines) s += "  " + l.raw + "\n";
    return s;
}

std::string Describe(const std::vector<Expect>& expected) {
    std::string s;
    for (const Expect& e : expected) {
        char status[32] = "";
        if (e.status) std::snprintf(status, sizeof status, "|HRESULT=0x%08X", *e.status);
        s += "  " + e.message + status + "\n";
    }
    return s;
}

// The lines of one thread are exactly the expected ones, in order.
::testing::AssertionResult SequenceIs(const std::vector<DiagLine>& lines, const std::vector<Expect>& expected) {
    bool same = lines.size() == expected.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i) same = Matches(lines[i], expected[i]);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "lines:\n" << Describe(lines) << "expected:\n" << Describe(expected);
}

std::string Hex(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

std::string RegexEscape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

std::string Megabytes(unsigned long long bytes) {
    char s[64];
    std::snprintf(s, sizeof s, "%f", static_cast<double>(bytes) / 1048576.0);
    return s;
}

// What the host's main thread reports for a start that gets through, from
// the settings on. timerStatus 0: this process created the retention timer
// and arms it with periodMs; 0x800700B7: it joined another process's timer.
std::vector<Expect> StartSequence(const std::string& root, std::uint32_t timerStatus, int periodMs,
                                  std::uint32_t flushEventStatus, const std::string& propertiesPattern) {
    std::vector<Expect> e = {
        Status("@BuildTraceFilePath|GetTempPath returned " + root, kOk),
        Status("@BuildTraceFilePath|Returned", kOk),
        Plain("@StartLogMgmtListener|Started"),
        Status("@StartLogMgmtListener|On CreateWaitableTimer", timerStatus),
    };
    if (timerStatus == kOk) e.push_back(Plain("@StartLogMgmtListener|Timer period = " + std::to_string(periodMs)));
    e.insert(e.end(), {
                          Status("@StartLogMgmtListener|Returned", kOk),
                          Pattern(RegexEscape("@HvnVorlogStart|SessionProperties: ") + propertiesPattern),
                          Plain("@StartLogFlushListener|Started"),
                          Status("@StartLogFlushListener|On CreateEvent", flushEventStatus),
                          Status("@StartLogFlushListener|Returned", kOk),
                          Status("@HvnVorlogStart|Returned", kOk),
                      });
    return e;
}

const std::string kAnyProperties = "BufferSize=[0-9]+, MinimumBuffers=[0-9]+, MaximumBuffers=[0-9]+";

std::vector<Expect> StopSequence() {
    return {Plain("@StopLogListenersAndFreeMemory|Started"), Plain("@StopLogListenersAndFreeMemory|Ended"),
            Status("@HvnVorlogStop|Returned", kOk)};
}

std::vector<Expect> Concat(std::initializer_list<std::vector<Expect>> parts) {
    std::vector<Expect> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The listener threads of a host, found by their first lines.
struct Listeners {
    pid_t mgmt = 0;
    pid_t flush = 0;
};

// ---- the fixture ------------------------------------------------------------------

class LibraryE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kHost.c_str(), X_OK), 0) << kHost << " not built";
        ASSERT_TRUE(sink_.bound()) << sink_.path();
        for (const std::string& d : {tmp_, pf_, reg_}) fs::create_directories(d);
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0) << run_;
        ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session_));
    }

    // The hosts' environment: ours, with every setting of the library pointed
    // into this test's own directories.
    std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> own = {
            "TMPDIR=" + tmp_,
            "XDG_RUNTIME_DIR=" + run_,
            "VORLOG_PROGRAM_FILES_DIR=" + pf_,
            "VORLOG_REGISTRY_DIR=" + reg_,
            "VORLOG_DBWIN_SOCKET=" + sink_.path(),
            "VORLOG_OBJECT_NAMESPACE=" + namespace_,
            "NOLT_SETTINGS_FILE=" + noltSettings_,
            std::string("TZ=") + kTimeZone,
        };
        own.insert(own.end(), extra.begin(), extra.end());
        std::vector<std::string> env = own;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& o : own) replaced |= o.compare(0, key.size(), key) == 0;
            if (!replaced) env.push_back(entry);
        }
        return env;
    }

    void WriteRegistry(const std::string& machine, const std::string& user) {
        WriteTextFile(reg_ + "/system.reg", kRegHeader + machine);
        WriteTextFile(reg_ + "/user.reg", kRegHeader + user);
    }

    std::string TempRoot() const { return tmp_ + "/vorlog-" + std::to_string(getuid()) + "/"; }
    std::string ProgramFilesRoot() const { return pf_ + "/Halvane/Logs/"; }
    std::string TraceDir(const std::string& root) const {
        return root + "HVNAmbrelLogs/" + std::to_string(session_) + "/";
    }

    // Waits for a line of the host that satisfies pred. A host that ends
    // without writing it fails the test at once, with how it ended.
    std::optional<DiagLine> WaitForLine(const Host& h, const std::function<bool(const DiagLine&)>& pred,
                                        const std::string& what) {
        std::optional<DiagLine> found = sink_.WaitFor(
            [&](const DiagLine& l) { return l.pid == h.pid() && pred(l); }, [&] { return h.Ended().has_value(); });
        if (!found) ADD_FAILURE() << "no " << what << " from host " << h.pid() << " (" << h.State() << ")";
        return found;
    }
    std::optional<DiagLine> WaitForMessage(const Host& h, const std::string& message,
                                           std::optional<pid_t> tid = std::nullopt) {
        return WaitForLine(h, [&](const DiagLine& l) { return (!tid || l.tid == *tid) && l.message == message; },
                           "\"" + message + "\"");
    }

    // The host's main thread and its two listener threads.
    std::vector<DiagLine> MainThread(const Host& h) { return sink_.Of(h.pid(), h.pid()); }
    Listeners FindListeners(const Host& h) {
        Listeners l;
        if (auto m = WaitForMessage(h, "@LogMgmtListener|Started")) l.mgmt = m->tid;
        if (auto f = WaitForMessage(h, "@LogFlushListener|Started")) l.flush = f->tid;
        return l;
    }

    // Every line of the host is well formed and came from one of its three threads.
    void ExpectOnlyTheseThreads(const Host& h, const Listeners& l) {
        for (const DiagLine& line : sink_.Of(h.pid())) {
            EXPECT_TRUE(line.wellFormed) << line;
            EXPECT_TRUE(line.tid == h.pid() || line.tid == l.mgmt || line.tid == l.flush) << line;
        }
    }

    // The stop released both listeners through the stop event: each left its
    // wait with the stop's index and ended inside the teardown, which never
    // ran into its 5000 ms time-out, and the stop's "Returned" came last.
    void ExpectStopEndedBothListeners(const Host& h, const Listeners& l) {
        const std::vector<DiagLine> all = sink_.Of(h.pid());
        auto indexOf = [&](pid_t tid, const std::string& message) {
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i].tid == tid && all[i].message == message) return static_cast<long>(i);
            return -1L;
        };
        const long started = indexOf(h.pid(), "@StopLogListenersAndFreeMemory|Started");
        const long mgmtEnded = indexOf(l.mgmt, "@LogMgmtListener|Ended");
        const long flushEnded = indexOf(l.flush, "@LogFlushListener|Ended");
        const long ended = indexOf(h.pid(), "@StopLogListenersAndFreeMemory|Ended");
        const long returned = indexOf(h.pid(), "@HvnVorlogStop|Returned");
        EXPECT_GE(started, 0) << Describe(all);
        EXPECT_GT(mgmtEnded, started) << Describe(all);
        EXPECT_GT(flushEnded, started) << Describe(all);
        EXPECT_GT(ended, mgmtEnded) << Describe(all);
        EXPECT_GT(ended, flushEnded) << Describe(all);
        EXPECT_GT(returned, ended) << Describe(all);
        for (const DiagLine& line : all) EXPECT_THAT(line.message, ::testing::Not(::testing::HasSubstr("timeout"))) << line;
    }

    // The flush listener of a session that was stopped without a flush request.
    static std::vector<Expect> IdleFlushListener() {
        return {Plain("@LogFlushListener|Started"), Plain("@LogFlushListener|WaitForMultipleObjects returned 0x00000000"),
                Plain("@LogFlushListener|Thread is exiting ..."), Plain("@LogFlushListener|Ended")};
    }

    // With tracing disabled, each export reports its guard line with the
    // disabled status and does nothing else; the host saw that status too.
    void ExpectDisabledRun(const Host& h, const std::vector<Expect>& settingsLines) {
        const std::vector<Expect> guards = {
            Status("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
            Plain("@HvnVorlogEnableProvider|Provider=" + kProviderText),
            Status("@HvnVorlogEnableProvider|EnableTracing == FALSE", kDisabled),
            Status("@HvnVorlogFlush|EnableTracing == FALSE", kDisabled),
            Status("@HvnVorlogStart|EnableTracing == FALSE", kDisabled),
            Status("@HvnVorlogStop|EnableTracing == FALSE", kDisabled),
        };
        const std::vector<DiagLine> lines = sink_.Of(h.pid());
        EXPECT_TRUE(SequenceIs(lines, Concat({settingsLines, guards})));
        for (const DiagLine& l : lines) {
            if (l.status == kDisabled) {
                EXPECT_EQ(l.statusText, "Vorwake Logging feature is disabled.") << l;
            }
        }
        const std::string d = Hex(kDisabled);
        EXPECT_THAT(h.output(), ::testing::ElementsAre("HvnVorlogStart=" + d, "HvnVorlogEnableProvider=" + d,
                                                       "HvnVorlogFlush=" + d, "HvnVorlogStart2=" + d,
                                                       "HvnVorlogStop=" + d));
        EXPECT_FALSE(fs::exists(TempRoot() + "HVNAmbrelLogs"));
        EXPECT_FALSE(fs::exists(ProgramFilesRoot()));
    }

    static inline const std::vector<std::string> kDisabledScript = {"start", "enable", "flush", "start2:1", "stop"};

    // Runs the script to its end and waits until all its lines are read.
    int Run(Host& h) {
        const int rc = h.Finish();
        EXPECT_TRUE(sink_.Drain());
        if (rc != 0) ADD_FAILURE() << "host " << h.pid() << " " << h.State();
        return rc;
    }

    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    std::string pf_ = dir_ / "pf";
    std::string reg_ = dir_ / "reg";
    std::string noltSettings_ = dir_ / "nolt-absent.ini";
    std::string run_ = dir_ / "run";  // the runtime directory: the named objects
    std::string namespace_ = "e2e" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
    DebugOutputSink sink_{dir_ / "dbwin.sock"};
    DWORD session_ = 0;

    static inline int counter_ = 0;
};

// ---- a whole session in each root ----------------------------------------------

struct RootCase {
    const char* label;
    const char* startStep;
    const char* startOutput;
    bool programFiles;
};

std::ostream& operator<<(std::ostream& os, const RootCase& c) { return os << c.label; }

class SessionInRoot : public LibraryE2E, public ::testing::WithParamInterface<RootCase> {};

TEST_P(SessionInRoot, StartEnableFlushStopReportEveryStepAndNameTheTraceFile) {
    const RootCase& c = GetParam();
    const std::string root = c.programFiles ? ProgramFilesRoot() : TempRoot();
    const std::string otherRoot = c.programFiles ? TempRoot() : ProgramFilesRoot();
    const std::time_t before = std::time(nullptr);
    Host h(Env(), {c.startStep, "enable", "events:200", "flush", "stop"});
    ASSERT_TRUE(h.running());
    ASSERT_EQ(Run(h), 0);
    const std::time_t after = std::time(nullptr);

    const std::string ok = Hex(kOk);
    EXPECT_THAT(h.output(), ::testing::ElementsAre(std::string(c.startOutput) + "=" + ok, "HvnVorlogEnableProvider=" + ok,
                                                   "events=ok", "HvnVorlogFlush=" + ok, "HvnVorlogStop=" + ok));

    const std::vector<DiagLine> main = MainThread(h);
    EXPECT_TRUE(SequenceIs(main, Concat({StartSequence(root, kOk, 3600000, kOk, kAnyProperties),
                                         {Plain("@HvnVorlogEnableProvider|Provider=" + kProviderText),
                                          Status("@HvnVorlogEnableProvider|Returned", kOk),
                                          Status("@HvnVorlogFlush|Returned", kOk)},
                                         StopSequence()})));
    for (const DiagLine& l : main) {
        if (l.status == kOk) {
            EXPECT_EQ(l.statusText, "The operation succeeded.\r\n") << l;
        }
    }

    // This process created the timer, so its listener trims at once: the
    // directory is empty or holds only the file that is being written.
    const Listeners l = FindListeners(h);
    const std::vector<DiagLine> mgmt = sink_.Of(h.pid(), l.mgmt);
    std::vector<Expect> trim = {Status("@TrimLogFiles|FindFirstFile returned INVALID_HANDLE_VALUE", kFileNotFound)};
    if (mgmt.size() > 2 && mgmt[2].message.rfind("@TrimLogFiles|Active size", 0) == 0) {
        trim = {Pattern(R"(@TrimLogFiles\|Active size = [0-9]+ bytes \([0-9.]+ MB\))"),
                Plain("@TrimLogFiles|No completed files found")};
    }
    EXPECT_TRUE(SequenceIs(mgmt, Concat({{Plain("@LogMgmtListener|Started"),
                                          Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000000")},
                                         trim,
                                         {Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"),
                                          Plain("@LogMgmtListener|Thread is exiting ..."),
                                          Plain("@LogMgmtListener|Ended")}})));
    EXPECT_TRUE(SequenceIs(sink_.Of(h.pid(), l.flush), IdleFlushListener()));
    ExpectOnlyTheseThreads(h, l);
    ExpectStopEndedBothListeners(h, l);

    // The trace directory below the chosen root only, and the one file of
    // the session: executable, local start time, session, process, number.
    const std::string traceDir = TraceDir(root);
    ASSERT_TRUE(fs::is_directory(traceDir)) << traceDir;
    EXPECT_FALSE(fs::exists(otherRoot + "HVNAmbrelLogs"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(traceDir)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    const std::regex pattern(RegexEscape(kHostName) + "-([0-9]{4})([0-9]{2})([0-9]{2})-([0-9]{2})([0-9]{2})([0-9]{2})-" +
                             std::to_string(session_) + "-" + std::to_string(h.pid()) + "-1\\.etl");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, pattern)) << names[0];
    std::tm fields{};
    fields.tm_year = std::stoi(m[1]) - 1900;
    fields.tm_mon = std::stoi(m[2]) - 1;
    fields.tm_mday = std::stoi(m[3]);
    fields.tm_hour = std::stoi(m[4]);
    fields.tm_min = std::stoi(m[5]);
    fields.tm_sec = std::stoi(m[6]);
    const std::time_t named = timegm(&fields) - kTimeZoneOffsetSec;
    EXPECT_GE(named, before) << names[0] << " is not the local start time";
    EXPECT_LE(named, after) << names[0] << " is not the local start time";
    // Stopped, so completed; the events and the flush put more than a header in it.
    EXPECT_GT(fs::file_size(traceDir + names[0]), 200u * 16);
    EXPECT_FALSE(fs::exists(traceDir + "reference"));
}

INSTANTIATE_TEST_SUITE_P(Roots, SessionInRoot,
                         ::testing::Values(RootCase{"temporary_folder", "start", "HvnVorlogStart", false},
                                           RootCase{"program_files_with_flag_2", "start2:2", "HvnVorlogStart2", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- settings from the .reg files ----------------------------------------------

struct SettingsCase {
    const char* label;
    std::string machine;
    std::string user;
    std::vector<std::string> settingsLines;  // "@GetVorlogCfgData|" lines, in order
    int periodMs;                            // 0: tracing disabled
    std::string properties = kAnyProperties;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.label; }

const SettingsCase kSettingsCases[] = {
    {"policy_key_disables_every_export",
     std::string(kPolicyM) + "\"EnableTracing\"=dword:00000000\n" + kSettingsM + "\"Level\"=dword:00000003\n",
     std::string(kSettingsU) + "\"QuotaInMB\"=dword:00000014\n",
     {"EnableTracing = 0"},
     0},
    {"both_hives_machine_first",
     std::string(kSettingsM) + "\"Level\"=dword:00000003\n\"LogMgmtTimerInSec\"=dword:00000078\n",
     std::string(kSettingsU) + "\"Level\"=dword:00000005\n\"QuotaInMB\"=dword:00000014\n",
     {"Level = 3", "QuotaInMB = 20", "LogMgmtTimerInSec = 120"},
     120000},
    {"user_hive_alone_disables", "", std::string(kSettingsU) + "\"EnableTracing\"=dword:00000000\n",
     {"EnableTracing = 0"}, 0},
    {"reg_sz_is_passed_over",
     std::string(kPolicyM) + "\"EnableTracing\"=\"0\"\n" + kSettingsM + "\"Level\"=\"2\"\n",
     std::string(kSettingsU) + "\"Level\"=dword:00000005\n",
     {"Level = 5"},
     3600000},
    {"out_of_range_values_are_ignored",
     std::string(kSettingsM) + "\"Level\"=dword:00000009\n\"QuotaInMB\"=dword:00000009\n"
                               "\"LogMgmtTimerInSec\"=dword:0000003b\n\"BufferSizeInKB\"=dword:00000000\n"
                               "\"MinBuffers\"=dword:00000001\n\"MaxBuffers\"=dword:00000008\n",
     std::string(kSettingsU) + "\"QuotaInMB\"=dword:00000801\n",
     {},
     3600000},
    {"buffer_settings_reach_the_session",
     std::string(kSettingsM) + "\"BufferSizeInKB\"=dword:00000020\n\"MinBuffers\"=dword:00000004\n"
                               "\"MaxBuffers\"=dword:00000008\n\"Class\"=dword:00000000\n",
     "",
     {"Class = 0x00000000", "BufferSizeInKB = 32", "MinBuffers = 4", "MaxBuffers = 8"},
     3600000,
     "BufferSize=32, MinimumBuffers=4, MaximumBuffers=8"},
};

class RegistrySettings : public LibraryE2E, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(RegistrySettings, DecideWhatTheHostReports) {
    const SettingsCase& c = GetParam();
    WriteRegistry(c.machine, c.user);
    std::vector<Expect> settings;
    for (const std::string& s : c.settingsLines) settings.push_back(Plain("@GetVorlogCfgData|" + s));

    if (c.periodMs == 0) {
        Host h(Env(), kDisabledScript);
        ASSERT_TRUE(h.running());
        ASSERT_EQ(Run(h), 0);
        ExpectDisabledRun(h, settings);
        return;
    }
    Host h(Env(), {"start", "stop"});
    ASSERT_TRUE(h.running());
    ASSERT_EQ(Run(h), 0);
    EXPECT_TRUE(SequenceIs(MainThread(h), Concat({settings, StartSequence(TempRoot(), kOk, c.periodMs, kOk, c.properties),
                                                  StopSequence()})));
}

INSTANTIATE_TEST_SUITE_P(RegFiles, RegistrySettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- inputs that are no regular files ------------------------------------------------

// A FIFO in place of the user hive or of the sibling library's settings file
// counts as absent: the start goes through on the built-in settings instead
// of waiting for a writer.
TEST_F(LibraryE2E, AFifoAsTheUserHiveOrAsTheSharedSettingsFileDoesNotHoldTheStart) {
    ASSERT_TRUE(fs::exists(kNoltDll)) << kNoltDll << " not built";
    for (const bool hive : {true, false}) {
        SCOPED_TRACE(hive ? "user.reg" : "shared settings");
        WriteRegistry("", "");
        testing::ScopedFifo fifo(hive ? reg_ + "/user.reg" : noltSettings_);
        ASSERT_TRUE(fifo.made());
        Host h(Env(), {"start", "stop"});
        ASSERT_TRUE(h.running());
        ASSERT_EQ(Run(h), 0) << "the host did not finish";
        EXPECT_TRUE(SequenceIs(MainThread(h), Concat({StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties),
                                                      StopSequence()})));
    }
}

// ---- trace directories that others control ----------------------------------------

struct PreparedDirCase {
    const char* label;
    bool programFiles;
    const char* level;   // below the root: "HVNAmbrelLogs", "HVNAmbrelLogs/<session>", or "" (Halvane/Logs)
    bool otherUser;      // owned by nobody (else this user's, writable by all)
};

std::ostream& operator<<(std::ostream& os, const PreparedDirCase& c) { return os << c.label; }

class PreparedTraceDir : public LibraryE2E, public ::testing::WithParamInterface<PreparedDirCase> {};

// A directory on the trace path that another user made or that others may
// write is refused before anything is written below it: the start fails
// with access denied, and no trace file or "reference" appears there.
TEST_P(PreparedTraceDir, IsRefusedAndNothingIsWrittenThere) {
    const PreparedDirCase& c = GetParam();
    if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const std::string root = c.programFiles ? ProgramFilesRoot() : TempRoot();
    fs::create_directories(TraceDir(root));
    if (!c.programFiles) fs::permissions(TempRoot(), fs::perms::owner_all, fs::perm_options::replace);
    std::string level = c.level;
    if (level == "HVNAmbrelLogs/<session>") level = "HVNAmbrelLogs/" + std::to_string(session_);
    const std::string prepared = root + level;
    if (c.otherUser) {
        ASSERT_EQ(chown(prepared.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(chmod(prepared.c_str(), 0777), 0);
    }
    Host h(Env(), {c.programFiles ? "start2:1" : "start", "stop"});
    ASSERT_TRUE(h.running());
    ASSERT_EQ(Run(h), 0);
    const std::string denied = Hex(0x80070005);
    ASSERT_FALSE(h.output().empty());
    EXPECT_EQ(h.output().front(), std::string(c.programFiles ? "HvnVorlogStart2=" : "HvnVorlogStart=") + denied);
    std::vector<Expect> expected;
    if (std::string(c.level).empty()) {
        expected.push_back(Status("@BuildTraceFilePath|Failed to create directory: Access was denied.", 0x80070005));
    } else {
        expected.push_back(Status("@BuildTraceFilePath|GetTempPath returned " + root, kOk));
        expected.push_back(Status("@BuildTraceFilePath|On CreateDirectory", 0x80070005));
    }
    expected.push_back(Status("@HvnVorlogStart|FAILED BuildTraceFilePath", 0x80070005));
    const std::vector<DiagLine> main = MainThread(h);
    ASSERT_GE(main.size(), expected.size()) << Describe(main);
    EXPECT_TRUE(SequenceIs(std::vector<DiagLine>(main.begin(), main.begin() + static_cast<long>(expected.size())),
                           expected));
    EXPECT_TRUE(fs::is_empty(TraceDir(root))) << TraceDir(root);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, PreparedTraceDir,
    ::testing::Values(
        PreparedDirCase{"temp_trace_dir_writable_by_all", false, "HVNAmbrelLogs/<session>", false},
        PreparedDirCase{"program_files_trace_dir_writable_by_all", true, "HVNAmbrelLogs/<session>", false},
        PreparedDirCase{"program_files_trace_dir_of_another_user", true, "HVNAmbrelLogs/<session>", true},
        PreparedDirCase{"program_files_product_dir_of_another_user", true, "HVNAmbrelLogs", true},
        PreparedDirCase{"program_files_root_writable_by_all", true, "", false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- retention over real files -------------------------------------------------

// ---- the harness itself ------------------------------------------------------------

// A host that dies fails the waits for its lines and output at once, each
// with how it ended, and writing to it fails instead of killing the test.
TEST_F(LibraryE2E, AHostThatDiedFailsEveryWaitWithItsEnd) {
    Host killed(Env(), {"start", "pause", "stop"});
    ASSERT_TRUE(killed.WaitForOutput("paused"));
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    EXPECT_NONFATAL_FAILURE(WaitForMessage(killed, "@HvnVorlogStop|Returned"), "killed by signal 9");
    EXPECT_NONFATAL_FAILURE(WaitUntilBlocked(killed, killed.pid()), "killed by signal 9");
    EXPECT_NONFATAL_FAILURE(killed.Continue(), "killed by signal 9");
    EXPECT_NONFATAL_FAILURE(Run(killed), "killed by signal 9");

    Host failed(Env(), {"start", "no-such-step", "stop"});
    EXPECT_NONFATAL_FAILURE(WaitForMessage(failed, "@HvnVorlogStop|Returned"), "exited with 2");
    EXPECT_NONFATAL_FAILURE(failed.WaitForOutput("HvnVorlogStop=0x00000000"), "exited with 2");
}

TEST_F(LibraryE2E, RetentionDeletesTheOldestCompletedFilesAndRecordsTheNewestDeleted) {
    WriteRegistry(std::string(kSettingsM) + "\"QuotaInMB\"=dword:0000000a\n", "");
    const std::string traceDir = TraceDir(TempRoot());
    fs::create_directories(traceDir);
    fs::permissions(TempRoot(), fs::perms::owner_all, fs::perm_options::replace);

    // Twelve completed 1 MB files of another process, their names in another
    // order than their last-write times: 2024-03-05 14:07:09.005 UTC plus k
    // minutes for file k. The creation time is the birth time (now), so
    // each counts as completed.
    constexpr std::time_t kBase = 1709647629;
    constexpr int kAge[12] = {7, 2, 11, 0, 5, 9, 1, 10, 3, 8, 4, 6};
    std::vector<std::string> byAge(12);
    for (int i = 0; i < 12; ++i) {
        const std::string name = "peer.exe-20240305-091502-0-4242-" + std::to_string(i + 1) + ".etl";
        WriteTextFile(traceDir + name, std::string(1048576, 'x'));
        const timespec times[2] = {{0, UTIME_OMIT}, {kBase + 60 * kAge[i], 5000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, (traceDir + name).c_str(), times, 0), 0);
        byAge[kAge[i]] = name;
    }
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, (traceDir + byAge[0]).c_str(), 0, STATX_BTIME, &stx), 0);
    if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
    // Not a trace file: never counted, never deleted.
    WriteTextFile(traceDir + "notes.txt", std::string(1048576, 'n'));
    const timespec old[2] = {{0, UTIME_OMIT}, {kBase - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (traceDir + "notes.txt").c_str(), old, 0), 0);

    Host h(Env(), {"start", "pause", "stop"});
    ASSERT_TRUE(h.running());
    ASSERT_TRUE(h.WaitForOutput("paused"));
    const Listeners l = FindListeners(h);
    // The run's last line, whichever way it ends.
    ASSERT_TRUE(WaitForLine(h, [&](const DiagLine& line) {
        if (line.tid != l.mgmt) return false;
        for (const char* last : {"@TrimLogFiles|Reference time - ", "@TrimLogFiles|Quota of", "@TrimLogFiles|No completed",
                                 "@TrimLogFiles|All completed", "@TrimLogFiles|FindFirstFile", "@TrimLogFiles|Failed",
                                 "@TrimLogFiles|StringCchPrintfEx"}) {
            if (line.message.rfind(last, 0) == 0) return true;
        }
        return false;
    }, "retention line")) << Describe(sink_.Of(h.pid()));
    ASSERT_TRUE(h.Continue());
    ASSERT_EQ(Run(h), 0);

    // 12 MB reach the quota of 10 MB. The listener trims at once, while the
    // host's session starts: its own file is not there yet, or counts with
    // the bytes it holds (its header: nothing is reserved ahead). Either way
    // the five newest (k = 7..11) bring the retained size to half the quota
    // and the seven oldest go. "reference" holds the local time (UTC+5:30)
    // of the newest deleted, k = 6 at 14:13:09.005 UTC, written with its
    // milliseconds unpadded.
    const std::vector<DiagLine> mgmt = sink_.Of(h.pid(), l.mgmt);
    ASSERT_GE(mgmt.size(), 3u) << Describe(mgmt);
    std::smatch m;
    static const std::regex activeLine(R"(@TrimLogFiles\|Active size = ([0-9]+) bytes \(.*\))");
    ASSERT_TRUE(std::regex_match(mgmt[2].message, m, activeLine)) << Describe(mgmt);
    const unsigned long long active = std::stoull(m[1]);
    ASSERT_LT(active, 65536u) << "an active file counts what it holds, not room reserved for it";
    const int deleted = 7;
    const std::string reference = "2024-03-05 19:43:09.5";
    EXPECT_TRUE(SequenceIs(
        mgmt, {Plain("@LogMgmtListener|Started"), Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000000"),
               Plain("@TrimLogFiles|Active size = " + std::to_string(active) + " bytes (" + Megabytes(active) + " MB)"),
               Plain("@TrimLogFiles|Completed 12 files, size = 12582912 bytes (12.000000 MB)"),
               Plain("@TrimLogFiles|quotaInMB = 10, sizeToKeepInMB = 5"),
               Plain("@TrimLogFiles|Size to retain is " + std::to_string(5242880 + active) + " bytes (" +
                     Megabytes(5242880 + active) + " MB)"),
               Plain("@TrimLogFiles|Number of files to be deleted - " + std::to_string(deleted)),
               Plain("@TrimLogFiles|Reference time - " + reference),
               Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"),
               Plain("@LogMgmtListener|Thread is exiting ..."), Plain("@LogMgmtListener|Ended")}));
    EXPECT_TRUE(SequenceIs(MainThread(h), Concat({{Plain("@GetVorlogCfgData|QuotaInMB = 10")},
                                                  StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties),
                                                  StopSequence()})));

    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(fs::exists(traceDir + byAge[k]), k >= deleted) << byAge[k] << " (age " << k << ")";
    }
    EXPECT_TRUE(fs::exists(traceDir + "notes.txt"));
    EXPECT_EQ(ReadTextFile(traceDir + "reference"), reference);
}

// A file being written: its writer holds the engine's lock on it, and its
// last-write time is still its creation time.
bool BeingWritten(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return false;
    const bool sameTimes = (stx.stx_mask & STATX_BTIME) == 0 ||
                           (stx.stx_btime.tv_sec == stx.stx_mtime.tv_sec && stx.stx_btime.tv_nsec == stx.stx_mtime.tv_nsec);
    return locked && sameTimes;
}

// A host killed while it writes leaves its file with nobody holding it: the
// next retention run counts it as completed, not as active, and trims it
// under the quota like any other completed file.
TEST_F(LibraryE2E, RetentionTrimsTheFileOfAKilledWriterAsCompleted) {
    WriteRegistry(std::string(kSettingsM) + "\"QuotaInMB\"=dword:0000000a\n", "");
    const std::string traceDir = TraceDir(TempRoot());

    Host killed(Env(), {"start", "enable", "events:2000", "flush", "pause", "stop"});
    ASSERT_TRUE(killed.WaitForOutput("paused")) << Describe(sink_.Of(killed.pid()));
    std::string killedFile;
    for (const auto& e : fs::directory_iterator(traceDir)) {
        if (e.path().filename().string().find("-" + std::to_string(killed.pid()) + "-") != std::string::npos)
            killedFile = e.path().string();
    }
    ASSERT_FALSE(killedFile.empty());
    ASSERT_TRUE(BeingWritten(killedFile));
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.Finish(), -1);
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, killedFile.c_str(), 0, STATX_BTIME | STATX_SIZE, &stx), 0);
    if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
    const std::uint64_t killedSize = stx.stx_size;
    ASSERT_GT(killedSize, 0u);
    ASSERT_LT(killedSize, 1048576u) << "the killed writer's file holds what was written, nothing reserved";

    // Eleven completed 1 MB files of another process, all written after the
    // killed one (last-write times 1 to 11 minutes ahead): with it, 12 MB
    // reach the quota of 10 MB, and the killed writer's file is the oldest.
    const std::time_t now = std::time(nullptr);
    for (int k = 1; k <= 11; ++k) {
        const std::string name = traceDir + "peer.exe-20240305-091502-0-4242-" + std::to_string(k) + ".etl";
        WriteTextFile(name, std::string(1048576, 'x'));
        const timespec times[2] = {{0, UTIME_OMIT}, {now + 60 * k, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }

    // The killed host's timer died with it: this host creates it afresh, and
    // the first run comes at once.
    Host h(Env(), {"start", "pause", "stop"});
    ASSERT_TRUE(h.WaitForOutput("paused"));
    const Listeners l = FindListeners(h);
    ASSERT_TRUE(WaitForLine(h, [&](const DiagLine& line) {
        return line.tid == l.mgmt && (line.message.rfind("@TrimLogFiles|Reference time - ", 0) == 0 ||
                                      line.message.rfind("@TrimLogFiles|No completed", 0) == 0 ||
                                      line.message.rfind("@TrimLogFiles|Quota of", 0) == 0);
    }, "retention line")) << Describe(sink_.Of(h.pid()));
    ASSERT_TRUE(h.Continue());
    ASSERT_EQ(Run(h), 0);

    // Active is at most this host's own file, with what it holds; the killed
    // writer's file is one of the 12 completed ones, and the oldest goes
    // first: 7 go, the five newest peers stay.
    const std::vector<DiagLine> mgmt = sink_.Of(h.pid(), l.mgmt);
    ASSERT_GE(mgmt.size(), 7u) << Describe(mgmt);
    std::smatch m;
    static const std::regex activeLine(R"(@TrimLogFiles\|Active size = ([0-9]+) bytes \(.*\))");
    ASSERT_TRUE(std::regex_match(mgmt[2].message, m, activeLine)) << Describe(mgmt);
    const unsigned long long active = std::stoull(m[1]);
    ASSERT_LT(active, 65536u) << active;
    const std::uint64_t completed = 11 * 1048576ull + killedSize;
    EXPECT_EQ(mgmt[3].message, "@TrimLogFiles|Completed 12 files, size = " + std::to_string(completed) + " bytes (" +
                                   Megabytes(completed) + " MB)")
        << Describe(mgmt);
    EXPECT_EQ(mgmt[6].message, "@TrimLogFiles|Number of files to be deleted - 7") << Describe(mgmt);
    EXPECT_FALSE(fs::exists(killedFile)) << "the killed writer's file was trimmed";
    for (int k = 1; k <= 11; ++k) {
        const int kept = 5;
        EXPECT_EQ(fs::exists(traceDir + "peer.exe-20240305-091502-0-4242-" + std::to_string(k) + ".etl"), k > 11 - kept)
            << "peer file " << k;
    }
}

// ---- retention as the trace files come ----------------------------------------

// Bytes on disk (allocated blocks) of the trace files and of the engine's
// staging files in a directory; files that go while it is read are skipped.
struct DirectoryBytes {
    std::uint64_t trace = 0;
    std::uint64_t staging = 0;
};

DirectoryBytes BytesOnDisk(const std::string& dir) {
    DirectoryBytes b;
    std::vector<ino_t> stages;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".etl") == 0) b.trace += bytes;
        // A staging file has two names, and its space is on disk once.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".vlstage") == 0 &&
            std::find(stages.begin(), stages.end(), st.st_ino) == stages.end()) {
            stages.push_back(st.st_ino);
            b.staging += bytes;
        }
    }
    return b;
}

// The highest file number of a process's trace files in dir: how many files
// it has begun, whatever retention deleted since.
std::uint32_t HighestFileNumber(const std::string& dir, pid_t pid) {
    std::uint32_t highest = 0;
    const std::string marker = "-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t at = name.rfind(marker);
        if (at == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".etl") != 0) continue;
        highest = std::max<std::uint32_t>(highest, static_cast<std::uint32_t>(std::strtoul(name.c_str() + at + marker.size(), nullptr, 10)));
    }
    return highest;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The first and the last line of one retention run, whichever way it ends.
bool FirstOfRun(const std::string& m) {
    return StartsWith(m, "@TrimLogFiles|Active size") || StartsWith(m, "@TrimLogFiles|FindFirstFile");
}
bool LastOfRun(const std::string& m) {
    for (const char* last : {"@TrimLogFiles|Reference time - ", "@TrimLogFiles|Quota of", "@TrimLogFiles|No completed",
                             "@TrimLogFiles|All completed", "@TrimLogFiles|FindFirstFile",
                             "@TrimLogFiles|Failed to create reference", "@TrimLogFiles|Failed to write reference",
                             "@TrimLogFiles|Failed to convert"}) {
        if (StartsWith(m, last)) return true;
    }
    return false;
}

constexpr const char* kEarlyRun = "@LogMgmtListener|WaitForMultipleObjects returned 0x00000002";

std::size_t CountMessages(const std::vector<DiagLine>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const DiagLine& l) { return l.message.rfind(prefix, 0) == 0; }));
}

// Samples dir every 50 ms while the writers of pids run, until each has
// begun `files` trace files; the peaks seen. A writer that ends first fails.
struct Peaks {
    DirectoryBytes atPeak;  // at the sample with the most trace bytes
    std::uint64_t trace = 0;
    std::uint64_t together = 0;
    int samples = 0;
};

TEST_F(LibraryE2E, AFlatOutWriterKeepsItsTraceAndStagingFilesWithinTwiceTheQuota) {
    WriteRegistry(std::string(kSettingsM) + "\"QuotaInMB\"=dword:0000000a\n", "");
    constexpr std::uint64_t kQuota = 10ull << 20;
    const std::string dir = TraceDir(TempRoot());

    Host h(Env(), {"start", "enable", "flood:4", "pause", "endflood", "stop"});
    ASSERT_TRUE(h.WaitForOutput("paused")) << Describe(sink_.Of(h.pid()));
    // Until the writers have put 300 files (thirty quotas) through the
    // directory, and for at least 20 samples however fast they are.
    Peaks peaks;
    while (HighestFileNumber(dir, h.pid()) < 300 || peaks.samples < 20) {
        ASSERT_FALSE(h.Ended()) << *h.Ended();
        const DirectoryBytes now = BytesOnDisk(dir);
        if (now.trace > peaks.trace) peaks.atPeak = now;
        peaks.trace = std::max(peaks.trace, now.trace);
        peaks.together = std::max(peaks.together, now.trace + now.staging);
        ++peaks.samples;
        ASSERT_LT(peaks.samples, kTimeoutMs / 50) << "the writers did not get through 300 files";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(h.Continue());
    ASSERT_EQ(Run(h), 0);
    RecordProperty("peak_trace_bytes", std::to_string(peaks.trace));
    RecordProperty("peak_trace_and_staging_bytes", std::to_string(peaks.together));

    // What the disk holds: the trace files retention trims, and the staging
    // file beside them, which the engine keeps small whatever the writers do.
    EXPECT_LE(peaks.together, 2 * kQuota) << "trace files " << peaks.trace << " bytes at most, staging "
                                          << peaks.atPeak.staging << " bytes at their peak, " << peaks.samples
                                          << " samples";
    // Retention ran early, with the same lines as at the timer's runs, and
    // never failed to delete a file: one run at a time.
    const Listeners l = FindListeners(h);
    const std::vector<DiagLine> mgmt = sink_.Of(h.pid(), l.mgmt);
    RecordProperty("early_runs", std::to_string(CountMessages(mgmt, kEarlyRun)));
    RecordProperty("listener_lines", std::to_string(mgmt.size()));
    RecordProperty("files_begun", std::to_string(HighestFileNumber(dir, h.pid())));
    EXPECT_GE(CountMessages(mgmt, kEarlyRun), 1u) << Describe(mgmt);
    EXPECT_EQ(CountMessages(mgmt, "@TrimLogFiles|Failed"), 0u) << Describe(mgmt);
    for (std::size_t i = 0; i < mgmt.size(); ++i) {
        if (mgmt[i].message != kEarlyRun) continue;
        ASSERT_LT(i + 1, mgmt.size());
        // A line for twice the quota may come first; then the run itself.
        const std::size_t first = StartsWith(mgmt[i + 1].message, "@LogMgmtListener|Trace files at ") ? i + 2 : i + 1;
        ASSERT_LT(first, mgmt.size());
        EXPECT_TRUE(FirstOfRun(mgmt[first].message)) << mgmt[first];
    }
    // The session's own staging file is gone with the stop.
    EXPECT_EQ(BytesOnDisk(dir).staging, 0u);
}

// A host that begins trace files without reaching the quota, or none at
// all, runs retention only on the timer: its listener's lines are those of
// the first expiry and the stop.
struct QuietCase {
    const char* name;
    std::vector<std::string> steps;
    std::uint32_t filesBegun;  // at least
};

class QuietHost : public LibraryE2E, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietHost, RunsNoExtraRetention) {
    const QuietCase& c = GetParam();
    WriteRegistry(std::string(kSettingsM) + "\"QuotaInMB\"=dword:0000000a\n", "");
    Host h(Env(), c.steps);
    ASSERT_TRUE(h.WaitForOutput("paused")) << Describe(sink_.Of(h.pid()));
    const Listeners l = FindListeners(h);
    ASSERT_TRUE(WaitForLine(h, [&](const DiagLine& line) { return line.tid == l.mgmt && LastOfRun(line.message); },
                            "end of the first retention run"));
    EXPECT_GE(HighestFileNumber(TraceDir(TempRoot()), h.pid()), c.filesBegun);
    ASSERT_TRUE(h.Continue());
    ASSERT_EQ(Run(h), 0);

    const std::vector<DiagLine> mgmt = sink_.Of(h.pid(), l.mgmt);
    ASSERT_GE(mgmt.size(), 6u) << Describe(mgmt);
    EXPECT_EQ(mgmt[1].message, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000") << Describe(mgmt);
    EXPECT_EQ(CountMessages(mgmt, "@LogMgmtListener|WaitForMultipleObjects returned"), 2u) << Describe(mgmt);
    EXPECT_EQ(std::count_if(mgmt.begin(), mgmt.end(), [](const DiagLine& x) { return FirstOfRun(x.message); }), 1)
        << Describe(mgmt);
    EXPECT_TRUE(SequenceIs({mgmt.end() - 3, mgmt.end()},
                           {Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"),
                            Plain("@LogMgmtListener|Thread is exiting ..."), Plain("@LogMgmtListener|Ended")}))
        << Describe(mgmt);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, QuietHost,
    ::testing::Values(QuietCase{"Idle", {"start", "pause", "stop"}, 1},
                      // About 4.8 MB: five files begun, under the quota of 10 MB.
                      QuietCase{"UnderTheQuota", {"start", "enable", "events:200000", "flush", "pause", "stop"}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Two hosts writing flat out into one directory: their retention runs, early
// or on the timer, follow one another and never interleave, and neither
// fails to delete a file the other took.
TEST_F(LibraryE2E, TwoProcessesNeverTrimAtTheSameMoment) {
    WriteRegistry(std::string(kSettingsM) + "\"QuotaInMB\"=dword:0000000a\n", "");
    const std::string dir = TraceDir(TempRoot());
    Host a(Env(), {"start", "enable", "flood:2", "pause", "endflood", "stop"});
    ASSERT_TRUE(a.WaitForOutput("paused")) << Describe(sink_.Of(a.pid()));
    Host b(Env(), {"start", "enable", "flood:2", "pause", "endflood", "stop"});
    ASSERT_TRUE(b.WaitForOutput("paused")) << Describe(sink_.Of(b.pid()));
    // Until both have put 100 files through the directory and each listener
    // has run early at least once.
    auto earlyRuns = [&](const Host& h) { return CountMessages(sink_.Of(h.pid()), kEarlyRun); };
    for (int waited = 0; HighestFileNumber(dir, a.pid()) < 100 || HighestFileNumber(dir, b.pid()) < 100 ||
                         earlyRuns(a) == 0 || earlyRuns(b) == 0;
         waited += 50) {
        ASSERT_FALSE(a.Ended()) << *a.Ended();
        ASSERT_FALSE(b.Ended()) << *b.Ended();
        ASSERT_LT(waited, kTimeoutMs) << "early runs: " << earlyRuns(a) << " and " << earlyRuns(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(a.Continue());
    ASSERT_TRUE(b.Continue());
    ASSERT_EQ(Run(a), 0);
    ASSERT_EQ(Run(b), 0);

    // In the order the lines were sent: where the trimming process changes,
    // one run has ended and the next begins.
    const Listeners la = FindListeners(a), lb = FindListeners(b);
    std::vector<DiagLine> trims;
    for (const DiagLine& line : sink_.All()) {
        if ((line.tid == la.mgmt || line.tid == lb.mgmt) && StartsWith(line.message, "@TrimLogFiles|")) trims.push_back(line);
    }
    std::size_t handovers = 0;
    for (std::size_t i = 1; i < trims.size(); ++i) {
        if (trims[i].pid == trims[i - 1].pid) continue;
        ++handovers;
        EXPECT_TRUE(LastOfRun(trims[i - 1].message)) << "a run of " << trims[i - 1].pid << " was still going: "
                                                     << trims[i - 1] << " then " << trims[i];
        EXPECT_TRUE(FirstOfRun(trims[i].message)) << trims[i];
    }
    EXPECT_GE(handovers, 1u);
    EXPECT_EQ(CountMessages(trims, "@TrimLogFiles|Failed"), 0u) << Describe(trims);
}

// ---- the shared timer across processes -----------------------------------------

TEST_F(LibraryE2E, TheTimerIsCreatedByTheFirstProcessAndOpenedByASecondOneRunningAtTheSameTime) {
    Host first(Env(), {"start", "pause", "stop"});
    ASSERT_TRUE(first.WaitForOutput("paused"));
    const Listeners firstListeners = FindListeners(first);
    // The first expiry, which comes at once, went to the creator.
    ASSERT_TRUE(WaitForMessage(first, "@LogMgmtListener|WaitForMultipleObjects returned 0x00000000",
                               firstListeners.mgmt));

    Host second(Env(), {"start", "pause", "stop"});
    ASSERT_TRUE(second.WaitForOutput("paused"));
    const Listeners secondListeners = FindListeners(second);
    ASSERT_TRUE(WaitUntilBlocked(second, secondListeners.mgmt));
    ASSERT_TRUE(second.Continue());
    ASSERT_EQ(Run(second), 0);

    // The second opened both objects (183), wrote no period line and kept
    // the creator's schedule: its listener had no expiry before the stop.
    EXPECT_TRUE(SequenceIs(MainThread(second), Concat({StartSequence(TempRoot(), kAlreadyExists, 0, kAlreadyExists,
                                                                     kAnyProperties),
                                                       StopSequence()})));
    EXPECT_TRUE(SequenceIs(sink_.Of(second.pid(), secondListeners.mgmt),
                           {Plain("@LogMgmtListener|Started"),
                            Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"),
                            Plain("@LogMgmtListener|Thread is exiting ..."), Plain("@LogMgmtListener|Ended")}));
    ExpectStopEndedBothListeners(second, secondListeners);

    ASSERT_TRUE(first.Continue());
    ASSERT_EQ(Run(first), 0);
    EXPECT_TRUE(SequenceIs(MainThread(first),
                           Concat({StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties), StopSequence()})));

    // Both holders are gone, so the next process creates the timer afresh.
    Host third(Env(), {"start", "stop"});
    ASSERT_EQ(Run(third), 0);
    EXPECT_TRUE(SequenceIs(MainThread(third),
                           Concat({StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties), StopSequence()})));
}

// ---- names prepared by another user ------------------------------------------------

// Runs f in a child process as another user (nobody); its exit code.
int AsAnotherUser(const std::function<int()>& f) {
    const auto asNobody = [&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 100;
        return f();
    };
    const vorlog::testing::ChildResult r = vorlog::testing::Child::Fork("a child as nobody", asNobody).Wait();
    return r.signal == 0 && !r.timedOut ? r.exitCode : -1;
}

// Another user creates, ahead of the host, the names the host's objects
// once had in the shared /dev/shm (the namespace lock, the retention timer
// and the flush event) and tries to create entries where they live now. The
// start goes through, and the flush listener serves `vorlogctl flush`. With
// a runtime directory and without one (then /dev/shm/vorlog-<uid>).
TEST_F(LibraryE2E, NamesPreparedByAnotherUserNeitherFailTheStartNorSilenceTheFlush) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    const std::string uid = std::to_string(geteuid());
    const std::string shared = "/dev/shm/vorlog." + uid + ".t" + namespace_ + ".";
    const std::vector<std::string> squatted = {shared + "lock", shared + "o.Hvn_Log_Management_Timer",
                                               shared + "o.Hvn_Vorlog_Flush_Event"};
    const std::string fallback = "/dev/shm/vorlog-" + uid;
    const bool fallbackExisted = fs::exists(fallback);
    for (const bool runtimeDir : {true, false}) {
        SCOPED_TRACE(runtimeDir ? "runtime directory" : "no runtime directory");
        const std::string objects = runtimeDir ? run_ + "/vorlog" : fallback;
        // The user's directory as an earlier process of the user left it.
        fs::create_directories(objects);
        fs::permissions(objects, fs::perms::owner_all, fs::perm_options::replace);
        const std::vector<std::string> env = Env(runtimeDir ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"XDG_RUNTIME_DIR="});
        EXPECT_EQ(AsAnotherUser([&] {
                      for (const std::string& path : squatted) {
                          const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
                          if (fd < 0) return 1;
                          close(fd);
                      }
                      const std::string inside = objects + "/t" + namespace_ + ".lock";
                      return open(inside.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666) < 0 ? 0 : 2;
                  }),
                  0);

        Host h(env, {"start", "pause", "stop"});
        ASSERT_TRUE(h.WaitForOutput("paused")) << Describe(MainThread(h));
        const Listeners l = FindListeners(h);
        ASSERT_TRUE(WaitUntilBlocked(h, l.flush));
        int status = -1;
        EXPECT_THAT(RunTool(env, {kVorlogctl, "flush"}, &status),
                    ::testing::StartsWith("flush requested in session " + std::to_string(session_) + "\n"));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(WaitForMessage(h, "@HvnVorlogFlush|Returned", l.flush)) << Describe(sink_.Of(h.pid()));
        h.Continue();
        ASSERT_EQ(Run(h), 0);
        EXPECT_TRUE(SequenceIs(MainThread(h), Concat({StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties),
                                                      StopSequence()})));
        for (const std::string& path : squatted) fs::remove(path);
        // The host's namespace went with its last object.
        for (const auto& e : fs::directory_iterator(objects)) {
            EXPECT_NE(e.path().filename().string().rfind("t" + namespace_ + ".", 0), 0u) << e.path();
        }
    }
    if (!fallbackExisted) fs::remove(fallback);
}

// ---- vorlogctl flush and the stop ------------------------------------------------

TEST_F(LibraryE2E, VorlogctlFlushMakesEveryTracingProcessFlushAndAStopEndsBothListeners) {
    ASSERT_EQ(access(kVorlogctl.c_str(), X_OK), 0) << kVorlogctl << " not built";
    const std::vector<std::string> script = {"start", "enable", "events:100", "pause", "stop"};
    Host a(Env(), script);
    ASSERT_TRUE(a.WaitForOutput("paused"));
    Host b(Env(), script);
    ASSERT_TRUE(b.WaitForOutput("paused"));
    const Listeners la = FindListeners(a), lb = FindListeners(b);
    ASSERT_TRUE(WaitUntilBlocked(a, la.flush));
    ASSERT_TRUE(WaitUntilBlocked(b, lb.flush));

    int status = -1;
    const std::string toolText = RunTool(Env(), {kVorlogctl, "flush"}, &status);
    EXPECT_EQ(status, 0);
    // Both hosts hold an active trace file, so the tool counts them.
    EXPECT_EQ(toolText, "flush requested in session " + std::to_string(session_) + "\n" +
                            "2 processes with an active trace file\n");

    for (Host* h : {&a, &b}) {
        const Listeners l = h == &a ? la : lb;
        EXPECT_TRUE(WaitForMessage(*h, "@HvnVorlogFlush|Returned", l.flush)) << Describe(sink_.Of(h->pid()));
    }
    EXPECT_TRUE(a.Continue());
    EXPECT_TRUE(b.Continue());
    ASSERT_EQ(Run(a), 0);
    ASSERT_EQ(Run(b), 0);

    for (Host* h : {&a, &b}) {
        const Listeners l = h == &a ? la : lb;
        SCOPED_TRACE(h == &a ? "first host" : "second host");
        EXPECT_TRUE(SequenceIs(sink_.Of(h->pid(), l.flush),
                               {Plain("@LogFlushListener|Started"),
                                Plain("@LogFlushListener|WaitForMultipleObjects returned 0x00000001"),
                                Status("@HvnVorlogFlush|Returned", kOk),
                                Plain("@LogFlushListener|WaitForMultipleObjects returned 0x00000000"),
                                Plain("@LogFlushListener|Thread is exiting ..."), Plain("@LogFlushListener|Ended")}));
        ExpectOnlyTheseThreads(*h, l);
        ExpectStopEndedBothListeners(*h, l);
    }
    EXPECT_TRUE(SequenceIs(MainThread(b), Concat({StartSequence(TempRoot(), kAlreadyExists, 0, kAlreadyExists, kAnyProperties),
                                                  {Plain("@HvnVorlogEnableProvider|Provider=" + kProviderText),
                                                   Status("@HvnVorlogEnableProvider|Returned", kOk)},
                                                  StopSequence()})));
}

// ---- a fork of a tracing host ------------------------------------------------------

// The trace files of one process in dir (its pid is in each name), decoded:
// the events' counters (the first payload word), and whether every file
// decoded clean without lost events.
struct ProcessTrace {
    std::vector<std::uint64_t> counters;
    bool clean = true;
};

ProcessTrace DecodeProcessTrace(const std::string& dir, pid_t pid) {
    ProcessTrace t;
    const std::string mark = "-" + std::to_string(pid) + "-";
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".etl" || name.find(mark) == std::string::npos) continue;
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (!trace::ReadTraceFile(e.path().string(), &bytes, &error)) {
            t.clean = false;
            continue;
        }
        const trace::TraceDecodeResult r = trace::DecodeTrace(bytes.data(), bytes.size(), [&](const trace::TraceEvent& ev) {
            std::uint64_t counter = 0;
            if (ev.payloadSize >= sizeof counter) std::memcpy(&counter, ev.payload, sizeof counter);
            t.counters.push_back(counter);
        });
        t.clean = t.clean && r.clean() && r.eventsLost == 0;
    }
    return t;
}

// The child of a host whose session runs has no session: its stop finds
// none, waits for no listener (they are the parent's threads) and leaves the
// parent's file alone; it may then start a session of its own, with its own
// listeners, and stop it. The parent traces on, and every one of its events
// decodes from its file.
#if defined(__SANITIZE_THREAD__)
#define VORLOG_E2E_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLOG_E2E_TSAN 1
#endif
#endif
// ThreadSanitizer ends a child of a multi-threaded process that starts
// threads of its own, as a session of the child does.
#if defined(VORLOG_E2E_TSAN)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

TEST_F(LibraryE2E, AForkedChildStopsAtOnceLeavesTheParentsSessionAloneAndMayTraceOnItsOwn) {
    std::vector<std::string> script = {"start", "enable", "events:100", "flush", "fork", "stop", "events:10"};
    if (kChildMayStartThreads) script.insert(script.end(), {"start", "enable", "events:50", "flush", "stop"});
    script.insert(script.end(), {"endfork", "pause", "events:100", "flush", "stop"});
    Host h(Env(), script);
    ASSERT_TRUE(h.WaitForOutput("paused")) << Describe(sink_.All());
    const std::string traceDir = TraceDir(TempRoot());
    std::vector<std::string> parentFiles;
    for (const auto& e : fs::directory_iterator(traceDir)) {
        if (e.path().filename().string().find("-" + std::to_string(h.pid()) + "-") != std::string::npos)
            parentFiles.push_back(e.path().string());
    }
    ASSERT_EQ(parentFiles.size(), 1u);
    EXPECT_TRUE(BeingWritten(parentFiles[0])) << "the child's stop left the parent's file as the parent has it";
    ASSERT_TRUE(h.Continue());
    ASSERT_EQ(Run(h), 0);

    const std::string notFound = Hex(0x80071069);  // ERROR_WMI_INSTANCE_NOT_FOUND
    std::vector<std::string> output = {"HvnVorlogStart=0x00000000", "HvnVorlogEnableProvider=0x00000000", "events=ok",
                                       "HvnVorlogFlush=0x00000000", "child HvnVorlogStop=" + notFound, "child events=ok"};
    if (kChildMayStartThreads) {
        output.insert(output.end(), {"child HvnVorlogStart=0x00000000", "child HvnVorlogEnableProvider=0x00000000",
                                     "child events=ok", "child HvnVorlogFlush=0x00000000",
                                     "child HvnVorlogStop=0x00000000"});
    }
    output.insert(output.end(), {"child=0", "paused", "events=ok", "HvnVorlogFlush=0x00000000", "HvnVorlogStop=0x00000000"});
    EXPECT_EQ(h.output(), output);

    pid_t child = 0;
    for (const DiagLine& l : sink_.All())
        if (l.pid != h.pid() && l.pid != getpid()) child = l.pid;
    ASSERT_NE(child, 0) << Describe(sink_.All());
    // Its first stop ran the teardown without a time-out; its own session
    // opened the parent's timer and flush event, still held by the parent.
    const std::vector<Expect> childStop = {
        Pattern(RegexEscape("@HvnVorlogStop|FAILED ControlTrace, _hTraceSession=") + "[0-9A-F]+", 0x80071069),
        Plain("@StopLogListenersAndFreeMemory|Started"), Plain("@StopLogListenersAndFreeMemory|Ended"),
        Status("@HvnVorlogStop|Returned", 0x80071069)};
    const std::vector<Expect> ownSession =
        Concat({StartSequence(TempRoot(), kAlreadyExists, 0, kAlreadyExists, kAnyProperties),
                {Plain("@HvnVorlogEnableProvider|Provider=" + kProviderText),
                 Status("@HvnVorlogEnableProvider|Returned", kOk), Status("@HvnVorlogFlush|Returned", kOk)},
                StopSequence()});
    EXPECT_TRUE(SequenceIs(sink_.Of(child, child), kChildMayStartThreads ? Concat({childStop, ownSession}) : childStop))
        << Describe(sink_.Of(child));

    const ProcessTrace parent = DecodeProcessTrace(traceDir, h.pid());
    EXPECT_TRUE(parent.clean);
    std::vector<std::uint64_t> expected;
    for (int batch = 0; batch < 2; ++batch)
        for (std::uint64_t i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(parent.counters, expected) << "every event of the parent, none of the child's";
    if (!kChildMayStartThreads) return;

    Listeners own;
    for (const DiagLine& l : sink_.Of(child)) {
        if (l.message == "@LogMgmtListener|Started") own.mgmt = l.tid;
        if (l.message == "@LogFlushListener|Started") own.flush = l.tid;
    }
    ASSERT_NE(own.mgmt, 0);
    ASSERT_NE(own.flush, 0);
    EXPECT_TRUE(SequenceIs(sink_.Of(child, own.mgmt),
                           {Plain("@LogMgmtListener|Started"),
                            Plain("@LogMgmtListener|WaitForMultipleObjects returned 0x00000001"),
                            Plain("@LogMgmtListener|Thread is exiting ..."), Plain("@LogMgmtListener|Ended")}));
    EXPECT_TRUE(SequenceIs(sink_.Of(child, own.flush), IdleFlushListener()));
    for (const DiagLine& l : sink_.Of(child)) {
        EXPECT_TRUE(l.tid == child || l.tid == own.mgmt || l.tid == own.flush) << l;
    }
    const ProcessTrace childs = DecodeProcessTrace(traceDir, child);
    EXPECT_TRUE(childs.clean);
    EXPECT_EQ(childs.counters.size(), 50u) << "the events of its own session only";
}

// A forked child that calls HvnVorlogStart first (no stop before it) runs a
// session of its own: the parent's handle, inherited with the memory, names
// no session of the child's. The parent traces on untouched.
TEST_F(LibraryE2E, AForkedChildsStartRunsASessionOfItsOwn) {
    if (!kChildMayStartThreads) GTEST_SKIP() << "the child starts threads of its own";
    Host h(Env(), {"start", "enable", "events:100", "flush", "fork", "start", "enable", "events:50", "flush", "stop",
                   "endfork", "events:100", "flush", "stop"});
    ASSERT_EQ(Run(h), 0);
    EXPECT_EQ(h.output(), (std::vector<std::string>{
                              "HvnVorlogStart=0x00000000", "HvnVorlogEnableProvider=0x00000000", "events=ok",
                              "HvnVorlogFlush=0x00000000", "child HvnVorlogStart=0x00000000",
                              "child HvnVorlogEnableProvider=0x00000000", "child events=ok",
                              "child HvnVorlogFlush=0x00000000", "child HvnVorlogStop=0x00000000", "child=0",
                              "events=ok", "HvnVorlogFlush=0x00000000", "HvnVorlogStop=0x00000000"}));

    pid_t child = 0;
    for (const DiagLine& l : sink_.All())
        if (l.pid != h.pid() && l.pid != getpid()) child = l.pid;
    ASSERT_NE(child, 0) << Describe(sink_.All());
    // What the parent's start left is taken down first, then the whole start runs.
    const std::vector<Expect> inherited = {
        Plain("@HvnVorlogStart|_hTraceSession belongs to process " + std::to_string(h.pid()) +
              "; starting this process's own session"),
        Plain("@StopLogListenersAndFreeMemory|Started"), Plain("@StopLogListenersAndFreeMemory|Ended")};
    const std::vector<Expect> ownSession =
        Concat({StartSequence(TempRoot(), kAlreadyExists, 0, kAlreadyExists, kAnyProperties),
                {Plain("@HvnVorlogEnableProvider|Provider=" + kProviderText),
                 Status("@HvnVorlogEnableProvider|Returned", kOk), Status("@HvnVorlogFlush|Returned", kOk)},
                StopSequence()});
    EXPECT_TRUE(SequenceIs(sink_.Of(child, child), Concat({inherited, ownSession}))) << Describe(sink_.Of(child));

    const std::string traceDir = TraceDir(TempRoot());
    const ProcessTrace childs = DecodeProcessTrace(traceDir, child);
    EXPECT_TRUE(childs.clean);
    EXPECT_EQ(childs.counters.size(), 50u) << "the child's events, in a session of its own";
    const ProcessTrace parent = DecodeProcessTrace(traceDir, h.pid());
    EXPECT_TRUE(parent.clean);
    std::vector<std::uint64_t> expected;
    for (int batch = 0; batch < 2; ++batch)
        for (std::uint64_t i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(parent.counters, expected) << "every event of the parent, none of the child's";
}

// Under a file-size limit no file of the library passes it, so the host is
// never sent SIGXFSZ: a start whose files cannot be made fails with
// ERROR_FILE_TOO_LARGE (the named objects live in files too), and a limit
// lowered during a session only costs events, counted.
struct FileLimitCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> output;  // empty: not compared (statuses of a flush after the limit)
};

class LibraryFileLimit : public LibraryE2E, public ::testing::WithParamInterface<FileLimitCase> {};

TEST_P(LibraryFileLimit, NeverRaisesTheSignal) {
    Host h(Env(), GetParam().steps);
    ASSERT_EQ(Run(h), 0);
    if (!GetParam().output.empty()) {
        EXPECT_EQ(h.output(), GetParam().output);
    }
    for (const std::string& line : h.output()) {
        EXPECT_EQ(line.find("=failed"), std::string::npos) << line;
        if (line.rfind("HvnVorlogStop=", 0) == 0) {
            EXPECT_EQ(line, "HvnVorlogStop=0x00000000");
        }
    }
}

const FileLimitCase kFileLimits[] = {
    {"ZeroAtTheStart",
     {"fsize:0", "start", "stop"},
     {"RLIMIT_FSIZE=0", "HvnVorlogStart=0x800700DF", "HvnVorlogStop=0x00000000"}},
    {"OneKilobyteAtTheStart",
     {"fsize:1024", "start", "stop"},
     {"RLIMIT_FSIZE=1024", "HvnVorlogStart=0x800700DF", "HvnVorlogStop=0x00000000"}},
    {"ZeroDuringTheSession",
     {"start", "enable", "events:100", "flush", "fsize:0", "events:20000", "flush", "stop"},
     {}},
    {"SixteenKilobytesDuringTheSession",
     {"start", "enable", "events:100", "flush", "fsize:16384", "events:20000", "flush", "stop"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LibraryFileLimit, ::testing::ValuesIn(kFileLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the shared-configuration override -----------------------------------------

enum class NoltPlacement {
    kBuildRootNextToHost,   // the host as built, beside the built library
    kCopiedNextToHostCopy,  // a copy of the host and a copy of the library in one directory
    kCurrentDirectoryOnly,  // a copy of the host alone; the library in the current directory and LD_LIBRARY_PATH
};

struct OverrideCase {
    const char* label;
    NoltPlacement placement;
    int vorwakeTracing;
    std::string machine;
    std::vector<std::string> settingsLines;
    bool enabled;
};

std::ostream& operator<<(std::ostream& os, const OverrideCase& c) { return os << c.label; }

const OverrideCase kOverrideCases[] = {
    {"off_in_the_build_root_disables_over_an_enabling_registry", NoltPlacement::kBuildRootNextToHost, 0,
     std::string(kPolicyM) + "\"EnableTracing\"=dword:00000001\n" + kSettingsM + "\"Level\"=dword:00000003\n",
     {"EnableTracing = 0"}, false},
    {"on_enables_over_a_disabling_registry", NoltPlacement::kBuildRootNextToHost, 1,
     std::string(kPolicyM) + "\"EnableTracing\"=dword:00000000\n", {"EnableTracing = 1"}, true},
    {"off_next_to_a_copied_host_disables", NoltPlacement::kCopiedNextToHostCopy, 0,
     std::string(kSettingsM) + "\"Level\"=dword:00000003\n", {"EnableTracing = 0"}, false},
    {"off_planted_in_the_current_directory_is_not_loaded", NoltPlacement::kCurrentDirectoryOnly, 0,
     std::string(kSettingsM) + "\"Level\"=dword:00000003\n", {"Level = 3"}, true},
};

class SharedConfigOverride : public LibraryE2E, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(SharedConfigOverride, DecidesOnlyWhenFoundBesideTheExecutable) {
    const OverrideCase& c = GetParam();
    ASSERT_TRUE(fs::exists(kNoltDll)) << kNoltDll << " not built";
    noltSettings_ = dir_ / "nolt.ini";
    WriteTextFile(noltSettings_, "[Features]\nQXAConfigManagerLd=1\n\n[Analytics]\nvorwakeTracing=" +
                                     std::to_string(c.vorwakeTracing) + "\n");
    WriteRegistry(c.machine, "");

    std::string exe = kHost;
    const std::string app = dir_ / "app", work = dir_ / "work";
    fs::create_directories(app);
    fs::create_directories(work);
    std::vector<std::string> extra;
    if (c.placement != NoltPlacement::kBuildRootNextToHost) {
        exe = app + "/" + kHostName;
        fs::copy_file(kHost, exe);
        const std::string dll = (c.placement == NoltPlacement::kCopiedNextToHostCopy ? app : work) +
                                "/NoltClientServiceDll.dll";
        fs::copy_file(kNoltDll, dll);
        if (c.placement == NoltPlacement::kCurrentDirectoryOnly) extra.push_back("LD_LIBRARY_PATH=" + work);
    }

    std::vector<Expect> settings;
    for (const std::string& s : c.settingsLines) settings.push_back(Plain("@GetVorlogCfgData|" + s));
    if (!c.enabled) {
        Host h(Env(extra), kDisabledScript, exe, work);
        ASSERT_TRUE(h.running());
        ASSERT_EQ(Run(h), 0);
        ExpectDisabledRun(h, settings);
        return;
    }
    Host h(Env(extra), {"start", "stop"}, exe, work);
    ASSERT_TRUE(h.running());
    ASSERT_EQ(Run(h), 0);
    EXPECT_TRUE(SequenceIs(MainThread(h), Concat({settings, StartSequence(TempRoot(), kOk, 3600000, kOk, kAnyProperties),
                                                  StopSequence()})));
}

INSTANTIATE_TEST_SUITE_P(Nolt, SharedConfigOverride, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorlog
