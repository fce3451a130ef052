// Helpers of the native tests of the POSIX back end's files, registry,
// loading and debugger output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "vorlog/platform/posix/debug_output.h"

namespace vorlog::testing {

// A fresh directory below /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/vorlog-io-test-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = getenv(name_.c_str())) old_ = old;
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A FIFO in place of a file that the code under test reads. An open that
// waits for a writer is released when the object goes (a writer comes and
// leaves at once), so a test that finds a reader blocked fails instead of
// hanging.
class ScopedFifo {
public:
    explicit ScopedFifo(std::string path) : path_(std::move(path)) {
        std::filesystem::remove(path_);
        made_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    ~ScopedFifo() {
        Release();
        unlink(path_.c_str());
    }
    ScopedFifo(const ScopedFifo&) = delete;
    ScopedFifo& operator=(const ScopedFifo&) = delete;

    bool made() const { return made_; }
    void Release() const {
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }

private:
    std::string path_;
    bool made_ = false;
};

// Runs f on a thread of its own: true when it returned within 5 s. Otherwise
// releases the FIFO it waits on, lets it finish and returns false.
inline bool ReturnsWithoutWaitingOn(const ScopedFifo& fifo, const std::function<void()>& f) {
    std::future<void> done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) fifo.Release();
    return false;
}

// Values that no operation under test writes, to see what was left alone.
inline constexpr unsigned kMarkerDword = 0xA5A5A5A5u;
inline constexpr unsigned char kMarkerByte = 0xCC;

// A debugger-output listener bound at path (VORLOG_DBWIN_SOCKET).
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Listener() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // The next datagram, waiting for it up to a generous bound.
    bool Receive(posix::DbwinHeader* header, std::string* text, int timeoutMs = 10000) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) != 1) return false;
        char buf[70000];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(sizeof *header)) return false;
        std::memcpy(header, buf, sizeof *header);
        text->assign(buf + sizeof *header, static_cast<std::size_t>(n) - sizeof *header);
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace vorlog::testing
