#include "vorlog/platform/posix/trace/stage_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/trace/sigbus_guard.h"

namespace vorlog::trace {
namespace {

// Faults the pages in for writing, so that writers never take a fault on
// them (and a failure shows here, not as a signal in a writer).
bool Populate(void* at, std::size_t bytes) {
    if (bytes == 0) return true;
    while (madvise(at, bytes, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) return false;
        // Kernels before 5.14: touch each page.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        auto* p = static_cast<volatile std::uint8_t*>(at);
        for (std::size_t i = 0; i < bytes; i += page) p[i] = p[i];
        return true;
    }
    return true;
}

// Pages whose disk space is reserved, made resident but left clean: a
// writer's first store to each takes a minor fault that only marks it
// dirty (the space is there, so it cannot fail for want of it), and pages
// no writer stores to are never dirtied. Kernels before 5.14: for writing.
bool PopulateClean(void* at, std::size_t bytes) {
    if (bytes == 0) return true;
    while (madvise(at, bytes, MADV_POPULATE_READ) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) return false;
        return Populate(at, bytes);
    }
    return true;
}

// Posix_fallocate, EINTR retried; false where the space is not reserved.
bool Reserve(int fd, std::uint64_t at, std::uint64_t bytes, int* error) {
    int e = 0;
    while ((e = posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(bytes))) == EINTR) {
    }
    *error = e;
    return e == 0;
}

