#include "vorlog/platform/posix/trace/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

constexpr std::uint32_t kHead = sizeof(format::BlockHeader2);
constexpr std::uint32_t kLostBytes = sizeof(format::RecordHead) + sizeof(format::LostBody);

bool ReadAt(int fd, void* to, std::size_t bytes, std::uint64_t at) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (bytes > 0) {
        const ssize_t n = pread(fd, p, bytes, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool WriteAt(int fd, const void* from, std::size_t bytes, std::uint64_t at) {
    int err = 0;
    return posix::WriteFullyAt(fd, from, bytes, at, &err);
}

void Say(const std::string& what) {
    const std::string line = "LINE " + std::to_string(__LINE__) + "|@PrivateTrace|" + what;
    os::OutputDebugStringA(line.c_str());
}

// How long after its last change an empty staging file may still be one
// that another start has just made and not yet locked.
constexpr std::int64_t kBeingMadeNs = 10'000'000'000;

bool JustChanged(const struct stat& st) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t age = (now.tv_sec - st.st_ctim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_ctim.tv_nsec);
    return age < kBeingMadeNs;
}

// Bytes of committed records in a block, and the events among them: up to
// the first zero head (the writer zeroes the next head before each commit)
// or the first record that does not check.
std::uint32_t CommittedBytes(const std::uint8_t* block, std::uint32_t limit, std::uint32_t* events) {
    std::uint32_t at = kHead;
    *events = 0;
    while (at + sizeof(format::RecordHead) <= limit) {
        std::uint32_t head = 0;
        std::memcpy(&head, block + at, sizeof head);
        const std::uint32_t size = head & 0xFFFF;
        const std::uint32_t kind = (head >> 16) & 0xFF;
        if (head == 0 || size < sizeof(format::RecordHead) || kind == 0 || kind > format::kRecordSchema) break;
        const std::uint32_t next = at + format::AlignUp2(size);
        if (next > limit) break;
        if (kind == format::kRecordEvent || kind == format::kRecordTypedEvent) ++*events;
        at = next;
    }
    return at - kHead;
}

struct StageFile {
    int fd = -1;
    std::uint64_t slotsOffset = 0;
};

struct WritingMark {
    StageFile* stage;
    std::uint32_t index;
    BlockState state;
};

void StoreState(StageFile* s, std::uint32_t index, const BlockState& st) {
    (void)WriteAt(s->fd, &st, sizeof st, kStageHeaderBytes + static_cast<std::uint64_t>(index) * sizeof st);
}

// The new file and offset are in the staging file before the block goes there.
void MarkWriting(void* context, std::uint32_t fileNumber, std::uint64_t offset) {
    auto* m = static_cast<WritingMark*>(context);
    m->state.state = kBlockWriting;
    m->state.fileNumber = fileNumber;
    m->state.offset = static_cast<std::uint32_t>(offset);
    StoreState(m->stage, m->index, m->state);
}

std::string NameOf(const std::string& pattern, std::uint32_t n) {
    const std::size_t at = pattern.find("%d");
    return pattern.substr(0, at) + std::to_string(n) + pattern.substr(at + 2);
}

// Whether fh heads trace file n of the dead host's session: a file of
// another session may have taken the name since (the first was removed).
bool OfSession(const format::FileHeader& fh, std::uint32_t n, const format::FileHeader& session) {
    return std::memcmp(fh.magic, format::kFileMagic, sizeof fh.magic) == 0 && fh.fileNumber == n &&
           fh.processId == session.processId && fh.sessionStartRealtimeNs == session.sessionStartRealtimeNs;
}

// A block written (or being written) at offset of trace file n when the host
// died: written again there, the same bytes. False when that file is gone
// or was cut below the offset: then it goes to a new file.
bool RewriteInPlace(const std::string& pattern, const format::FileHeader& session, std::uint32_t n, std::uint64_t offset,
                    const format::BlockHeader2& h, const std::uint8_t* records) {
    const int fd = open(NameOf(pattern, n).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    format::FileHeader fh{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              static_cast<std::uint64_t>(st.st_size) >= offset && offset >= sizeof fh && ReadAt(fd, &fh, sizeof fh, 0) &&
              OfSession(fh, n, session) &&
              offset + h.capacity <= std::max<std::uint64_t>(fh.maxFileSize, static_cast<std::uint64_t>(st.st_size));
    ok = ok && posix::FitsFileSizeLimit(offset, h.capacity);
    if (ok) {
        iovec v[2] = {{const_cast<format::BlockHeader2*>(&h), sizeof h}, {const_cast<std::uint8_t*>(records), h.capacity - kHead}};
        ok = pwritev(fd, v, 2, static_cast<off_t>(offset)) == static_cast<ssize_t>(h.capacity);
    }
    close(fd);
    return ok;
}

// Where a block in "writing" stands in its trace file: whole (written before
// the kill: the block of thread tid from firstSeq, or the lost-events block
// an adopter wrote for it, from recordSeq), not there (the file gone or
// ending before it, or, with cutTorn, cut back here to where a torn write of
// it began), or in part.
enum class Copy { kWhole, kNone, kPart };

Copy CopyInFile(const std::string& pattern, const format::FileHeader& session, std::uint32_t n, std::uint64_t offset,
                std::uint32_t tid, std::uint64_t firstSeq, std::uint64_t recordSeq, std::uint32_t slotBytes, bool cutTorn) {
    const int fd = open(NameOf(pattern, n).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Copy::kNone : Copy::kPart;
    struct stat st {};
    format::FileHeader fh{};
    Copy copy = Copy::kPart;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        format::BlockHeader2 h{};
        if (static_cast<std::uint64_t>(st.st_size) <= offset || offset < sizeof fh || !ReadAt(fd, &fh, sizeof fh, 0) ||
            !OfSession(fh, n, session)) {
            copy = Copy::kNone;  // nothing of it in this file
        } else {
            bool whole = ReadAt(fd, &h, sizeof h, offset) && format::HeaderValid(h) && h.threadId == tid &&
                         (h.firstSeq == firstSeq || h.firstSeq == recordSeq) && h.capacity >= kHead &&
                         h.capacity <= slotBytes && h.usedBytes <= h.capacity - kHead &&
                         format::SealOf(h) == format::SealState::kSealed;
            if (whole) {
                std::vector<std::uint8_t> records(h.usedBytes);
                whole = ReadAt(fd, records.data(), records.size(), offset + kHead) && format::PayloadMatches(h, records.data());
            }
            // Torn: the write was the last of its lane's file, so nothing
            // follows it there.
            if (whole) {
                copy = Copy::kWhole;
            } else if (cutTorn && ftruncate(fd, static_cast<off_t>(offset)) == 0) {
                copy = Copy::kNone;
            }
        }
    }
    close(fd);
    return copy;
}

// The events a block dropped whole takes with it: the refused ones before
// it, whose record it carries, and its own, from the sequence numbers of
// both (they run on without a gap); ownEvents: the block's own, if known.
LostRange DroppedWith(const BlockState& s, std::uint32_t ownEvents) {
    const std::uint32_t carried = s.carried <= s.firstSeq ? s.carried : 0;
    return {s.threadId, s.firstSeq - carried, carried + ownEvents};
}

// What is known of blocks whose bytes a cut took: each block's thread and
// first sequence; its events where its state counted them.
struct CutReport {
    std::uint32_t counted = 0, uncounted = 0;
    std::uint64_t events = 0;
    std::string open;  // the blocks whose events are not known, as "thread T from sequence S"
    std::uint32_t listed = 0;

    // known: the block's own events are in r.
    void Add(const BlockState& s, const LostRange& r, bool known) {
        events += r.count;
        if (known) {
            ++counted;
            return;
        }
        ++uncounted;
        if (listed++ < 8) {
            open += (open.empty() ? "" : ", ") + std::string("thread ") + std::to_string(s.threadId) + " from sequence " +
                    std::to_string(s.firstSeq);
        }
    }
    std::string Describe(bool statesCut) const {
        std::string d;
        if (counted + uncounted != 0) {
            d = "; it had been cut short: " + std::to_string(counted + uncounted) + " blocks lost their bytes";
            if (events != 0) d += ", " + std::to_string(events) + " of their events counted lost";
            if (uncounted != 0) {
                d += ", the events of " + std::to_string(uncounted) + " lost uncounted (" + open +
                     (listed > 8 ? ", ..." : "") + ")";
            }
        }
        if (statesCut) d += "; the states of blocks past its cut are gone, and what those blocks held is lost uncounted";
        return d;
    }
};

bool EndsWithStageSuffix(const std::string& name) {
    const std::size_t suffix = std::strlen(kStageSuffix);
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kStageSuffix) == 0;
}

std::string DirOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Removes every name in dir of the staging file `of` (its first and its
// second), so that nothing of a file adopted or dropped stays to be taken up
// again. Called with the file's lock held.
void UnlinkEveryName(const std::string& dir, const struct stat& of) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!EndsWithStageSuffix(name)) continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && st.st_dev == of.st_dev && st.st_ino == of.st_ino) names.push_back(path);
    }
    closedir(d);
    for (const std::string& n : names) unlink(n.c_str());
}

}  // namespace

