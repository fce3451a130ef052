/*
 * Decoding works on a whole trace image already in memory: DecodeTrace checks the file header,
 * then walks the buffers behind it, passing each accepted record to the callback. Damage is
 * collected in the result as problems with byte offsets; a bad file header ends the decode, while
 * a damaged buffer is stepped over and the walk goes on. A buffer's records are delivered only
 * after its header checksum, payload checksum and record chain all hold. ReadTraceFile can supply
 * the bytes, and the remaining functions turn ids, times and problem kinds into text.
 */
#include "vorlog/platform/posix/trace/reader.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "vorlog/platform/posix/regular_file.h"
#include "vorlog/platform/posix/trace/format.h"

namespace vorlog::trace {
namespace {

// This is 1,073,741,824 bytes; ReadTraceFile passes it as the read limit, and its "larger than 1
// GB" message has to change with it.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// Copying avoids unaligned access and aliasing trouble at arbitrary offsets in the byte image. The
// value is taken in host byte order, and the caller must already know that sizeof(T) bytes are
// there.
template <typename T>
T Load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off, since vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string Printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The length test has to come first, as the load reads a full header. A true result covers only
// the magic and the header checksum; blockSize and the records still need their own checks.
bool ValidBlockHeader(const std::uint8_t* p, std::size_t left) {
    if (left < sizeof(format::BlockHeader)) return false;
    const auto h = Load<format::BlockHeader>(p);
    return h.magic == format::kBlockMagic &&
           h.headerCrc == format::Crc32(p, offsetof(format::BlockHeader, headerCrc));
}

// Checks the records of a block without delivering them.
bool CheckRecords(const std::uint8_t* p, std::uint32_t size, std::uint32_t count, std::string* why) {
    std::uint32_t at = 0;
    std::uint32_t n = 0;
    while (at < size) {
        // Subtracting from size cannot wrap because the loop holds at below size, whereas adding
        // to at could.
        if (size - at < sizeof(format::RecordHeader)) {
            *why = "a record header runs past the end of its buffer";
            return false;
        }
        const std::uint32_t rs = Load<std::uint32_t>(p + at);
        // The lower bound keeps the walk moving, since a size of 0 would loop forever, and it lets
        // DecodeTrace subtract the record header from the size without wrapping. The rounded size
        // is compared because padding must lie inside the buffer too.
        if (rs < sizeof(format::RecordHeader) || rs > format::kMaxRecordSize || format::AlignUp(rs) > size - at) {
            *why = Printf("record %u has an impossible size (%u bytes)", n, rs);
            return false;
        }
        at += format::AlignUp(rs);
        ++n;
    }
    // DecodeTrace later loops by the header's count with no bounds test, so the count must match
    // the records found here.
    if (n != count) {
        *why = Printf("the buffer holds %u records but its header says %u", n, count);
        return false;
    }
    return true;
}

}  // namespace

// The result reports success through headerOk and problems, not through an exception or error
// code. An empty onEvent is allowed: records are then checked and counted but not delivered.
TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent) {
    TraceDecodeResult r;
    auto problem = [&r](TraceProblemKind k, std::uint64_t at, std::string msg) {
        r.problems.push_back({k, at, std::move(msg)});
    };

    if (size < sizeof format::kFileMagic || std::memcmp(data, format::kFileMagic, sizeof format::kFileMagic) != 0) {
        problem(TraceProblemKind::kNotATrace, 0, "not a trace file (no vorlog trace header)");
        return r;
    }
    // Twelve bytes cover the magic and both version numbers, so a foreign major version is
    // reported as unsupported before the rest of its header is interpreted.
    if (size < 12) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    const auto major = Load<std::uint16_t>(data + 8);
    const auto minor = Load<std::uint16_t>(data + 10);
    if (major != format::kVersionMajor) {
        problem(TraceProblemKind::kUnsupportedVersion, 8,
                Printf("format version %u.%u is not supported (this decoder reads %u.x)", major, minor,
                       format::kVersionMajor));
        return r;
    }
    if (size < sizeof(format::FileHeader)) {
        problem(TraceProblemKind::kTruncated, 0,
                Printf("truncated inside the file header (%zu of %zu bytes)", size, sizeof(format::FileHeader)));
        return r;
    }
    const auto fh = Load<format::FileHeader>(data);
    if (fh.headerCrc != format::Crc32(data, offsetof(format::FileHeader, headerCrc))) {
        problem(TraceProblemKind::kCorruptHeader, 0, "corrupt file header (checksum mismatch)");
        return r;
    }
    // A later minor version may grow the header; its size says where blocks start.
    if (fh.headerSize < sizeof(format::FileHeader) || fh.headerSize % format::kAlign != 0) {
        problem(TraceProblemKind::kCorruptHeader, 12, Printf("corrupt file header (header size %u)", fh.headerSize));
        return r;
    }
    // The info is filled before the test for a grown header that runs past the end, so such a file
    // yields headerOk and its details together with a truncation problem.
    r.headerOk = true;
    r.info.versionMajor = major;
    r.info.versionMinor = minor;
    r.info.fileNumber = fh.fileNumber;
    r.info.processId = fh.processId;
    r.info.bufferSize = fh.bufferSize;
    r.info.maxFileSize = fh.maxFileSize;
    r.info.startRealtimeNs = fh.sessionStartRealtimeNs;
    r.info.startMonotonicNs = fh.sessionStartMonotonicNs;
    // The name may fill its array without a terminator, hence the bounded length.
    r.info.loggerName.assign(fh.loggerName, strnlen(fh.loggerName, sizeof fh.loggerName));
    if (fh.headerSize > size) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }

    // Maps each thread to the sequence number its next buffer should start with.
    std::unordered_map<std::uint32_t, std::uint64_t> nextSeq;
    std::size_t at = fh.headerSize;
    while (at < size) {
        const std::size_t left = size - at;
        if (!ValidBlockHeader(data + at, left)) {
            if (left < sizeof(format::BlockHeader)) {
                problem(TraceProblemKind::kTruncated, at,
                        Printf("torn tail: %zu bytes after the last complete buffer", left));
                break;
            }
            // Look for the next intact buffer; blocks start on kAlign boundaries.
            std::size_t next = at + format::kAlign;
            while (next < size && !ValidBlockHeader(data + next, size - next)) next += format::kAlign;
            // The search also runs off the end when only a fragment shorter than a header is left,
            // because ValidBlockHeader rejects it. The whole stretch is then reported once, from
            // where the damage began.
            if (next >= size) {
                problem(TraceProblemKind::kCorruptBlock, at,
                        Printf("corrupt data: %zu bytes up to the end hold no intact buffer", left));
                break;
            }
            problem(TraceProblemKind::kCorruptBlock, at,
                    Printf("corrupt data: skipped %zu bytes to the next intact buffer", next - at));
            at = next;
            continue;
        }
        const auto bh = Load<format::BlockHeader>(data + at);
        // A size below the header would make recordBytes wrap, and 0 would stall the walk. Such a
        // size cannot be used to step forward, so the scan resumes one alignment unit later.
        if (bh.blockSize < sizeof bh || bh.blockSize % format::kAlign != 0) {
            problem(TraceProblemKind::kCorruptBlock, at, Printf("buffer with an impossible size (%u bytes)", bh.blockSize));
            at += format::kAlign;
            continue;
        }
        // An intact header whose buffer passes the end of the data is taken as an unfinished last
        // write, so the walk stops without searching further.
        if (bh.blockSize > left) {
            problem(TraceProblemKind::kTruncated, at,
                    Printf("torn tail: the last buffer has %zu of its %u bytes", left, bh.blockSize));
            break;
        }
        const std::uint8_t* records = data + at + sizeof bh;
        const std::uint32_t recordBytes = bh.blockSize - static_cast<std::uint32_t>(sizeof bh);
        std::string why;
        // The header's checksum has already held, so blockSize is used to jump straight to the
        // following buffer when only the payload is damaged.
        if (bh.payloadCrc != format::Crc32(records, recordBytes)) {
            problem(TraceProblemKind::kCorruptBlock, at, "corrupt buffer: its records fail the checksum");
            at += bh.blockSize;
            continue;
        }
        if (!CheckRecords(records, recordBytes, bh.recordCount, &why)) {
            problem(TraceProblemKind::kCorruptBlock, at, "corrupt buffer: " + why);
            at += bh.blockSize;
            continue;
        }

        auto seq = nextSeq.find(bh.threadId);
        // If a thread's buffer starts at 1 with 10 records, 11 is expected next; a start at 15
        // adds 4 missing. A thread's first buffer only sets the baseline, and records of rejected
        // buffers show up as a gap once a later buffer of that thread is accepted.
        if (seq != nextSeq.end() && bh.firstRecordSeq > seq->second) r.missingSequences += bh.firstRecordSeq - seq->second;
        nextSeq[bh.threadId] = bh.firstRecordSeq + bh.recordCount;
        // The value is replaced, not summed, so the last accepted buffer decides the result.
        r.eventsLost = bh.eventsLost;
        ++r.blocks;

        std::uint32_t off = 0;
        for (std::uint32_t i = 0; i < bh.recordCount; ++i) {
            const auto rh = Load<format::RecordHeader>(records + off);
            if (onEvent) {
                TraceEvent e;
                e.timestampNs = rh.timestampNs;
                // Moves the monotonic stamp onto the wall clock fixed at session start: with a
                // realtime start of 1000, a monotonic start of 400 and a stamp of 650, the event
                // gets 1250. Later wall clock adjustments therefore don't show.
                e.timeNs = fh.sessionStartRealtimeNs + (rh.timestampNs - fh.sessionStartMonotonicNs);
                e.processId = fh.processId;
                e.threadId = bh.threadId;
                e.sequence = bh.firstRecordSeq + i;
                std::memcpy(e.provider, rh.provider, sizeof e.provider);
                e.id = rh.id;
                e.version = rh.version;
                e.level = rh.level;
                e.opcode = rh.opcode;
                e.channel = rh.channel;
                e.task = rh.task;
                e.keyword = rh.keyword;
                // The payload points into the caller's data and is valid only as long as those
                // bytes are.
                e.payload = records + off + sizeof rh;
                e.payloadSize = rh.size - static_cast<std::uint32_t>(sizeof rh);
                onEvent(e);
            }
            ++r.events;
            // The step uses the rounded size while payloadSize uses the raw one, so padding is
            // skipped but not handed out as payload.
            off += format::AlignUp(rh.size);
        }
        at += bh.blockSize;
    }
    return r;
}

