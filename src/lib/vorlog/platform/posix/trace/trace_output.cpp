#include "vorlog/platform/posix/trace/trace_output.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/files/private_dir.h"
#include "vorlog/platform/posix/trace/new_file_signal.h"
#include "vorlog/platform/posix/trace_file_state.h"

namespace vorlog::trace {
namespace {

constexpr std::uint32_t kMaxNameTries = 100000;  // taken names skipped before giving up
constexpr std::uint32_t kHeaderBytes = sizeof(format::FileHeader);
constexpr std::uint32_t kNameCheckEvery = 8;

std::atomic<TraceFileLockFn> g_lock{&posix::MarkBeingWritten};

// EFAULT: the records' pages went away while they were written (the staging
// file was cut); the caller counts the block lost.
ULONG ErrorOf(int e) {
    return e == ENOSPC   ? ERROR_DISK_FULL
           : e == ENOENT ? ERROR_PATH_NOT_FOUND
           : e == EFAULT ? ERROR_WRITE_FAULT
                         : posix::Win32ErrorFromErrno(e);
}

// sizeLimit: the file-size limit, read by the caller for this block.
bool WriteAllV(int fd, const void* head, std::size_t headBytes, const void* body, std::size_t bodyBytes,
               std::uint64_t at, std::uint64_t sizeLimit, int* err) {
    // Never past the file-size limit as it is now: that would raise SIGXFSZ.
    if (at > sizeLimit || headBytes + bodyBytes > sizeLimit - at) {
        *err = EFBIG;
        return false;
    }
    iovec v[2] = {{const_cast<void*>(head), headBytes}, {const_cast<void*>(body), bodyBytes}};
    int first = 0;
    while (first < 2) {
        const ssize_t n = pwritev(fd, v + first, 2 - first, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        if (n == 0) {
            *err = ENOSPC;
            return false;
        }
        at += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (first < 2 && left >= v[first].iov_len) {
            left -= v[first].iov_len;
            ++first;
        }
        if (first < 2) {
            v[first].iov_base = static_cast<std::uint8_t*>(v[first].iov_base) + left;
            v[first].iov_len -= left;
        }
    }
    return true;
}

// Decimal digits of n into out; returns the end.
char* PutNumber(char* out, std::uint32_t n) {
    char digits[10];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (k > 0) *out++ = digits[--k];
    return out;
}

}  // namespace

void SetTraceFileLockForTest(TraceFileLockFn fn) { g_lock.store(fn != nullptr ? fn : &posix::MarkBeingWritten); }

void TraceOutput::Configure(const std::string& pattern, const format::FileHeader& header, std::uint32_t fileBytes,
                            std::atomic<std::uint32_t>* numbers, FileBegunFn begun, void* begunContext) {
    numbers_ = numbers;
    pattern_ = pattern;
    numberAt_ = pattern.find("%d");
    begun_ = begun;
    begunContext_ = begunContext;
    const std::size_t slash = pattern.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    header_ = header;
    fileBytes_ = fileBytes;
    // Room for a file of whole blocks and more, made now: appending a block
    // then allocates nothing in the common case (a writer may be a signal
    // handler's).
    const std::uint32_t block = std::max<std::uint32_t>(header.bufferSize, 1024);
    written_.reserve(std::min<std::size_t>(std::size_t{fileBytes} / block * 4 + 16, 4096));
    nextNumber_ = 1;
    number_ = 0;
}

bool TraceOutput::NameOf(std::uint32_t n, char* out) const {
    if (numberAt_ == std::string::npos || pattern_.size() + 10 >= kMaxPathBytes) return false;
    std::memcpy(out, pattern_.data(), numberAt_);
    char* at = PutNumber(out + numberAt_, n);
    const std::size_t rest = pattern_.size() - numberAt_ - 2;
    std::memcpy(at, pattern_.data() + numberAt_ + 2, rest);
    at[rest] = '\0';
    return true;
}

// The file size, within the process's file-size limit as it is now: a
// write past that would raise SIGXFSZ in the host.
std::uint64_t TraceOutput::Limit() const { return std::min<std::uint64_t>(fileBytes_, posix::FileSizeLimit()); }

std::string TraceOutput::ActivePath() const {
    char copy[kMaxPathBytes];
    while (true) {
        const std::uint32_t before = pathSeq_.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            sched_yield();
            continue;
        }
        std::size_t n = 0;
        while (n + 1 < kMaxPathBytes) {
            const char c = std::atomic_ref<char>(const_cast<char&>(path_[n])).load(std::memory_order_relaxed);
            if (c == '\0') break;
            copy[n++] = c;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (pathSeq_.load(std::memory_order_relaxed) == before) return std::string(copy, n);
    }
}

// Only the thread that writes the files stores the path.
void TraceOutput::SetPath(const char* path) {
    const std::uint32_t seq = pathSeq_.load(std::memory_order_relaxed);
    pathSeq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::size_t n = 0;
    do {
        std::atomic_ref<char>(path_[n]).store(path[n], std::memory_order_relaxed);
    } while (path[n++] != '\0' && n < kMaxPathBytes);
    pathSeq_.store(seq + 2, std::memory_order_release);
}

// Lock and header of a file just made; closes fd on failure.
ULONG TraceOutput::Prepare(int fd) {
    if (g_lock.load()(fd) != 0) {
        const int e = errno;
        close(fd);
        return e == EAGAIN || e == EACCES ? ERROR_SHARING_VIOLATION : posix::Win32ErrorFromErrno(e != 0 ? e : ENOLCK);
    }
    limit_ = Limit();
    if (limit_ < kHeaderBytes + sizeof(format::BlockHeader2)) {
        close(fd);
        return ERROR_FILE_TOO_LARGE;
    }
    lockFd_ = fd;
    haveBirth_ = posix::ReadBirthTime(fd, &birth_);
    return ERROR_SUCCESS;
}

bool TraceOutput::WriteHeader(int fd, std::uint32_t number, int* err) const {
    format::FileHeader h = header_;
    h.fileNumber = number;
    h.maxFileSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit_, 0xFFFFFFFFu));
    h.headerCrc = format::Crc32c(&h, offsetof(format::FileHeader, headerCrc));
    return posix::WriteFullyAt(fd, &h, sizeof h, 0, err);
}

