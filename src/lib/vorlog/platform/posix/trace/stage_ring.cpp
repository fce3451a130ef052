#include "vorlog/platform/posix/trace/stage_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// Faults the pages in for writing once, so that writers never take a fault
// on them later (and a full disk shows here, not as a signal in a writer).
bool Populate(void* at, std::size_t bytes) {
    while (madvise(at, bytes, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) return false;
        // Kernels before 5.14: touch each page.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        auto* p = static_cast<volatile std::uint8_t*>(at);
        for (std::size_t i = 0; i < bytes; i += page) p[i] = 0;
        return true;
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

ULONG StageRing::Open(const std::string& stagePath, const StageHeader& header, std::uint32_t slotBytes,
                      std::uint32_t firstSlots, std::uint32_t maxSlots, std::uint64_t fileLimit) {
    slotBytes_ = slotBytes;
    maxSlots_ = std::max(maxSlots, 1u);
    fileLimit_ = fileLimit;
    firstSlots = std::clamp(firstSlots, 1u, maxSlots_);
    const std::uint64_t fileBytes = kStageHeaderBytes + static_cast<std::uint64_t>(firstSlots) * slotBytes;
    if (!stagePath.empty() && fileBytes <= fileLimit_ && posix::FitsFileSizeLimit(0, fileBytes)) {
        const int fd = open(stagePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held for the session's life: recovery leaves a live session's file alone.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fcntl(fd, F_OFD_SETLK, &lock) == 0 && ftruncate(fd, kStageHeaderBytes) == 0) {
                StageHeader copy = header;
                std::memcpy(copy.magic, kStageMagic, sizeof copy.magic);
                copy.version = kStageVersion;
                copy.headerBytes = kStageHeaderBytes;
                copy.slotBytes = slotBytes;
                copy.headerCrc = format::Crc32c(&copy, offsetof(StageHeader, headerCrc));
                if (pwrite(fd, &copy, sizeof copy, 0) == static_cast<ssize_t>(sizeof copy)) {
                    fd_ = fd;
                    path_ = stagePath;
                }
            }
            if (fd_ < 0) {
                unlink(stagePath.c_str());  // ours: made exclusively just now
                close(fd);
            }
        }
    }
    if (!MapSegment(firstSlots)) {
        Close(true);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

bool StageRing::MapSegment(std::uint32_t count) {
    const int n = segmentCount_.load(std::memory_order_relaxed);
    if (n >= kMaxSegments || count == 0) return false;
    const std::uint32_t first = slots_.load(std::memory_order_relaxed);
    const std::size_t bytes = static_cast<std::size_t>(count) * slotBytes_;
    void* map = MAP_FAILED;
    if (fd_ >= 0) {
        const std::uint64_t end = kStageHeaderBytes + (static_cast<std::uint64_t>(first) + count) * slotBytes_;
        // The limit as it is now: the host may have lowered it since the start.
        if (end <= fileLimit_ && posix::FitsFileSizeLimit(0, end) && ftruncate(fd_, static_cast<off_t>(end)) == 0) {
            map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                       static_cast<off_t>(kStageHeaderBytes + static_cast<std::uint64_t>(first) * slotBytes_));
        }
    }
    int guard = -1;
    if (map != MAP_FAILED) {
        guard = GuardRange(map, bytes);
        if (guard < 0 || !Populate(map, bytes)) {
            if (guard >= 0) UnguardRange(guard);
            munmap(map, bytes);
            map = MAP_FAILED;
            guard = -1;
        }
    }
    // A segment the file cannot hold (full disk, file-size limit) is anonymous.
    if (map == MAP_FAILED) {
        map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return false;
        if (!Populate(map, bytes)) {
            munmap(map, bytes);
            return false;
        }
    }
    segments_[n] = {static_cast<std::uint8_t*>(map), first, count, guard};
    segmentCount_.store(n + 1, std::memory_order_release);
    slots_.store(first + count, std::memory_order_release);
    return true;
}

bool StageRing::Grow(std::uint32_t* first, std::uint32_t* count) {
    const std::uint32_t have = slots_.load(std::memory_order_relaxed);
    if (have >= maxSlots_) return false;
    // Doubling keeps the number of segments small whatever the load.
    const std::uint32_t add = std::min(std::max(have, 1u), maxSlots_ - have);
    if (!MapSegment(add)) return false;
    *first = have;
    *count = add;
    return true;
}

std::uint8_t* StageRing::Slot(std::uint32_t index) const {
    const int n = segmentCount_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Segment& s = segments_[i];
        if (index >= s.firstSlot && index < s.firstSlot + s.slotCount) {
            return s.base + static_cast<std::size_t>(index - s.firstSlot) * slotBytes_;
        }
    }
    return nullptr;
}

int StageRing::SegmentOf(std::uint32_t index) const {
    const int n = segmentCount_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (index >= segments_[i].firstSlot && index < segments_[i].firstSlot + segments_[i].slotCount) return i;
    }
    return -1;
}

std::uint32_t StageRing::Losses(int segment) const {
    if (segment < 0) return 0;
    return GuardLosses(segments_[segment].guard);
}

void StageRing::Replace(int segment) {
    if (segment >= 0) GuardReplace(segments_[segment].guard);
}

void StageRing::SetCurrentNumber(std::uint32_t n) {
    if (fd_ < 0) return;
    // pwrite, not the mapping: the page may be gone if the file was cut.
    StageHeader h;
    if (pread(fd_, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return;
    h.currentNumber = n;
    h.headerCrc = format::Crc32c(&h, offsetof(StageHeader, headerCrc));
    if (!posix::FitsFileSizeLimit(0, sizeof h)) return;  // recovery then skips fewer blocks; none is lost
    (void)!pwrite(fd_, &h, sizeof h, 0);
}

void StageRing::Close(bool removeFile) {
    const int n = segmentCount_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        UnguardRange(segments_[i].guard);
        munmap(segments_[i].base, static_cast<std::size_t>(segments_[i].slotCount) * slotBytes_);
        segments_[i] = {};
    }
    segmentCount_.store(0, std::memory_order_relaxed);
    slots_.store(0, std::memory_order_relaxed);
    if (fd_ >= 0) {
        if (removeFile) unlink(path_.c_str());
        close(fd_);
    }
    fd_ = -1;
    path_.clear();
}

void StageRing::ForgetInChild() {
    growMutex_.ForgetInChild();
    const int n = segmentCount_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        munmap(segments_[i].base, static_cast<std::size_t>(segments_[i].slotCount) * slotBytes_);
        segments_[i] = {};
    }
    segmentCount_.store(0, std::memory_order_relaxed);
    slots_.store(0, std::memory_order_relaxed);
    // The descriptor shares the parent's open file description: closing it
    // leaves the parent's lock in place.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace vorlog::trace
