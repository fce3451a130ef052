// vorlogctl dbgview: listens on the debugger-output socket of this user and
// prints every line that a tracing process sends, with its time of arrival
// (UTC) and its process and thread ids, optionally of chosen processes only.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/debug_output.h"
#include "vorlog/platform/posix/files/private_dir.h"

namespace vorlogctl {
namespace {

// Written by OnSignal and tested by the receive loop in RunDbgview. sig_atomic_t is the type a
// handler may write without tearing, and volatile makes the loop read it afresh on each pass.
volatile sig_atomic_t g_stop = 0;

// The longest single wait that poll() takes, in whole seconds.
constexpr long kMaxTimeoutSeconds = 2147483;

// Only sets the flag, since little else is allowed inside a signal handler. Closing and unlinking
// the socket stay with RunDbgview after its loop ends.
void OnSignal(int) { g_stop = 1; }

struct Options {
    // Empty means that RunDbgview takes the path from DbwinSocketPath().
    std::string socket;
    // Negative means no limit. Only messages that PrintDatagram accepts count towards it.
    long count = -1;
    // Seconds; negative means wait without end. Zero is a real deadline that has passed by the
    // first check, so the loop ends before it receives anything.
    double timeout = -1;
    // Empty lets every process through.
    std::vector<unsigned> pids;
    bool noTime = false;
};

// Seconds on the monotonic clock, so setting the system time does not move a running deadline. The
// value is good only for differences, not as a time of day.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A socket file left behind by a viewer that died can be replaced; one that a
// live viewer still listens on cannot.
bool PrepareSocketPath(const std::string& path) {
    // lstat does not follow a symbolic link, so a link at this path is judged as itself and
    // refused as not being a socket. A path that does not exist is the plain good case.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "vorlogctl dbgview: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    // Connecting a datagram socket sends nothing to the other side. It succeeds while some process
    // has the file bound and is refused when only the file is left.
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies without a bound of its own: the caller must have checked that the path is shorter
    // than sun_path. The zeroed struct supplies the terminator.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
        std::fprintf(stderr, "vorlogctl dbgview: another viewer listens on %s\n", path.c_str());
        return false;
    }
    // bind refuses a name that already exists, so the stale file has to go first. ENOENT is as
    // good as success, because the name is free either way.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// True when the datagram is a message of a process that the filter lets through.
bool PrintDatagram(const char* data, std::size_t size, const Options& o) {
    vorlog::posix::DbwinHeader header{};
    if (size < sizeof header) return false;
    // Copied out rather than cast in place, because a char buffer promises no alignment for the
    // header.
    std::memcpy(&header, data, sizeof header);
    if (header.magic != vorlog::posix::kDbwinMagic) return false;
    // A filtered message returns false like a malformed one, so it does not use up --count.
    if (!o.pids.empty() && std::find(o.pids.begin(), o.pids.end(), header.pid) == o.pids.end()) return false;
    // The time of arrival; every line of one message carries the same.
    const std::string time = o.noTime ? std::string() : UtcTime(NowUnixMs()) + " ";
    std::string_view text(data + sizeof header, size - sizeof header);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Runs at least once, so a message with empty text still prints its ids. The text "a\r\nb\n"
    // has lost its last line end by now and gives two lines, "a" and "b".
    do {
        const std::size_t nl = text.find('\n');
        // On the last line nl is npos, and substr then takes all that is left.
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The view is not terminated, so its length goes along as the precision.
        Outf("%s%u %u %.*s\n", time.c_str(), header.pid, header.tid, static_cast<int>(line.size()), line.data());
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    } while (true);
    FlushOut();
    return true;
}


int RunDbgview(const Options& o) {
    std::string path = o.socket;
    const long count = o.count;
    const double timeout = o.timeout;
    if (path.empty()) {
        path = vorlog::posix::DbwinSocketPath();
        // The default place below the shared temporary folder must be the
        // user's own directory, exactly as the senders check it.
        if (vorlog::posix::DbwinSocketNeedsPrivateDir() && path == vorlog::posix::PrivateTempDirPath() + "/dbwin.sock") {
            const vorlog::DWORD e = vorlog::posix::EnsurePrivateDir(vorlog::posix::PrivateTempDirPath());
            if (e != vorlog::ERROR_SUCCESS) {
                std::fprintf(stderr, "vorlogctl dbgview: %s is not a private directory of this user (error %u)\n",
                             vorlog::posix::PrivateTempDirPath().c_str(), e);
                return 1;
            }
        }
    }
    sockaddr_un addr{};
    // An equal length is refused too, which keeps one byte for the terminator. With the 108-byte
    // sun_path of Linux the longest path is 107 characters. Both copies of the path, here and in
    // PrepareSocketPath, rely on this check.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vorlogctl dbgview: socket path too long: %s\n", path.c_str());
        return 1;
    }
    if (!PrepareSocketPath(path)) return 1;

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // The socket file is created owner-only from the start: nobody else may
    // send lines that would look like ours.
    const mode_t oldMask = umask(0177);
    // With the mask 0177 the file gets mode 0600. The mask belongs to the whole process, so it is
    // put back right after bind; umask leaves errno alone, and the message below still names the
    // cause.
    const int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(oldMask);
    if (bound != 0) {
        std::fprintf(stderr, "vorlogctl dbgview: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    chmod(path.c_str(), 0600);

    struct sigaction sa {};
    // sa_flags stays zero, so without SA_RESTART a signal makes a blocked call return with EINTR
    // and the loop gets to see g_stop.
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Printed only after bind, so whoever waits for this line can start sending at once: datagrams
    // queue on the socket from then on.
    std::fprintf(stderr, "listening on %s\n", path.c_str());

    // -1 marks "no deadline", and the loop tests for it with deadline >= 0.
    const double deadline = timeout >= 0 ? Now() + timeout : -1;
    long received = 0;
    static char buf[sizeof(vorlog::posix::DbwinHeader) + vorlog::posix::kDbwinMaxText + 1];
    while (!g_stop && !OutputFailed() && (count < 0 || received < count)) {
        int waitMs = -1;
        if (deadline >= 0) {
            const double left = deadline - Now();
            if (left <= 0) break;
            // The cast drops the fraction of a millisecond, and the added one makes up for it: 2.5
            // s left gives 2501, 0.0004 s gives 1. Without it the last moments would poll with 0
            // and spin.
            waitMs = static_cast<int>(left * 1000) + 1;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, waitMs);
        if (r < 0 && errno != EINTR) break;
        // Both a timeout and an interrupted poll go back to the loop head, where the deadline and
        // g_stop are tested.
        if (r <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        if (PrintDatagram(buf, static_cast<std::size_t>(n), o)) ++received;
    }
    close(fd);
    // Removes the name, so the next viewer finds no leftover to probe.
    unlink(path.c_str());
    if (OutputFailed()) return kExitOk;  // the reader went away: a normal end
    // Falling short of --count is a failure whether the deadline or a signal ended the loop: 12 of
    // 20 messages give kExitFailure. Without --count a timeout is a normal end.
    return (count > 0 && received < count) ? kExitFailure : kExitOk;
}

}  // namespace

Command AddDbgview(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("dbgview", "Print every tracing process's debugger-output lines, with time and ids");
    const std::string details =
        "Print the debugger-output lines of every process of this user that uses the library\n"
        "(the diagnostic line of each step: start, flush, retention, stop), each as\n"
        "\n"
        "  <time> <pid> <tid> <text>\n"
        "\n"
        "with the time of arrival in UTC (ISO 8601, milliseconds, ending in Z), the sender's\n"
        "process and thread ids in decimal, and the text without its line end (a text of several\n"
        "lines prints one such line per line). Output is flushed after every message.\n"
        "Once listening, \"listening on PATH\" goes to standard error. Only one viewer listens\n"
        "at a time.\n"
        "\n"
        "Exit status: 0; 1 when --count messages did not arrive before the timeout or the socket\n"
        "could not be set up; 2 for a usage error.";
    app->add_option("--socket", o->socket,
                    "Listen on PATH (default: $VORLOG_DBWIN_SOCKET, else $XDG_RUNTIME_DIR/vorlog-dbwin.sock, else "
                    "dbwin.sock in the private temporary directory $TMPDIR/vorlog-<uid>)")
        ->type_name("PATH");
    app->add_option("--count", o->count, "Exit after N messages (one per OutputDebugStringA call) that pass --pid")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app->add_option_function<std::string>(
           "--timeout",
           [o](const std::string& v) {
               // "nan" and "1e300" read as numbers but are no time to wait for.
               char* end = nullptr;
               errno = 0;
               const double t = std::strtod(v.c_str(), &end);
               if (v.empty() || end != v.c_str() + v.size() || errno == ERANGE || !std::isfinite(t) || t < 0 ||
                   t > kMaxTimeoutSeconds) {
                   throw CLI::ValidationError("--timeout", "not a number of seconds from 0 to " +
                                                               std::to_string(kMaxTimeoutSeconds) + ": " + v);
               }
               o->timeout = t;
           },
           "Exit after SECONDS seconds in all (0 to 2147483, about 24 days)")
        ->type_name("SECONDS");
    app->add_option("--pid", o->pids, "Only the lines of this process (may be given more than once)")->type_name("PID");
    app->add_flag("--no-time", o->noTime, "Leave out the time at the start of each line");
    app->footer(details + "\n\n" "Examples:\n  vorlogctl dbgview &\n  vorlogctl dbgview --pid 4242 --count 20 --timeout 60");
    return {app, [o] { return RunDbgview(*o); }};
}

}  // namespace vorlogctl
