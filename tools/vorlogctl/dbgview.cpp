// vorlogctl dbgview: listens on the debugger-output socket of this user and
// prints every line that a tracing process sends, with its process and
// thread ids.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/debug_output.h"
#include "vorlog/platform/posix/private_dir.h"

namespace vorlogctl {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void PrintHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: vorlogctl dbgview [--socket PATH] [--count N] [--timeout SECONDS]\n"
                 "\n"
                 "Listens for the debugger-output lines of every process of this user that\n"
                 "uses the library, and prints each line as\n"
                 "\n"
                 "  <pid> <tid> <text>\n"
                 "\n"
                 "with the process id and thread id of the sender in decimal, one space each,\n"
                 "and the text without its trailing line end (a text of several lines prints\n"
                 "one such line per line). Output is flushed after every line.\n"
                 "\n"
                 "  --socket PATH      listen on PATH (default: $VORLOG_DBWIN_SOCKET, else\n"
                 "                     $XDG_RUNTIME_DIR/vorlog-dbwin.sock, else dbwin.sock in\n"
                 "                     the private temporary directory $TMPDIR/vorlog-<uid>)\n"
                 "  --count N          exit after N messages (one per OutputDebugStringA call)\n"
                 "  --timeout SECONDS  exit after SECONDS seconds in all\n"
                 "\n"
                 "Once listening, \"listening on PATH\" goes to standard error. Exit status: 0,\n"
                 "or 1 when --count messages did not arrive before the timeout or the socket\n"
                 "could not be set up, 2 for a usage error. Only one viewer listens at a time.\n");
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A socket file left behind by a viewer that died can be replaced; one that a
// live viewer still listens on cannot.
bool PrepareSocketPath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "vorlogctl dbgview: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
        std::fprintf(stderr, "vorlogctl dbgview: another viewer listens on %s\n", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

void PrintDatagram(const char* data, std::size_t size) {
    vorlog::posix::DbwinHeader header{};
    if (size < sizeof header) return;
    std::memcpy(&header, data, sizeof header);
    if (header.magic != vorlog::posix::kDbwinMagic) return;
    std::string_view text(data + sizeof header, size - sizeof header);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    do {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::printf("%u %u %.*s\n", header.pid, header.tid, static_cast<int>(line.size()), line.data());
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    } while (true);
    std::fflush(stdout);
}

}  // namespace

int RunDbgview(int argc, char** argv) {
    std::string path;
    long count = -1;
    double timeout = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorlogctl dbgview: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            PrintHelp(stdout);
            return 0;
        } else if (a == "--socket") {
            const char* v = value("--socket");
            if (v == nullptr) return 2;
            path = v;
        } else if (a == "--count") {
            const char* v = value("--count");
            char* end = nullptr;
            if (v == nullptr || (count = std::strtol(v, &end, 10)) <= 0 || *end != '\0') {
                std::fprintf(stderr, "vorlogctl dbgview: --count needs a positive number\n");
                return 2;
            }
        } else if (a == "--timeout") {
            const char* v = value("--timeout");
            char* end = nullptr;
            if (v == nullptr || (timeout = std::strtod(v, &end)) < 0 || *end != '\0') {
                std::fprintf(stderr, "vorlogctl dbgview: --timeout needs a number of seconds\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "vorlogctl dbgview: unknown option '%s'\n", argv[i]);
            PrintHelp(stderr);
            return 2;
        }
    }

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
    const int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(oldMask);
    if (bound != 0) {
        std::fprintf(stderr, "vorlogctl dbgview: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    chmod(path.c_str(), 0600);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::fprintf(stderr, "listening on %s\n", path.c_str());

    const double deadline = timeout >= 0 ? Now() + timeout : -1;
    long received = 0;
    static char buf[sizeof(vorlog::posix::DbwinHeader) + vorlog::posix::kDbwinMaxText + 1];
    while (!g_stop && (count < 0 || received < count)) {
        int waitMs = -1;
        if (deadline >= 0) {
            const double left = deadline - Now();
            if (left <= 0) break;
            waitMs = static_cast<int>(left * 1000) + 1;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, waitMs);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        PrintDatagram(buf, static_cast<std::size_t>(n));
        ++received;
    }
    close(fd);
    unlink(path.c_str());
    return (count > 0 && received < count) ? 1 : 0;
}

}  // namespace vorlogctl
