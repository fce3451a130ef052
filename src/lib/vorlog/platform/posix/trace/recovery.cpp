#include "vorlog/platform/posix/trace/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

constexpr std::uint32_t kHead = sizeof(format::BlockHeader2);
using BlockKey = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;  // thread, first sequence, base time

bool ReadAt(int fd, void* to, std::size_t bytes, std::uint64_t at) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (bytes > 0) {
        const ssize_t n = pread(fd, p, bytes, static_cast<off_t>(at));
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool ValidHeader(const format::BlockHeader2& h) {
    return h.magic == format::kBlockMagic2 && h.headerCrc == format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
}

// The blocks a trace file holds already (a kill between a block's write and
// the freeing of its slot leaves it in both places). A block the kill cut
// short is cut off the file: its slot still holds it whole, and it is written
// again from there.
std::set<BlockKey> BlocksIn(const std::string& path) {
    std::set<BlockKey> keys;
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return keys;
    struct stat st {};
    format::FileHeader fh{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAt(fd, &fh, sizeof fh, 0) &&
        std::memcmp(fh.magic, format::kFileMagic, sizeof fh.magic) == 0 && fh.versionMajor == format::kVersionPacked) {
        std::uint64_t off = fh.headerSize;
        format::BlockHeader2 h{};
        while (off + kHead <= static_cast<std::uint64_t>(st.st_size) && ReadAt(fd, &h, sizeof h, off) && ValidHeader(h) &&
               h.capacity >= kHead && off + h.capacity <= static_cast<std::uint64_t>(st.st_size)) {
            keys.emplace(h.threadId, h.firstSeq, h.baseTimeNs);
            off += h.capacity;
        }
        if (off < static_cast<std::uint64_t>(st.st_size) && st.st_uid == geteuid()) {
            (void)!ftruncate(fd, static_cast<off_t>(off));
        }
    }
    close(fd);
    return keys;
}

// Bytes of committed records in an open block.
std::uint32_t CommittedBytes(const std::uint8_t* block, std::uint32_t capacity) {
    std::uint32_t at = kHead;
    while (at + sizeof(format::RecordHead) <= capacity) {
        std::uint32_t head = 0;
        std::memcpy(&head, block + at, sizeof head);
        const std::uint32_t size = head & 0xFFFF;
        const std::uint32_t kind = (head >> 16) & 0xFF;
        if (head == 0 || size < sizeof(format::RecordHead) || kind == 0 || kind > format::kRecordSchema) break;
        const std::uint32_t next = at + format::AlignUp2(size);
        if (next > capacity) break;
        at = next;
    }
    return at - kHead;
}

}  // namespace

bool RecoverStage(const std::string& stagePath, RecoveryResult* result) {
    const int fd = open(stagePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Another user's file, or one others may write, is not ours to trust.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {  // its session runs, or another start adopts it now
        close(fd);
        return false;
    }
    StageHeader sh{};
    const bool valid = ReadAt(fd, &sh, sizeof sh, 0) && std::memcmp(sh.magic, kStageMagic, sizeof sh.magic) == 0 &&
                       sh.version == kStageVersion && sh.headerBytes == kStageHeaderBytes &&
                       sh.headerCrc == format::Crc32c(&sh, offsetof(StageHeader, headerCrc)) && sh.slotBytes >= 1024 &&
                       sh.slotBytes <= (1u << 20) && sh.slotBytes % format::kAlign2 == 0 &&
                       std::memchr(sh.pattern, '\0', sizeof sh.pattern) != nullptr;
    // The trace files go beside the staging file, whatever its header says.
    const std::string named = valid ? sh.pattern : "";
    const std::string base = named.substr(named.rfind('/') == std::string::npos ? 0 : named.rfind('/') + 1);
    const std::size_t conversion = base.find("%d");
    if (!valid || conversion == std::string::npos || base.find("%d", conversion + 2) != std::string::npos ||
        base.find('%', conversion + 2) != std::string::npos || base.find('%') != conversion) {
        close(fd);
        return false;
    }
    const std::size_t slash = stagePath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : stagePath.substr(0, slash);
    const std::string pattern = dir + "/" + base;

    const std::set<BlockKey> written = BlocksIn(pattern.substr(0, pattern.find("%d")) + std::to_string(sh.currentNumber) +
                                                pattern.substr(pattern.find("%d") + 2));
    TraceOutput out;
    format::FileHeader fh = sh.fileHeader;
    const std::uint64_t fileBytes = std::clamp<std::uint64_t>(fh.maxFileSize, kStageHeaderBytes + sh.slotBytes, format::kMaxFileBytes);
    out.Configure(pattern, fh, static_cast<std::uint32_t>(fileBytes));
    std::vector<std::uint8_t> block(sh.slotBytes);
    std::uint32_t recovered = 0;
    bool whole = true;
    for (std::uint64_t off = kStageHeaderBytes; off + sh.slotBytes <= static_cast<std::uint64_t>(st.st_size); off += sh.slotBytes) {
        if (!ReadAt(fd, block.data(), block.size(), off)) break;
        format::BlockHeader2 h{};
        std::memcpy(&h, block.data(), sizeof h);
        if (!ValidHeader(h) || h.capacity < kHead || h.capacity > sh.slotBytes) continue;  // free
        if (written.count({h.threadId, h.firstSeq, h.baseTimeNs}) != 0) continue;
        const std::uint32_t seal[2] = {h.usedBytes, h.payloadCrc};
        const bool sealed = h.sealCrc == format::Crc32c(seal, sizeof seal) && h.usedBytes <= h.capacity - kHead &&
                            h.payloadCrc == format::Crc32c(block.data() + kHead, h.usedBytes);
        const std::uint32_t used = sealed ? h.usedBytes : CommittedBytes(block.data(), h.capacity);
        if (used == 0) continue;
        h.capacity = kHead + used;
        h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
        h.usedBytes = used;
        h.payloadCrc = format::Crc32c(block.data() + kHead, used);
        const std::uint32_t newSeal[2] = {h.usedBytes, h.payloadCrc};
        h.sealCrc = format::Crc32c(newSeal, sizeof newSeal);
        std::memcpy(block.data(), &h, sizeof h);
        std::vector<LostRange> gone;
        if (out.Append(block.data(), h.capacity, LostRange{}, &gone) != 0) {
            whole = false;  // no room: the staging file stays for a later start
            break;
        }
        ++recovered;
    }
    out.Finish();
    const bool adopted = whole;
    if (adopted) unlink(stagePath.c_str());
    close(fd);
    if (adopted && result != nullptr) {
        ++result->stagingFiles;
        result->blocks += recovered;
    }
    return adopted;
}

RecoveryResult RecoverStagesBeside(const std::string& pattern, const std::string& skip) {
    RecoveryResult result;
    const std::size_t slash = pattern.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return result;
    std::vector<std::string> found;
    const std::size_t suffix = std::strlen(kStageSuffix);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kStageSuffix) == 0) {
            const std::string path = dir + "/" + name;
            if (path != skip) found.push_back(path);
        }
    }
    closedir(d);
    for (const std::string& path : found) RecoverStage(path, &result);
    return result;
}

}  // namespace vorlog::trace
