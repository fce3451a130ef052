#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace vorlog::testing {
namespace {

// An unlinked file of its own for one captured stream or one input, so
// that a child never blocks on a pipe nobody reads, and a grandchild that
// keeps the descriptor does not hold up the end of the child.
int AnonymousFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vorlog-child-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

std::string ReadWhole(int fd) {
    std::string s;
    if (fd < 0) return s;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return s;
}

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

std::vector<std::string> Environment(const ChildOptions& o) {
    std::map<std::string, std::string> byName;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        const std::string::size_type eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq == std::string::npos) {
            byName.erase(name);
            return;
        }
        if (byName.find(name) == byName.end()) order.push_back(name);
        byName[name] = entry;
    };
    if (o.environment) {
        for (const std::string& e : *o.environment) put(e);
    } else {
        for (char** e = environ; *e != nullptr; ++e) put(*e);
    }
    for (const std::string& e : o.env) put(e);
    std::vector<std::string> out;
    for (const std::string& name : order) {
        auto it = byName.find(name);
        if (it != byName.end()) out.push_back(it->second);
    }
    return out;
}

std::string Join(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

std::string ChildResult::Ending() const {
    if (!started) return "not started" + (err.empty() ? std::string() : ": " + err);
    if (timedOut) return "timed out";
    if (signal != 0) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitCode);
}

void Child::Prepare(const ChildOptions& o) {
    timeout_ = o.timeout;
    if (o.errorPipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            err_ = p[0];
            childErr_ = p[1];
        }
    } else {
        errFile_ = AnonymousFile();
        childErr_ = errFile_;
    }
    if (o.outputPipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            out_ = p[0];
            childOut_ = p[1];
        }
    } else if (o.stdoutFd >= 0) {
        stdoutFd_ = o.stdoutFd;
    } else {
        outFile_ = AnonymousFile();
        childOut_ = outFile_;
    }
    if (o.inputPipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            childIn_ = p[0];
            in_ = p[1];
        }
    } else if (o.input) {
        childIn_ = AnonymousFile();
        if (childIn_ >= 0) {
            const std::string& text = *o.input;
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = write(childIn_, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            lseek(childIn_, 0, SEEK_SET);
        }
    } else if (!o.terminal) {
        childIn_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (o.terminal) {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
            ptsname_r(terminal_, name, sizeof name) != 0) {
            CloseFd(&terminal_);
            return;
        }
        terminalPath_ = name;
    }
}