// The error text is written only when false is returned.
bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    const posix::ReadFileResult r = posix::ReadRegularFile(path, kMaxFileBytes, bytes);
    switch (r.status) {
        case posix::ReadFileStatus::kOk: return true;
        case posix::ReadFileStatus::kNotRegular: *error = "not a regular file"; break;
        case posix::ReadFileStatus::kTooLarge: *error = "larger than 1 GB, too large for a trace file"; break;
        // Both statuses carry an errno value, so the system's own text is used.
        case posix::ReadFileStatus::kMissing:
        case posix::ReadFileStatus::kFailed: *error = std::strerror(r.error); break;
    }
    return false;
}

// The first three groups are loaded as host integers and the last eight bytes print in stored
// order. On a little-endian host, leading bytes 78 56 34 12 print as 12345678.
std::string FormatGuid(const std::uint8_t g[16]) {
    const auto d1 = Load<std::uint32_t>(g);
    const auto d2 = Load<std::uint16_t>(g + 4);
    const auto d3 = Load<std::uint16_t>(g + 6);
    return Printf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
}

// For example, 1500000000 gives 1970-01-01T00:00:01.500000000Z. The result goes into a local tm,
// so concurrent calls share no state.
std::string FormatUtc(std::uint64_t ns) {
    const time_t sec = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    gmtime_r(&sec, &t);
    return Printf("%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, static_cast<unsigned>(ns % 1000000000u));
}

const char* ProblemKindName(TraceProblemKind kind) {
    switch (kind) {
        case TraceProblemKind::kNotATrace: return "not-a-trace";
        case TraceProblemKind::kUnsupportedVersion: return "unsupported-version";
        case TraceProblemKind::kCorruptHeader: return "corrupt-header";
        case TraceProblemKind::kTruncated: return "truncated";
        case TraceProblemKind::kCorruptBlock: return "corrupt";
    }
    // Reached only for a value outside the enumerators; with no default label, compilers can warn
    // when a new kind lacks a name.
    return "unknown";
}

}  // namespace vorlog::trace
