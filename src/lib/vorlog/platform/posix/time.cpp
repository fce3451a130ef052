#include "vorlog/platform/platform.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "vorlog/platform/posix/filetime.h"

namespace vorlog::os {
namespace {

using posix::FileTimeValue;
using posix::kFileTimeTicksPerSecond;
using posix::kFileTimeUnixEpochSeconds;
using posix::MakeFileTime;

// The largest FILETIME Windows converts to calendar fields.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

}  // namespace

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    const ULONGLONG a = FileTimeValue(*lpFileTime1);
    const ULONGLONG b = FileTimeValue(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The offset applied is the one in force at the converted instant, so that a
// winter time converted in summer keeps its own offset (Windows applies the
// current offset to every time, which shifts times of the other season by
// the daylight-saving hour).
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG ft = FileTimeValue(*lpFileTime);
    const std::time_t t = static_cast<std::time_t>(static_cast<std::int64_t>(ft / kFileTimeTicksPerSecond) -
                                                   kFileTimeUnixEpochSeconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::int64_t bias = static_cast<std::int64_t>(local.tm_gmtoff) * kFileTimeTicksPerSecond;
    if ((bias < 0 && ft < static_cast<ULONGLONG>(-bias)) ||
        (bias > 0 && ft > kMaxFileTime - static_cast<ULONGLONG>(bias))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalFileTime = MakeFileTime(ft + static_cast<ULONGLONG>(bias));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG ft = FileTimeValue(*lpFileTime);
    if (ft > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG totalSeconds = ft / kFileTimeTicksPerSecond;
    const std::int64_t days1601 = static_cast<std::int64_t>(totalSeconds / 86400);
    const unsigned secOfDay = static_cast<unsigned>(totalSeconds % 86400);
    const std::chrono::sys_days date{std::chrono::days{days1601 - kFileTimeUnixEpochSeconds / 86400}};
    const std::chrono::year_month_day ymd{date};
    lpSystemTime->wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
    lpSystemTime->wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
    lpSystemTime->wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
    lpSystemTime->wDayOfWeek = static_cast<WORD>(std::chrono::weekday{date}.c_encoding());
    lpSystemTime->wHour = static_cast<WORD>(secOfDay / 3600);
    lpSystemTime->wMinute = static_cast<WORD>(secOfDay / 60 % 60);
    lpSystemTime->wSecond = static_cast<WORD>(secOfDay % 60);
    lpSystemTime->wMilliseconds = static_cast<WORD>(ft % kFileTimeTicksPerSecond / 10000);
    return TRUE;
}

std::int64_t _time64(std::int64_t* timer) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (timer != nullptr) *timer = now;
    return now;
}

// The runtime library's range: 1970-01-01 to 3000-12-31 23:59:59 UTC; other
// values give null with errno EINVAL. The result lives in storage of the
// calling thread, valid until its next call.
std::tm* _localtime64(const std::int64_t* timer) {
    constexpr std::int64_t kMaxTime64 = 32535215999LL;
    thread_local std::tm storage;
    if (timer == nullptr || *timer < 0 || *timer > kMaxTime64) {
        errno = EINVAL;
        return nullptr;
    }
    const std::time_t t = static_cast<std::time_t>(*timer);
    return localtime_r(&t, &storage);
}

}  // namespace vorlog::os