Child::Child(std::vector<std::string> argv, ChildOptions options) {
    result_.command = Join(argv);
    if (argv.empty()) return;
    Prepare(options);
    const bool onTerminal = options.terminal;
    const int outFd = stdoutFd_ >= 0 ? stdoutFd_ : childOut_;
    if (onTerminal ? terminal_ < 0 : (childIn_ < 0 || outFd < 0 || childErr_ < 0)) {
        result_.err = "no descriptors for its standard streams";
        CloseAll();
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (onTerminal) {
        // Opened after setsid: it becomes the session's controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, terminalPath_.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, stdoutFd_ >= 0 ? stdoutFd_ : 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, childIn_, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, childErr_, 2);
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // Its own process group, to be killed whole; the signal mask and
    // dispositions a program gets from a shell, not the test's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>((onTerminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = Environment(options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // A bare name is looked up in PATH, as a shell would.
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                          : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result_.err = std::strerror(rc);
        CloseAll();
        return;
    }
    pid_ = pid;
    AfterStart(options);
}

Child Child::Fork(std::string name, const std::function<int()>& body, ChildOptions options) {
    Child c;
    c.result_.command = std::move(name);
    c.Prepare(options);
    const int outFd = c.stdoutFd_ >= 0 ? c.stdoutFd_ : c.childOut_;
    if (c.childIn_ < 0 || outFd < 0 || c.childErr_ < 0) {
        c.result_.err = "no descriptors for its standard streams";
        c.CloseAll();
        return c;
    }
    // Made before the fork: until body runs, the child calls only what is
    // safe after a fork of a process with threads.
    std::vector<std::string> env = Environment(options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const bool newEnvironment = options.environment || !options.env.empty();
    std::fflush(nullptr);  // what the test buffered is not written twice
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(c.childIn_, 0);
        dup2(outFd, 1);
        dup2(c.childErr_, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        if (newEnvironment) environ = envp.data();
        _exit(body());
    }
    if (pid < 0) {
        c.result_.err = std::strerror(errno);
        c.CloseAll();
        return c;
    }
    setpgid(pid, pid);  // as the child does, whichever runs first
    c.pid_ = pid;
    c.AfterStart(options);
    return c;
}

void Child::AfterStart(const ChildOptions&) {
    result_.started = true;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    // The child's ends, which only it keeps open now.
    if (childIn_ != in_) CloseFd(&childIn_);
    if (childOut_ != outFile_) CloseFd(&childOut_);
    if (childErr_ != errFile_) CloseFd(&childErr_);
    childOut_ = -1;
    childErr_ = -1;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      status_(o.status_),
      done_(o.done_),
      deadline_(o.deadline_),
      timeout_(o.timeout_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      terminal_(o.terminal_),
      terminalPath_(std::move(o.terminalPath_)),
      childIn_(o.childIn_),
      childOut_(o.childOut_),
      childErr_(o.childErr_),
      outFile_(o.outFile_),
      errFile_(o.errFile_),
      stdoutFd_(o.stdoutFd_),
      result_(std::move(o.result_)) {
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = o.terminal_ = o.childIn_ = o.childOut_ = o.childErr_ = o.outFile_ = o.errFile_ = -1;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseAll();
}

void Child::CloseAll() {
    for (int* fd : {&in_, &out_, &err_, &terminal_, &childIn_, &childOut_, &childErr_, &outFile_, &errFile_}) {
        if (*fd >= 0) {
            const int v = *fd;
            for (int* other : {&in_, &out_, &err_, &terminal_, &childIn_, &childOut_, &childErr_, &outFile_, &errFile_}) {
                if (*other == v) *other = -1;
            }
            close(v);
        }
    }
}

void Child::CloseInput() { CloseFd(&in_); }

// Not reaped here: its pid stays its own until Wait, so that nothing
// started meanwhile can take it.
bool Child::Running() {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string Child::ErrorsSoFar() const { return ReadWhole(errFile_); }

std::string Child::ReadTerminal() {
    std::string shown;
    char buf[4096];
    while (terminal_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;  // Wait kills it and fails the test
        pollfd p{terminal_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(terminal_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the last holder of the other end is gone
        shown.append(buf, static_cast<std::size_t>(n));
    }
    return shown;
}

ChildResult Child::Wait() {
    if (pid_ <= 0) {
        ADD_FAILURE() << "could not start " << result_.command << ": " << result_.err;
        return result_;
    }
    if (done_) return result_;
    bool lost = false;
    if (!reaped_) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        for (;;) {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                status_ = status;
                reaped_ = true;
                break;
            }
            if (got < 0 && errno != EINTR) {
                ADD_FAILURE() << result_.command << ": cannot wait for it: " << std::strerror(errno);
                reaped_ = lost = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                reaped_ = true;
                result_.timedOut = true;
                break;
            }
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (pidfd >= 0) close(pidfd);
    }
    if (lost) {
        result_.out = ReadWhole(outFile_);
        result_.err = ReadWhole(errFile_);
        CloseAll();
    } else {
        Finish(status_);
    }
    done_ = true;
    if (result_.timedOut) {
        ADD_FAILURE() << result_.command << ": still running after " << timeout_.count()
                      << " ms, killed. Its stderr:\n"
                      << result_.err;
    }
    return result_;
}

ChildResult Child::Stop(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
    return Wait();
}

void Child::Finish(int status) {
    if (!result_.timedOut) {
        if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    result_.out = ReadWhole(outFile_);
    result_.err = ReadWhole(errFile_);
    CloseAll();
}

ChildResult RunChild(std::vector<std::string> argv, ChildOptions options) {
    Child c(std::move(argv), std::move(options));
    return c.Wait();
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::string::size_type end = text.find(' ', i);
        words.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? text.size() : end;
    }
    return words;
}

}  // namespace vorlog::testing
