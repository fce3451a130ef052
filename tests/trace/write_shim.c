/* A test-only preload library: makes a moment of a process's file writes
 * exact, so that a kill or a failure lands at the same place every run.
 *
 * It counts the write calls (pwrite, pwritev, write and their variants) on
 * regular files below WRITE_SHIM_DIR and, at the WRITE_SHIM_AT-th one, does
 * WRITE_SHIM_DO:
 *   kill-before  SIGKILL before the call writes anything
 *   kill-after   the call writes, then SIGKILL before it returns
 *   enospc       this call and every later one fails with ENOSPC
 *   hold         waits until the file WRITE_SHIM_RELEASE exists (120 s at
 *                most, past the tests' deadline for a child even under a
 *                sanitizer, so that a slow test still finds the write held;
 *                "hold timed out" goes to the note then), then writes
 * WRITE_SHIM_ONLY, when set, counts only the calls on files whose path holds
 * it (one process's writes to one name pattern, whatever its other threads
 * write meanwhile).
 * WRITE_SHIM_NOTE names a file that gets one line "CALL PATH OFFSET BYTES"
 * for the call acted on, written before the act.
 *
 * WRITE_SHIM_HOLD_LOCK names a file: a write lock (F_OFD_SETLK) asked on it
 * waits until another process has removed the file (10 s at most), after
 * writing "held PATH" to the note: the second of two starts in a directory
 * takes the lock only once the first is done with the file.
 *
 * Nothing else changes: every other call goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kNone, kKillBefore, kKillAfter, kNoSpace, kHold };

static const char* g_dir;
static size_t g_dirLen;
static long g_at;
static int g_do = kNone;
static const char* g_note;
static const char* g_release;
static const char* g_holdLock;
static const char* g_only;
static long g_calls;

__attribute__((constructor)) static void Configure(void) {
    g_dir = getenv("WRITE_SHIM_DIR");
    g_dirLen = g_dir != NULL ? strlen(g_dir) : 0;
    const char* at = getenv("WRITE_SHIM_AT");
    g_at = at != NULL ? atol(at) : 0;
    const char* what = getenv("WRITE_SHIM_DO");
    if (what != NULL) {
        if (strcmp(what, "kill-before") == 0) g_do = kKillBefore;
        if (strcmp(what, "kill-after") == 0) g_do = kKillAfter;
        if (strcmp(what, "enospc") == 0) g_do = kNoSpace;
        if (strcmp(what, "hold") == 0) g_do = kHold;
    }
    g_note = getenv("WRITE_SHIM_NOTE");
    g_release = getenv("WRITE_SHIM_RELEASE");
    g_holdLock = getenv("WRITE_SHIM_HOLD_LOCK");
    g_only = getenv("WRITE_SHIM_ONLY");
}

/* The path of a descriptor's file, "" when it is none of ours to count. */
static void PathOf(int fd, char* path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = '\0';
}

