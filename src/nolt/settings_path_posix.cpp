#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "nolt_service.h"
#include "settings_file.h"

namespace nolt {
namespace {

// dli_fname is the path the library was loaded by, so a relative load
// resolves against the working directory, as the loader did. A loader that
// opens the file itself loads it by its descriptor's /proc link, which only
// names the file while the load runs: the path is resolved then.
std::string LoadedFromPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadedFromPath), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    if (path.rfind("/proc/", 0) == 0) {
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return {};
        path = real;
        std::free(real);
    }
    return path;
}

const std::string& LoadedFrom() {
    static const std::string path = LoadedFromPath();
    return path;
}

__attribute__((constructor)) void ResolveLoadedFromAtLoad() { (void)LoadedFrom(); }

}  // namespace

std::string SettingsFilePath() {
    if (const char* env = std::getenv(NOLT_SETTINGS_FILE_ENV); env != nullptr && *env != '\0') return env;
    std::string path = LoadedFrom();
    if (path.empty()) return {};
    const auto slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    return path + NOLT_SETTINGS_FILE_NAME;
}

int ReadSettingsFileAt(const std::string& path, std::string* text) {
    // O_NONBLOCK: a FIFO in the file's place must not hold the host in open()
    // waiting for a writer; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return NOLT_E_NO_FILE;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NOLT_E_NO_FILE;
    }
    // One byte more than allowed tells an oversized file from one that fits.
    std::string buf(kMaxSettingsFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return NOLT_E_NO_FILE;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > kMaxSettingsFileBytes) return NOLT_E_MALFORMED;
    buf.resize(got);
    *text = std::move(buf);
    return NOLT_OK;
}

}  // namespace nolt