// Links the unnamed file (lockFd_) under the next free name of the pattern,
// headed with that name's number first: a listing never sees it half made.
ULONG TraceOutput::Link() {
    char self[32] = "/proc/self/fd/";
    *PutNumber(self + std::strlen(self), static_cast<std::uint32_t>(lockFd_)) = '\0';
    char path[kMaxPathBytes];
    for (std::uint32_t tries = 0; tries < kMaxNameTries; ++tries) {
        nextNumber_ = numbers_->fetch_add(1, std::memory_order_relaxed);
        if (!NameOf(nextNumber_, path)) return ERROR_FILENAME_EXCED_RANGE;
        int e = 0;
        if (!WriteHeader(lockFd_, nextNumber_, &e)) return ErrorOf(e);
        if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
            number_ = nextNumber_;
            SetPath(path);
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST) {
            const int e = errno;
            // Unused: the next file may have it, unless another lane took a number since.
            std::uint32_t expected = nextNumber_ + 1;
            numbers_->compare_exchange_strong(expected, nextNumber_, std::memory_order_relaxed);
            return ErrorOf(e);
        }
    }
    return ERROR_FILE_EXISTS;
}

// Where the file system has no unnamed files: made under its name, never
// one that exists.
ULONG TraceOutput::CreateNamed() {
    char path[kMaxPathBytes];
    for (std::uint32_t tries = 0; tries < kMaxNameTries; ++tries) {
        nextNumber_ = numbers_->fetch_add(1, std::memory_order_relaxed);
        if (!NameOf(nextNumber_, path)) return ERROR_FILENAME_EXCED_RANGE;
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return ErrorOf(errno);
        }
        ULONG err = Prepare(fd);
        int e = 0;
        if (err == ERROR_SUCCESS && !WriteHeader(lockFd_, nextNumber_, &e)) {
            err = ErrorOf(e);
            close(lockFd_);
            lockFd_ = -1;
        }
        if (err != ERROR_SUCCESS) {
            unlink(path);  // ours: made exclusively just now
            return err;
        }
        number_ = nextNumber_;
        SetPath(path);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_EXISTS;
}