static int Counted(int fd, char* path, size_t size) {
    path[0] = '\0';
    if (g_dir == NULL || g_at <= 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    PathOf(fd, path, size);
    if (g_only != NULL && strstr(path, g_only) == NULL) return 0;
    return strncmp(path, g_dir, g_dirLen) == 0 && path[g_dirLen] == '/';
}

static void Note(const char* what, const char* path, long long offset, size_t bytes) {
    if (g_note == NULL) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s %lld %zu\n", what, path, offset, bytes);
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, g_note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (n > 0) (void)!syscall(SYS_write, fd, line, (size_t)n);
    syscall(SYS_close, fd);
}

static void Pause(void) {
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
}

/* Before a counted call: 0 to go on, -1 to fail it (errno set). *killAfter
 * asks the caller to kill the process once the call has written. */
static int Before(int fd, long long offset, size_t bytes, int* killAfter) {
    char path[4096];
    *killAfter = 0;
    if (!Counted(fd, path, sizeof path)) return 0;
    const long call = __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
    if (call < g_at) return 0;
    if (g_do == kNoSpace) {
        if (call == g_at) Note("enospc", path, offset, bytes);
        errno = ENOSPC;
        return -1;
    }
    if (call != g_at) return 0;
    switch (g_do) {
        case kKillBefore:
            Note("kill-before", path, offset, bytes);
            syscall(SYS_kill, getpid(), SIGKILL);
            break;
        case kKillAfter:
            Note("kill-after", path, offset, bytes);
            *killAfter = 1;
            break;
        case kHold: {
            Note("hold", path, offset, bytes);
            struct stat st;
            int i = 0;
            while (i < 120000 && g_release != NULL && stat(g_release, &st) != 0) {
                Pause();
                ++i;
            }
            if (i == 120000) Note("hold timed out", path, offset, bytes);
            break;
        }
        default: break;
    }
    return 0;
}

static void After(int killAfter) {
    if (killAfter) syscall(SYS_kill, getpid(), SIGKILL);
}

static long long Offset(int fd) { return (long long)lseek(fd, 0, SEEK_CUR); }

static size_t Total(const struct iovec* iov, int n) {
    size_t t = 0;
    for (int i = 0; i < n; ++i) t += iov[i].iov_len;
    return t;
}

#define REAL(name, ret, ...)      \
    static ret (*real)(__VA_ARGS__); \
    if (real == NULL) real = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name)

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    REAL("pwrite", ssize_t, int, const void*, size_t, off_t);
    int k;
    if (Before(fd, offset, n, &k) != 0) return -1;
    const ssize_t r = real(fd, buf, n, offset);
    After(k);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    REAL("pwrite64", ssize_t, int, const void*, size_t, off_t);
    int k;
    if (Before(fd, offset, n, &k) != 0) return -1;
    const ssize_t r = real(fd, buf, n, offset);
    After(k);
    return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    REAL("pwritev", ssize_t, int, const struct iovec*, int, off_t);
    int k;
    if (Before(fd, offset, Total(iov, count), &k) != 0) return -1;
    const ssize_t r = real(fd, iov, count, offset);
    After(k);
    return r;
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
    REAL("pwritev64", ssize_t, int, const struct iovec*, int, off_t);
    int k;
    if (Before(fd, offset, Total(iov, count), &k) != 0) return -1;
    const ssize_t r = real(fd, iov, count, offset);
    After(k);
    return r;
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    REAL("pwritev2", ssize_t, int, const struct iovec*, int, off_t, int);
    int k;
    if (Before(fd, offset < 0 ? Offset(fd) : offset, Total(iov, count), &k) != 0) return -1;
    const ssize_t r = real(fd, iov, count, offset, flags);
    After(k);
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL("write", ssize_t, int, const void*, size_t);
    int k = 0;
    if (g_dir != NULL && Before(fd, Offset(fd), n, &k) != 0) return -1;
    const ssize_t r = real(fd, buf, n);
    After(k);
    return r;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    REAL("writev", ssize_t, int, const struct iovec*, int);
    int k = 0;
    if (g_dir != NULL && Before(fd, Offset(fd), Total(iov, count), &k) != 0) return -1;
    const ssize_t r = real(fd, iov, count);
    After(k);
    return r;
}

/* The hold of a write lock on WRITE_SHIM_HOLD_LOCK, see the top. */
static void HoldLock(int fd, int cmd, void* arg) {
    if (g_holdLock == NULL || cmd != F_OFD_SETLK || arg == NULL) return;
    const struct flock* l = (const struct flock*)arg;
    if (l->l_type != F_WRLCK) return;
    char path[4096];
    PathOf(fd, path, sizeof path);
    if (strcmp(path, g_holdLock) != 0) return;
    Note("held", path, 0, 0);
    struct stat st;
    for (int i = 0; i < 10000 && fstat(fd, &st) == 0 && st.st_nlink != 0; ++i) Pause();
}

int fcntl(int fd, int cmd, ...) {
    REAL("fcntl", int, int, int, ...);
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    HoldLock(fd, cmd, arg);
    return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    REAL("fcntl64", int, int, int, ...);
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    HoldLock(fd, cmd, arg);
    return real(fd, cmd, arg);
}