// Fills [at, at + bytes) of the file with zeros through the page cache,
// which is several times cheaper than faulting each page in for writing
// (the file system's write fault, page by page); Populate then only maps
// the pages.
bool ZeroFill(int fd, std::uint64_t at, std::size_t bytes) {
    static const std::uint8_t zeros[64 * 1024] = {};
    constexpr int kVectors = 64;
    iovec v[kVectors];
    for (iovec& x : v) x = {const_cast<std::uint8_t*>(zeros), sizeof zeros};
    while (bytes != 0) {
        int n = 0;
        std::size_t want = 0;
        while (n < kVectors && want < bytes) {
            v[n].iov_len = std::min(sizeof zeros, bytes - want);
            want += v[n].iov_len;
            ++n;
        }
        const ssize_t w = pwritev(fd, v, n, static_cast<off_t>(at));
        for (int i = 0; i < n; ++i) v[i].iov_len = sizeof zeros;
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += static_cast<std::uint64_t>(w);
        bytes -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::string StagePathFor(const std::string& pattern) {
    const std::size_t at = pattern.find("%d");
    std::string base = pattern.substr(0, at == std::string::npos ? pattern.size() : at);
    while (!base.empty() && (base.back() == '-' || base.back() == '_' || base.back() == '.')) base.pop_back();
    return base + kStageSuffix;
}

std::string StageSecondPathFor(const std::string& stagePath, std::uint32_t pid) {
    const std::size_t slash = stagePath.rfind('/');
    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::string name = stagePath.substr(from);
    const std::size_t suffix = std::strlen(kStageSuffix);
    if (name.size() >= suffix && name.compare(name.size() - suffix, suffix, kStageSuffix) == 0) name.resize(name.size() - suffix);
    return stagePath.substr(0, from) + "." + name + "." + std::to_string(pid) + kStageSuffix;
}

namespace {

bool SameFile(int fd, const std::string& path) {
    struct stat a {}, b {};
    return fd >= 0 && fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The second name, made once the file is locked (so that recovery, finding
// it, takes it for a live session's). It leads to this file or is gone: the
// first name may have been replaced between the open and the link.
std::string LinkSecondName(int fd, const std::string& stagePath) {
    const std::string second = StageSecondPathFor(stagePath, static_cast<std::uint32_t>(getpid()));
    if (link(stagePath.c_str(), second.c_str()) != 0) return "";
    if (SameFile(fd, second)) return second;
    unlink(second.c_str());
    return "";
}

}  // namespace

ULONG StageRing::Open(const std::string& stagePath, const StageHeader& header, std::uint32_t slotBytes,
                      std::uint32_t readySlots, std::uint32_t maxSlots, std::uint64_t fileLimit) {
    slotBytes_ = slotBytes;
    maxSlots_ = std::max(maxSlots, 1u);
    fileLimit_ = fileLimit;
    slotsOffset_ = StageSlotsOffset(maxSlots_);
    readySlots = std::clamp(readySlots, 1u, maxSlots_);
    mapBytes_ = static_cast<std::size_t>(slotsOffset_ + static_cast<std::uint64_t>(maxSlots_) * slotBytes_);
    const std::uint64_t firstBytes = slotsOffset_ + static_cast<std::uint64_t>(readySlots) * slotBytes_;
    if (!stagePath.empty() && firstBytes <= fileLimit_ && posix::FitsFileSizeLimit(0, firstBytes)) {
        const int fd = open(stagePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held for the session's life: recovery leaves a live session's file alone.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fcntl(fd, F_OFD_SETLK, &lock) == 0 && ftruncate(fd, static_cast<off_t>(slotsOffset_)) == 0) {
                // Without a second name the ring still works; a kill after
                // harm to the first name then loses its open blocks.
                secondPath_ = LinkSecondName(fd, stagePath);
                StageHeader copy = header;
                std::memcpy(copy.magic, kStageMagic, sizeof copy.magic);
                copy.version = kStageVersion;
                copy.headerBytes = kStageHeaderBytes;
                copy.slotBytes = slotBytes;
                copy.maxSlots = maxSlots_;
                copy.slotsOffset = static_cast<std::uint32_t>(slotsOffset_);
                copy.headerCrc = format::Crc32c(&copy, offsetof(StageHeader, headerCrc));
                void* map = MAP_FAILED;
                if (pwrite(fd, &copy, sizeof copy, 0) == static_cast<ssize_t>(sizeof copy)) {
                    map = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                }
                if (map != MAP_FAILED) {
                    base_ = static_cast<std::uint8_t*>(map);
                    guard_ = GuardRange(map, mapBytes_);
                    // The block states: writers store those of the indices
                    // they take, a few pages of the table at rest.
                    int e = 0;
                    const std::uint64_t statesBytes = slotsOffset_ - kStageHeaderBytes;
                    const bool reserved = Reserve(fd, kStageHeaderBytes, statesBytes, &e);
                    if (guard_ >= 0 && (reserved ? PopulateClean(base_ + kStageHeaderBytes, statesBytes)
                                                 : Populate(base_ + kStageHeaderBytes, statesBytes))) {
                        fd_ = fd;
                        path_ = stagePath;
                        fileBytes_.store(slotsOffset_, std::memory_order_relaxed);
                    } else {
                        if (guard_ >= 0) UnguardRange(guard_);
                        guard_ = -1;
                        munmap(map, mapBytes_);
                        base_ = nullptr;
                    }
                }
            }
            if (fd_ < 0) {
                unlink(stagePath.c_str());  // ours: made exclusively just now
                if (!secondPath_.empty()) unlink(secondPath_.c_str());
                secondPath_.clear();
                close(fd);
            }
        }
    }
    if (fd_ < 0) {
        void* map = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        base_ = static_cast<std::uint8_t*>(map);
        anonymous_ = true;
        if (!Populate(base_ + kStageHeaderBytes, slotsOffset_ - kStageHeaderBytes)) {
            Close(true);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    MutexLock size(sizeMutex_);
    if (MakeReady(readySlots, /*clean=*/true) < readySlots) {
        size.Unlock();
        Close(true);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

std::uint32_t StageRing::MakeReady(std::uint32_t upTo, bool clean) {
    std::uint32_t have = ready_.load(std::memory_order_relaxed);
    upTo = std::min(upTo, maxSlots_);
    if (upTo <= have) return have;
    if (!anonymous_ && Losses() != 0) anonymous_ = true;  // the file's pages were replaced: anonymous from here
    std::uint8_t* from = Block(have);
    const std::size_t bytes = static_cast<std::size_t>(upTo - have) * slotBytes_;
    bool reserved = false, ok = true;
    if (!anonymous_) {
        const std::uint64_t end = slotsOffset_ + static_cast<std::uint64_t>(upTo) * slotBytes_;
        // The limit as it is now: the host may have lowered it since the start.
        if (end > fileLimit_ || !posix::FitsFileSizeLimit(0, end)) return have;
        const off_t at = static_cast<off_t>(slotsOffset_ + static_cast<std::uint64_t>(have) * slotBytes_);
        if (ftruncate(fd_, static_cast<off_t>(end)) != 0) return have;
        // The blocks' disk space first: a full disk is an error here, never a
        // fault in a writer.
        int e = 0;
        reserved = Reserve(fd_, static_cast<std::uint64_t>(at), bytes, &e);
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) {
            (void)!ftruncate(fd_, at);
            return have;
        }
        fileBytes_.store(end, std::memory_order_relaxed);
        // Clean pages only where the space is reserved: elsewhere the first
        // store would allocate it, in the writer.
        if (!clean || !reserved) ok = ZeroFill(fd_, static_cast<std::uint64_t>(at), bytes);
    }
    ok = ok && (clean && reserved ? PopulateClean(from, bytes) : Populate(from, bytes));
    if (!ok) {
        if (!anonymous_) {
            const std::uint64_t back = slotsOffset_ + static_cast<std::uint64_t>(have) * slotBytes_;
            (void)!ftruncate(fd_, static_cast<off_t>(back));
            fileBytes_.store(back, std::memory_order_relaxed);
        }
        return have;
    }
    ready_.store(upTo, std::memory_order_release);
    return upTo;
}

void StageRing::Release(std::uint32_t downTo) {
    const std::uint32_t have = ready_.load(std::memory_order_relaxed);
    if (downTo >= have) return;
    ready_.store(downTo, std::memory_order_release);
    std::uint8_t* from = Block(downTo);
    const std::size_t bytes = static_cast<std::size_t>(have - downTo) * slotBytes_;
    if (!anonymous_ && Losses() == 0) {
        // Cutting the file drops its pages from the page cache and the mapping.
        const std::uint64_t end = slotsOffset_ + static_cast<std::uint64_t>(downTo) * slotBytes_;
        if (ftruncate(fd_, static_cast<off_t>(end)) == 0) fileBytes_.store(end, std::memory_order_relaxed);
    } else {
        (void)madvise(from, bytes, MADV_DONTNEED);
    }
}

std::uint32_t StageRing::Losses() const { return GuardLosses(guard_); }

bool StageRing::NameIsOurs() const {
    struct stat a {}, b {};
    return fd_ >= 0 && fstat(fd_, &a) == 0 && stat(path_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool StageRing::Harmed() const {
    if (fd_ < 0) return false;
    if (Losses() != 0) return true;
    if (anonymous_) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_nlink == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
    if (static_cast<std::uint64_t>(st.st_size) < fileBytes_.load(std::memory_order_relaxed)) return true;
    struct stat named {};
    if (stat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) return true;
    // The second name gone: the next harm to the first would lose the
    // open blocks through a kill.
    return !secondPath_.empty() &&
           (lstat(secondPath_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino);
}

void StageRing::Replace() { GuardReplace(guard_); }

void StageRing::Close(bool removeFile) {
    if (guard_ >= 0) UnguardRange(guard_);
    guard_ = -1;
    if (base_ != nullptr) munmap(base_, mapBytes_);
    base_ = nullptr;
    ready_.store(0, std::memory_order_relaxed);
    fileBytes_.store(0, std::memory_order_relaxed);
    anonymous_ = false;
    if (fd_ >= 0) {
        if (removeFile) unlink(path_.c_str());
        // Whatever became of the first name, the blocks are out of the ring
        // by now: the second name goes, unless another file took it.
        if (!secondPath_.empty() && SameFile(fd_, secondPath_)) unlink(secondPath_.c_str());
        close(fd_);
    }
    fd_ = -1;
    path_.clear();
    secondPath_.clear();
}

void StageRing::ForgetInChild() {
    sizeMutex_.ForgetInChild();
    if (base_ != nullptr) munmap(base_, mapBytes_);
    base_ = nullptr;
    guard_ = -1;
    ready_.store(0, std::memory_order_relaxed);
    fileBytes_.store(0, std::memory_order_relaxed);
    anonymous_ = false;
    // The descriptor shares the parent's open file description: closing it
    // leaves the parent's lock in place.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
    secondPath_.clear();
}

}  // namespace vorlog::trace
