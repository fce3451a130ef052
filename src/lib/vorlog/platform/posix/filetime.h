// FILETIME is the count of 100-ns intervals since 1601-01-01 UTC; POSIX
// times count seconds and nanoseconds since 1970-01-01 UTC. Times before
// 1601 clamp to 0.
#pragma once

#include <cstdint>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

inline constexpr std::int64_t kFileTimeUnixEpochSeconds = 11644473600LL;  // 1601 to 1970
inline constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

constexpr ULONGLONG FileTimeValue(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

constexpr FILETIME MakeFileTime(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Nanoseconds below 100 ns are dropped.
constexpr FILETIME FileTimeFromUnix(std::int64_t sec, std::int64_t nsec) {
    const std::int64_t s = sec + kFileTimeUnixEpochSeconds;
    if (s < 0) return MakeFileTime(0);
    return MakeFileTime(static_cast<ULONGLONG>(s) * kFileTimeTicksPerSecond + static_cast<ULONGLONG>(nsec / 100));
}

}  // namespace vorlog::posix
