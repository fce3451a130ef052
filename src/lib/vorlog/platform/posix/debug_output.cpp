#include "vorlog/platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "vorlog/platform/posix/debug_output.h"
#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/fork.h"
#include "vorlog/platform/posix/files/private_dir.h"

namespace vorlog {
namespace posix {
namespace {

std::string EnvOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string Dirname(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The destination, recomputed only when the variables that choose it change,
// so that a line costs one send, plus one lstat for a directory below the
// shared /tmp: a tmp cleaner may remove ours, and another user could then
// prepare one in its place.
struct Sender {
    std::mutex mutex;
    int fd = -1;
    bool valid = false;
    std::string override, runtime, tmp;
    std::string dir;        // to check before each send; empty when trusted as is
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    // Set once a send has waited its whole time for a viewer that reads no
    // more; later lines are then not waited for until one gets through.
    std::atomic<bool> stalled{false};
};

// A listening viewer gets every line, as a debugger does on Windows: a burst
// (a stop reports about ten lines at once) may fill the receiver's queue, so a
// send waits this long for room. Nobody listening costs nothing: the send
// fails at once.
constexpr suseconds_t kSendWaitMicroseconds = 200 * 1000;

Sender& TheSender() {
    static Sender* sender = new Sender;  // never destroyed: output may come during static destruction
    return *sender;
}

}  // namespace

void RenewDebugOutputInChild() { new (&TheSender().mutex) std::mutex; }

std::string DbwinSocketPath() {
    const std::string override = EnvOr("VORLOG_DBWIN_SOCKET");
    if (!override.empty()) return override;
    const std::string runtime = EnvOr("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/') return runtime + "/vorlog-dbwin.sock";
    return PrivateTempDirPath() + "/dbwin.sock";
}

bool DbwinSocketNeedsPrivateDir() { return EnvOr("VORLOG_DBWIN_SOCKET").empty(); }

}  // namespace posix

namespace os {

void OutputDebugStringA(const char* lpOutputString) {
    if (lpOutputString == nullptr || lpOutputString[0] == '\0') return;
    posix::ScopedPreserveErrors keepErrors;
    posix::Sender& s = posix::TheSender();

    sockaddr_un addr{};
    socklen_t addrLen = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const std::string override = posix::EnvOr("VORLOG_DBWIN_SOCKET");
        const std::string runtime = posix::EnvOr("XDG_RUNTIME_DIR");
        const std::string tmp = posix::EnvOr("TMPDIR");
        if (!s.valid || override != s.override || runtime != s.runtime || tmp != s.tmp) {
            s.override = override;
            s.runtime = runtime;
            s.tmp = tmp;
            const std::string path = posix::DbwinSocketPath();
            s.addrLen = 0;
            if (path.size() < sizeof s.addr.sun_path) {
                s.addr.sun_family = AF_UNIX;
                std::memset(s.addr.sun_path, 0, sizeof s.addr.sun_path);
                std::memcpy(s.addr.sun_path, path.c_str(), path.size());
                s.addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            }
            // The runtime directory belongs to the user for the whole login,
            // so one check suffices; a directory below the shared temporary
            // folder is checked before every send.
            const bool inRuntimeDir = override.empty() && !runtime.empty() && runtime[0] == '/';
            s.dir = override.empty() && !inRuntimeDir ? posix::Dirname(path) : std::string();
            if (inRuntimeDir && posix::CheckPrivateDir(posix::Dirname(path)) != ERROR_SUCCESS) s.addrLen = 0;
            s.valid = true;
        }
        if (s.fd < 0) {
            s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s.fd >= 0) {
                const timeval wait{0, posix::kSendWaitMicroseconds};
                (void)setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            }
        }
        if (s.addrLen == 0 || s.fd < 0) return;
        if (!s.dir.empty() && posix::CheckPrivateDir(s.dir) != ERROR_SUCCESS) return;
        addr = s.addr;
        addrLen = s.addrLen;
        fd = s.fd;
    }

    std::size_t len = std::strlen(lpOutputString);
    if (len > posix::kDbwinMaxText) len = posix::kDbwinMaxText;
    const posix::DbwinHeader header{posix::kDbwinMagic, GetCurrentProcessId(), GetCurrentThreadId()};
    iovec iov[2] = {{const_cast<posix::DbwinHeader*>(&header), sizeof header},
                    {const_cast<char*>(lpOutputString), len}};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = addrLen;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const bool stalled = s.stalled.load(std::memory_order_relaxed);
    if (sendmsg(fd, &msg, MSG_NOSIGNAL | (stalled ? MSG_DONTWAIT : 0)) >= 0) {
        if (stalled) s.stalled.store(false, std::memory_order_relaxed);
    } else if (!stalled && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        s.stalled.store(true, std::memory_order_relaxed);
    }
}

}  // namespace os
}  // namespace vorlog