ULONG TraceOutput::Open(bool recreate) {
    int fd = open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && recreate) {
        // The directory was removed under the session: make it again.
        const ULONG made = RecreateTraceDirectory(dir_);
        if (made != ERROR_SUCCESS) return made;
        fd = open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    ULONG err = ERROR_SUCCESS;
    if (fd >= 0) {
        err = Prepare(fd);
        if (err != ERROR_SUCCESS) return err;
        err = Link();
        if (err != ERROR_SUCCESS) {
            close(lockFd_);
            lockFd_ = -1;
            if (err != ERROR_DISK_FULL && err != ERROR_FILE_EXISTS && err != ERROR_FILENAME_EXCED_RANGE) {
                err = CreateNamed();  // no /proc, say
            }
            if (err != ERROR_SUCCESS) return err;
        }
    } else {
        const int e = errno;
        if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return ErrorOf(e);
        err = CreateNamed();
        if (err != ERROR_SUCCESS) return err;
    }
    // The descriptor of a file made unnamed keeps naming it "#<inode>
    // (deleted)" in /proc/self/fd, where a host looks for its trace file:
    // write through one opened by the name; the lock stays with the first.
    // The name was made by this thread: name_ takes it from path_.
    std::size_t n = 0;
    while (n + 1 < kMaxPathBytes && path_[n] != '\0') {
        name_[n] = path_[n];
        ++n;
    }
    name_[n] = '\0';
    fd_ = -1;
    const int named = open(name_, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat a {}, b {};
    if (named >= 0 && fstat(named, &a) == 0 && fstat(lockFd_, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        fd_ = named;
    } else {
        if (named >= 0) close(named);
        fd_ = dup(lockFd_);
        fstat(lockFd_, &a);
    }
    dev_ = a.st_dev;
    ino_ = a.st_ino;
    end_ = kHeaderBytes;
    written_.clear();
    if (haveBirth_) posix::PinActiveTimes(fd_, birth_);
    if (begun_ != nullptr) {
        begun_(begunContext_);
    } else {
        SignalTraceFileBegun();
    }
    return ERROR_SUCCESS;
}

// A cut must be seen before the next block extends the file again, so the
// size is checked before every block; a rename or a replacement can be seen
// later (every block of the file counts then), so the name is looked up only
// every kNameCheckEvery blocks and at the end.
bool TraceOutput::CheckIntact(Gone* gone, bool byName) {
    struct stat st {}, named {};
    std::uint64_t kept = end_;
    bool moved = false;
    if (fstat(fd_, &st) == 0) {
        if (st.st_nlink == 0) kept = 0;  // deleted: nothing of it stays in the directory
        else if (static_cast<std::uint64_t>(st.st_size) < end_) kept = static_cast<std::uint64_t>(st.st_size);
    }
    if (kept == end_ && byName && (stat(name_, &named) != 0 || named.st_dev != dev_ || named.st_ino != ino_)) {
        moved = true;  // renamed away or replaced: what it holds is no longer ours to count
    }
    if (kept == end_ && !moved) return true;
    if (!moved && kept > 0) {
        // Cut inside a block: the file ends at the last whole block, so that
        // no reader takes the torn one's records as well as its count.
        std::uint64_t whole = kHeaderBytes;
        for (const Written& w : written_) {
            if (w.end <= kept) whole = std::max(whole, w.end);
        }
        if (whole < kept && ftruncate(fd_, static_cast<off_t>(whole)) == 0) kept = whole;
    }
    for (const Written& w : written_) {
        if (w.end <= kept || gone == nullptr) continue;
        if (w.events.count != 0) gone->events.push_back(w.events);
        if (w.one.count != 0) gone->records.push_back(w.one);
        gone->records.insert(gone->records.end(), w.many.begin(), w.many.end());
    }
    return false;
}

ULONG TraceOutput::Append(const format::BlockHeader2& header, const std::uint8_t* records, const LostRange& events,
                          const LostRange* carried, std::size_t carriedCount, AppendTargetFn target, void* context,
                          Gone* gone) {
    const std::uint32_t bytes = header.capacity;
    // A file-size limit lowered during the session: the file ends where the
    // limit is now, and a block that no file could hold now is not written.
    // Read once for the block: a system call, and this runs for every block.
    const std::uint64_t sizeLimit = posix::FileSizeLimit();
    const std::uint64_t now = std::min<std::uint64_t>(fileBytes_, sizeLimit);
    if (now < kHeaderBytes + bytes) return ERROR_FILE_TOO_LARGE;
    limit_ = std::min(limit_, now);
    // Cut, removed or replaced since the last block: what it held is gone,
    // and this block goes to a new file.
    if (fd_ >= 0 && !CheckIntact(gone, /*byName=*/++appends_ % kNameCheckEvery == 0)) Drop(true);
    if (fd_ >= 0 && end_ + bytes > limit_) Drop(true);
    if (fd_ < 0) {
        const ULONG err = Open();
        if (err != ERROR_SUCCESS) return err;
        if (end_ + bytes > limit_) return ERROR_FILE_TOO_LARGE;
    }
    if (target != nullptr) target(context, number_, end_);
    int e = 0;
    if (!WriteAllV(fd_, &header, sizeof header, records, bytes - sizeof header, end_, sizeLimit, &e)) {
        // Part of the block may be there: cut it off, so that the next block
        // follows the last whole one. Where even that fails, the next block
        // goes after it.
        struct stat st {};
        if (ftruncate(fd_, static_cast<off_t>(end_)) != 0 && fstat(fd_, &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > end_) {
            end_ = static_cast<std::uint64_t>(st.st_size);
        }
        return ErrorOf(e);
    }
    Written w{end_, end_ + bytes, events, {}, {}};
    if (carriedCount == 1) {
        w.one = carried[0];
    } else if (carriedCount > 1) {
        w.many.assign(carried, carried + carriedCount);
    }
    written_.push_back(std::move(w));
    end_ += bytes;
    return ERROR_SUCCESS;
}

void TraceOutput::Unappend() {
    if (fd_ < 0 || written_.empty() || written_.back().end != end_) return;
    const std::uint64_t start = written_.back().start;
    if (ftruncate(fd_, static_cast<off_t>(start)) == 0) {
        end_ = start;
        written_.pop_back();
    }
}

ULONG TraceOutput::Flush(Gone* gone) {
    if (fd_ < 0) return ERROR_SUCCESS;
    if (!CheckIntact(gone, /*byName=*/true)) {
        // What it held is counted; the next block starts a new file.
        Drop(true);
        return ERROR_SUCCESS;
    }
    ULONG err = ERROR_SUCCESS;
    if (sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) err = posix::Win32ErrorFromErrno(errno);
    if (haveBirth_) posix::PinActiveTimes(fd_, birth_);
    return err;
}

// Completed (trace_file_state.h), then the lock goes with the descriptors.
void TraceOutput::Drop(bool complete) {
    if (fd_ >= 0 && complete && haveBirth_) posix::MarkCompleted(fd_, birth_);
    if (fd_ >= 0) close(fd_);
    if (lockFd_ >= 0) close(lockFd_);
    fd_ = -1;
    lockFd_ = -1;
    written_.clear();
    // The name stays the active file's until the next one has its own, so
    // that a host asking between the two is not told there is none.
}

void TraceOutput::Finish(Gone* gone) {
    if (fd_ >= 0) CheckIntact(gone, /*byName=*/true);
    Drop(true);
    SetPath("");
}

void TraceOutput::ForgetInChild() {
    // The descriptors share the parent's open file descriptions: closing them
    // leaves its lock and its file as they are.
    if (fd_ >= 0) close(fd_);
    if (lockFd_ >= 0) close(lockFd_);
    fd_ = -1;
    lockFd_ = -1;
    written_.clear();
    // The only thread: a copy of the parent's half-made path is made whole here.
    pathSeq_.store(0, std::memory_order_relaxed);
    SetPath("");
}

ULONG RecreateTraceDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return ERROR_PATH_NOT_FOUND;
    // The deepest level that still exists, then each missing one below it.
    std::vector<std::string> missing;
    std::string at = dir;
    struct stat st {};
    while (at.size() > 1 && lstat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return posix::Win32ErrorFromErrno(errno);
        missing.push_back(at);
        const std::size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    const std::string root = posix::PrivateTempDirPath();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == root) {
            const DWORD err = posix::EnsurePrivateDir(root);
            if (err != ERROR_SUCCESS) return err;
            continue;
        }
        if (!os::CreateDirectoryA(it->c_str(), nullptr) && os::GetLastError() != ERROR_ALREADY_EXISTS) {
            return os::GetLastError();
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace vorlog::trace