bool RecoverStage(const std::string& stagePath, RecoveryResult* result, const std::atomic<bool>* cancel) {
    const int fd = open(stagePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Another user's file, or one others may write, is not ours to trust.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        Say("staging file " + stagePath + " left alone: not a file of this user that only this user may write");
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // Its session runs, or another start adopts it now: not ours.
        close(fd);
        return false;
    }
    // Adopted by another start between our open and our lock: gone already.
    struct stat named {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0 || stat(stagePath.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        close(fd);
        return false;
    }
    StageHeader sh{};
    const bool read = ReadAt(fd, &sh, sizeof sh, 0) && std::memcmp(sh.magic, kStageMagic, sizeof sh.magic) == 0;
    if (read && sh.version != kStageVersion) {
        close(fd);
        Say("staging file " + stagePath + " left alone: written by another version of the library");
        return false;
    }
    const bool valid = read && sh.headerBytes == kStageHeaderBytes &&
                       sh.headerCrc == format::Crc32c(&sh, offsetof(StageHeader, headerCrc)) && sh.slotBytes >= 1024 &&
                       sh.slotBytes <= (1u << 20) && sh.slotBytes % format::kAlign2 == 0 && sh.maxSlots > 0 &&
                       sh.slotsOffset == StageSlotsOffset(sh.maxSlots) &&
                       static_cast<std::uint64_t>(sh.maxSlots) * sh.slotBytes <= kStageMaxBlockBytes &&
                       std::memchr(sh.pattern, '\0', sizeof sh.pattern) != nullptr;
    // The trace files go beside the staging file, whatever its header says.
    const std::string namedPattern = valid ? sh.pattern : "";
    const std::string base = namedPattern.substr(namedPattern.rfind('/') == std::string::npos ? 0 : namedPattern.rfind('/') + 1);
    const std::size_t conversion = base.find("%d");
    if (!valid || conversion == std::string::npos || base.find("%d", conversion + 2) != std::string::npos ||
        base.find('%', conversion + 2) != std::string::npos || base.find('%') != conversion) {
        // A start makes its file empty and locks it at once: an empty file
        // changed a moment ago may be one being made.
        if (st.st_size == 0 && JustChanged(st)) {
            close(fd);
            return false;
        }
        // This user's, no session holds it, and nothing in it can be read
        // without its header: it goes, rather than stay in the directory.
        const bool removed = unlink(stagePath.c_str()) == 0;
        if (removed) UnlinkEveryName(DirOf(stagePath), st);
        close(fd);
        Say("staging file " + stagePath + (removed ? " removed" : " left alone (it cannot be removed)") +
            ": its header is damaged or cut short; what it held is lost");
        return false;
    }
    const std::size_t slash = stagePath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : stagePath.substr(0, slash);
    const std::string pattern = dir + "/" + base;
    const std::string pid = std::to_string(sh.processId);

    StageFile stage{fd, sh.slotsOffset};
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::vector<BlockState> states(sh.maxSlots);
    const std::uint64_t statesHere =
        fileSize > kStageHeaderBytes ? std::min<std::uint64_t>(sh.maxSlots, (fileSize - kStageHeaderBytes) / sizeof(BlockState)) : 0;
    if (statesHere > 0 && !ReadAt(fd, states.data(), statesHere * sizeof(BlockState), kStageHeaderBytes)) {
        close(fd);
        Say("staging file " + stagePath + " left alone: it cannot be read");
        return false;
    }
    const bool statesCut = statesHere < sh.maxSlots;

    std::atomic<std::uint32_t> numbers{1};
    TraceOutput out;
    format::FileHeader fh = sh.fileHeader;
    const std::uint64_t fileBytes = std::clamp<std::uint64_t>(fh.maxFileSize, sizeof fh + sh.slotBytes, format::kMaxFileBytes);
    out.Configure(pattern, fh, static_cast<std::uint32_t>(fileBytes), &numbers);
    std::vector<std::uint8_t> block(sh.slotBytes);
    std::uint32_t written = 0;
    CutReport cut;
    std::uint64_t adoptedBytes = 0, eventsLost = 0;
    bool whole = true;
    std::string why;
    // A block at index i whose events go uncounted into no file (past the
    // bound, or cut from the staging file) is counted in a lost-events block
    // of its own, written as a block is: its state says where before the
    // write, so that the next start finds that block whole there, or counts
    // it again when it is not. The block is headed with the thread's sequence
    // after the record, so that a reader finds no gap there.
    auto countLost = [&](std::uint32_t i, const BlockState& s, const LostRange& r) {
        std::uint8_t record[kLostBytes] = {};
        const std::uint32_t head = format::PackHead(kLostBytes, format::kRecordLost, 0);
        const format::LostBody body{r.threadId, r.count, r.firstSeq};
        std::memcpy(record, &head, sizeof head);
        std::memcpy(record + sizeof(format::RecordHead), &body, sizeof body);
        format::BlockHeader2 lh{};
        lh.threadId = s.threadId;
        lh.firstSeq = r.firstSeq + r.count;
        lh.baseTimeNs = fh.sessionStartMonotonicNs;
        format::SealBlock(&lh, record, kLostBytes);
        BlockState m = s;  // what the next start counts, the same range
        m.carried = static_cast<std::uint32_t>(s.firstSeq - r.firstSeq);
        m.events = r.count - m.carried;
        WritingMark mark{&stage, i, m};
        Gone gone;
        const ULONG err = out.Append(lh, record, LostRange{}, nullptr, 0, &MarkWriting, &mark, &gone);
        if (err != ERROR_SUCCESS) {
            whole = false;
            why = "no room for the record of its lost events (error " + std::to_string(err) + "); the next start goes on";
            if (mark.state.state == kBlockWriting) StoreState(&stage, i, states[i]);
            return false;
        }
        eventsLost += r.count;
        StoreState(&stage, i, BlockState{});
        return true;
    };
    for (std::uint32_t i = 0; i < statesHere; ++i) {
        BlockState s = states[i];
        if (s.state == kBlockFree) continue;
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            whole = false;
            why = "the session stopped first; the next start goes on";
            break;
        }
        const std::uint64_t at = sh.slotsOffset + static_cast<std::uint64_t>(i) * sh.slotBytes;
        format::BlockHeader2 h{};
        std::uint32_t used = 0, events = 0;
        const bool here = at + sh.slotBytes <= fileSize && ReadAt(fd, block.data(), block.size(), at);
        if (here) std::memcpy(&h, block.data(), sizeof h);
        if (!here || !format::HeaderValid(h) || h.threadId != s.threadId || h.firstSeq != s.firstSeq) {
            // The block's pages are gone (the file was cut) or were never
            // its; a block being written may have reached its file whole.
            const Copy copy = s.state == kBlockWriting
                                  ? CopyInFile(pattern, sh.fileHeader, s.fileNumber, s.offset, s.threadId, s.firstSeq,
                                               s.firstSeq + s.events, sh.slotBytes, /*cutTorn=*/true)
                                  : Copy::kNone;
            if (copy == Copy::kWhole) {
                StoreState(&stage, i, BlockState{});
                continue;
            }
            // What a torn copy left may still be read: nothing of it is
            // counted. An open block's own events no state counts.
            const bool known = s.state != kBlockOpen && copy == Copy::kNone;
            LostRange r = DroppedWith(s, known ? s.events : 0);
            if (copy == Copy::kPart) r = {s.threadId, s.firstSeq, 0};
            if (!countLost(i, s, r)) break;
            cut.Add(s, r, known);
            continue;
        }
        used = CommittedBytes(block.data(), sh.slotBytes, &events);
        if (s.state != kBlockOpen && s.usedBytes < used) {
            std::uint32_t sealedEvents = 0;
            used = CommittedBytes(block.data(), kHead + s.usedBytes, &sealedEvents);
            events = sealedEvents;
        }
        if (used == 0) {
            StoreState(&stage, i, BlockState{});
            continue;
        }
        format::SealBlock(&h, block.data() + kHead, used);
        // Being written: there already (its own block, or the lost-events
        // block of an adopter before), or written again there.
        if (s.state == kBlockWriting &&
            (CopyInFile(pattern, sh.fileHeader, s.fileNumber, s.offset, s.threadId, s.firstSeq, s.firstSeq + s.events,
                        sh.slotBytes, /*cutTorn=*/false) == Copy::kWhole ||
             RewriteInPlace(pattern, sh.fileHeader, s.fileNumber, s.offset, h, block.data() + kHead))) {
            ++written;
            StoreState(&stage, i, BlockState{});
            continue;
        }
        if (adoptedBytes + h.capacity > kAdoptMaxBytes) {
            const LostRange r = DroppedWith(s, events);
            if (r.count == 0) {
                StoreState(&stage, i, BlockState{});
            } else if (!countLost(i, s, r)) {
                break;
            }
            continue;
        }
        WritingMark mark{&stage, i, s};
        Gone gone;
        const ULONG err = out.Append(h, block.data() + kHead, LostRange{}, nullptr, 0, &MarkWriting, &mark, &gone);
        if (err != ERROR_SUCCESS) {
            // No room: what is left stays for a later start; the blocks
            // written so far are marked free and go nowhere twice.
            whole = false;
            why = "no room for its blocks (error " + std::to_string(err) + "); the next start goes on";
            if (mark.state.state == kBlockWriting) StoreState(&stage, i, states[i]);
            break;
        }
        adoptedBytes += h.capacity;
        ++written;
        StoreState(&stage, i, BlockState{});
    }
    // A file of ours that got no block holds only its header.
    const bool empty = out.isEmpty();
    const std::string made = out.ActivePath();
    out.Finish();
    if (empty && !made.empty()) unlink(made.c_str());
    if (whole) UnlinkEveryName(DirOf(stagePath), st);
    close(fd);
    if (result != nullptr) {
        result->blocks += written;
        result->eventsLost += eventsLost;
        if (whole) ++result->stagingFiles;
    }
    std::string line = (whole ? "staging file " + stagePath + " of process " + pid + " adopted: "
                              : "staging file " + stagePath + " of process " + pid + " adopted in part (" + why + "): ") +
                       std::to_string(written) + " blocks written";
    if (eventsLost > cut.events) line += ", " + std::to_string(eventsLost - cut.events) + " events past the bound counted lost";
    line += cut.Describe(statesCut);
    Say(line);
    return whole;
}

RecoveryResult RecoverStagesBeside(const std::string& pattern, const std::string& skip, const std::atomic<bool>* cancel) {
    RecoveryResult result;
    const std::string dir = DirOf(pattern);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return result;
    // One file may have two names here (its first and its second): it is
    // taken up once, through its first name while it has one. The session's
    // own file is skipped under either name.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (EndsWithStageSuffix(name)) names.push_back(name);
    }
    closedir(d);
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; });
    struct stat own {};
    std::vector<std::pair<dev_t, ino_t>> seen;
    if (!skip.empty() && stat(skip.c_str(), &own) == 0) seen.emplace_back(own.st_dev, own.st_ino);
    std::vector<std::string> found;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        if (path == skip) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
        }
        found.push_back(path);
    }
    for (const std::string& path : found) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
        RecoverStage(path, &result, cancel);
    }
    return result;
}

}  // namespace vorlog::trace
