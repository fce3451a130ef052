#include "vorlog/platform/posix/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vorlog/platform/posix/files/trusted_file.h"

namespace vorlog::posix {
namespace {

template <typename Buffer>
ReadFileResult ReadInto(const std::string& path, std::uint64_t maxBytes, Buffer* contents, bool trustedOnly) {
    contents->clear();
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of
    // waiting for a writer; it changes nothing for a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {ReadFileStatus::kMissing, err, {}};
        // A socket in the file's place.
        if (err == ENXIO) return {ReadFileStatus::kNotRegular, 0, {}};
        return {ReadFileStatus::kFailed, err, {}};
    }
    auto fail = [&](ReadFileResult r) {
        close(fd);
        contents->clear();
        return r;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail({ReadFileStatus::kFailed, errno, {}});
    if (!S_ISREG(st.st_mode)) return fail({ReadFileStatus::kNotRegular, 0, {}});
    if (trustedOnly) {
        std::string why = UntrustedFileReason(fd);
        if (!why.empty()) return fail({ReadFileStatus::kUntrusted, 0, std::move(why)});
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return fail({ReadFileStatus::kTooLarge, 0, {}});

    // The size is only a hint: the file may grow while it is read, and some
    // files report 0. One byte beyond the limit tells an oversized file.
    const std::uint64_t cap = maxBytes + 1;
    std::uint64_t got = 0;
    contents->resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
    for (;;) {
        if (got == contents->size()) {
            if (got >= cap) break;
            contents->resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(got * 2, 65536))));
        }
        const ssize_t n = read(fd, contents->data() + got, contents->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail({ReadFileStatus::kFailed, errno, {}});
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    if (got > maxBytes) return fail({ReadFileStatus::kTooLarge, 0, {}});
    contents->resize(static_cast<std::size_t>(got));
    close(fd);
    return {};
}

}  // namespace

ReadFileResult ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string* contents) {
    return ReadInto(path, maxBytes, contents, /*trustedOnly=*/false);
}

ReadFileResult ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>* contents) {
    return ReadInto(path, maxBytes, contents, /*trustedOnly=*/false);
}

ReadFileResult ReadTrustedRegularFile(const std::string& path, std::uint64_t maxBytes, std::string* contents) {
    return ReadInto(path, maxBytes, contents, /*trustedOnly=*/true);
}

}  // namespace vorlog::posix
