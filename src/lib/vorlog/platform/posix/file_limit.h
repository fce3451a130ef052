// The process's file-size limit (RLIMIT_FSIZE) as it stands now. A write or
// a resize that would take a file past it raises SIGXFSZ in the host, and the
// host may lower it at any time: it is read before each resize or write of
// the library's own files, never kept.
#pragma once

#include <sys/resource.h>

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

}  // namespace vorlog::posix
