#include "vorlog/platform/posix/trace_file_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vorlog/platform/posix/filetime.h"

namespace vorlog::posix {

int MarkBeingWritten(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

bool ReadBirthTime(int fd, timespec* birth) {
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_INO, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0) return false;
    *birth = timespec{static_cast<time_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
    return true;
}

void PinActiveTimes(int fd, const timespec& birth) {
    const timespec times[2] = {{0, UTIME_OMIT}, birth};
    futimens(fd, times);
}

// 1 us rather than 100 ns: beyond a file time's resolution whatever the
// birth time's nanoseconds.
void MarkCompleted(int fd, const timespec& birth) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec later = birth;
    later.tv_nsec += 1000;
    if (later.tv_nsec >= 1000000000) {
        later.tv_sec += 1;
        later.tv_nsec -= 1000000000;
    }
    if (now.tv_sec > later.tv_sec || (now.tv_sec == later.tv_sec && now.tv_nsec > later.tv_nsec)) later = now;
    const timespec times[2] = {{0, UTIME_OMIT}, later};
    futimens(fd, times);
}

bool IsBeingWritten(int dirfd, const char* name) {
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

FILETIME CompletedTimeFor(const FILETIME& creation) { return MakeFileTime(FileTimeValue(creation) + 10); }

FILETIME ListedWriteTime(int dirfd, const char* name, const struct statx& stx) {
    const FILETIME written = FileTimeFromUnix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    if (!S_ISREG(stx.stx_mode) || (stx.stx_mask & STATX_BTIME) == 0) return written;
    const FILETIME born = FileTimeFromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    if (IsBeingWritten(dirfd, name)) return born;
    // Its writer is gone without completing it.
    if (FileTimeValue(written) == FileTimeValue(born)) return CompletedTimeFor(born);
    return written;
}

}  // namespace vorlog::posix
