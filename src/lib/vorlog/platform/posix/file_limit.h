// The process's file-size limit (RLIMIT_FSIZE) as it stands now. A write or
// a resize that would take a file past it raises SIGXFSZ in the host, and the
// host may lower it at any time: it is read before each resize or write of
// the library's own files, never kept.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vorlog::posix {

inline std::uint64_t FileSizeLimit() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

// Whether bytes written at offset stay within the limit.
inline bool FitsFileSizeLimit(std::uint64_t offset, std::uint64_t bytes) {
    const std::uint64_t limit = FileSizeLimit();
    return offset <= limit && bytes <= limit - offset;
}

// Writes all of data at offset `at` (pwrite, again after EINTR), never past
// the limit. False with *err: EFBIG where the limit is in the way, ENOSPC for
// a write that took nothing, or the failing call's errno.
inline bool WriteFullyAt(int fd, const void* data, std::size_t bytes, std::uint64_t at, int* err) {
    if (!FitsFileSizeLimit(at, bytes)) {
        *err = EFBIG;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = pwrite(fd, p, bytes, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace vorlog::posix
