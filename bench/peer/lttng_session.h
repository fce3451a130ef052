// The peer tracer, LTTng-UST with per-user buffers at the channel's default
// settings, driven with the `lttng` client: a recording session per row, and
// afterwards the channel's discarded events, the events babeltrace2 decodes
// from the session's output, and its size. SessionDaemon provides the
// session daemon when none answers yet, and stops the one it started.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "burst_shapes.h"

namespace peer {

// Runs a command; true when it succeeded, with its output in *out.
inline bool Run(const std::string& cmd, std::string* out = nullptr, bool quiet = false) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = pclose(p);
    if (out != nullptr) *out = text;
    if (status != 0 && !quiet) std::fprintf(stderr, "lttng: `%s` failed:\n%s", cmd.c_str(), text.c_str());
    return status == 0;
}

// Sum of the channels' discarded events. Under load `lttng list` (2.13)
// sometimes prints the count with bit 63 set; the low bits are the count,
// matching the calls that babeltrace2 does not find, so the bit is dropped
// and the row says it was there.
inline double SumDiscarded(const std::string& text, bool* flagged) {
    const std::string label = "Discarded events:";
    double sum = 0;
    for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        std::uint64_t n = std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
        if ((n >> 63) != 0) {
            *flagged = true;
            n &= ~(std::uint64_t{1} << 63);
        }
        sum += static_cast<double>(n);
    }
    return sum;
}

// The number at the start of the line that holds label.
inline double SumBefore(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    const std::size_t line = text.rfind('\n', at);
    return std::strtod(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
}

// A session daemon for the run: the one that answers already, or one of
// its own (ended with the process even if the process is killed), once this
// process's probe `event` is registered with it. Why() says why not.
class SessionDaemon {
public:
    bool Ensure(const std::string& event) {
        if (!Run("lttng --version", nullptr, /*quiet=*/true)) return Fail("no lttng client (Debian's lttng-tools)");
        if (!Run("babeltrace2 --version", nullptr, /*quiet=*/true)) return Fail("no babeltrace2 (Debian's babeltrace2)");
        if (!Run("lttng list", nullptr, /*quiet=*/true)) {
            pid_ = fork();
            if (pid_ == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                execlp("lttng-sessiond", "lttng-sessiond", "--no-kernel", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid_ < 0) return Fail("cannot start lttng-sessiond");
        }
        // The application registers with a daemon that starts after it
        // within a moment; its probe is listed once it has.
        for (int i = 0; i < 100; ++i) {
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return Fail("the session daemon it started exited");
            }
            std::string listing;
            if (Run("lttng list --userspace", &listing, /*quiet=*/true) && listing.find(event) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Fail(pid_ > 0 ? "the session daemon it started did not list this process's probe"
                             : "the running session daemon does not list this process's probe");
    }
    ~SessionDaemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // It ends its consumer daemons before it exits.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& Why() const { return why_; }

private:
    bool Fail(const std::string& why) {
        why_ = why;
        return false;
    }
    pid_t pid_ = 0;
    std::string why_;
};

// One recording session of the probe `event` below `root`.
class PeerSession {
public:
    PeerSession(std::string root, std::string event) : root_(std::move(root)), event_(std::move(event)) {}

    bool Start(benchmark::State& state) {
        static int sessions = 0;
        name_ = "vorlog-bench-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
        out_ = root_ + "/" + name_;
        if (!Run("lttng create " + name_ + " --output=" + out_) ||
            !Run("lttng enable-event --userspace --session=" + name_ + " '" + event_ + "'") ||
            !Run("lttng start " + name_)) {
            state.SkipWithError("the lttng session did not start (is the session daemon running?)");
            return false;
        }
        return true;
    }

    // Stops the session (the consumer has written everything when `stop`
    // returns), reads what it kept and removes it.
    burst::OnDisk StopAndCollect(benchmark::State& state) {
        burst::OnDisk d;
        std::string listing, counts;
        const bool ok = Run("lttng stop " + name_) && Run("lttng list " + name_, &listing) &&
                        Run("babeltrace2 " + out_ + " --component=sink.utils.counter --params=step=+0", &counts);
        Run("lttng destroy " + name_);
        if (!ok) state.SkipWithError("could not read the lttng session back");
        d.lostUnseen = SumDiscarded(listing, &discardedBit63_);
        d.decoded = SumBefore(counts, " Event messages");
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out_, ec)) {
            if (e.is_regular_file()) d.Add(e.path().string());
        }
        std::filesystem::remove_all(out_, ec);
        listing_ = listing + counts;
        return d;
    }

    // Discard mode: every event is either in the trace or counted discarded.
    // Reports the calls that are neither (and prints what the session said).
    void ReportUnaccounted(benchmark::State& state, std::uint64_t calls, const burst::OnDisk& d) const {
        const double unaccounted = static_cast<double>(calls) - d.decoded - d.lostUnseen;
        state.counters["unaccounted"] = unaccounted;
        if (discardedBit63_) state.counters["discarded_bit63"] = 1;
        if (unaccounted != 0) {
            std::fprintf(stderr, "lttng: calls and counts disagree; the session said:\n%s\n", listing_.c_str());
        }
    }

private:
    std::string root_, event_, name_, out_, listing_;
    bool discardedBit63_ = false;
};

}  // namespace peer
