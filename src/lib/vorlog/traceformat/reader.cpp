#include "vorlog/traceformat/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

using format::kMaxFileBytes;

template <typename T>
T Load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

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
        if (size - at < sizeof(format::RecordHeader)) {
            *why = "a record header runs past the end of its buffer";
            return false;
        }
        const std::uint32_t rs = Load<std::uint32_t>(p + at);
        if (rs < sizeof(format::RecordHeader) || rs > format::kMaxRecordSize || format::AlignUp(rs) > size - at) {
            *why = Printf("record %u has an impossible size (%u bytes)", n, rs);
            return false;
        }
        at += format::AlignUp(rs);
        ++n;
    }
    if (n != count) {
        *why = Printf("the buffer holds %u records but its header says %u", n, count);
        return false;
    }
    return true;
}

}  // namespace

namespace {

using ProblemFn = std::function<void(TraceProblemKind, std::uint64_t, std::string)>;

void DecodeV1(const std::uint8_t* data, std::size_t size, const format::FileHeader& fh, TraceDecodeResult& r,
              const ProblemFn& problem, const std::function<void(const TraceEvent&)>& onEvent) {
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
        if (bh.blockSize < sizeof bh || bh.blockSize % format::kAlign != 0) {
            problem(TraceProblemKind::kCorruptBlock, at, Printf("buffer with an impossible size (%u bytes)", bh.blockSize));
            at += format::kAlign;
            continue;
        }
        if (bh.blockSize > left) {
            problem(TraceProblemKind::kTruncated, at,
                    Printf("torn tail: the last buffer has %zu of its %u bytes", left, bh.blockSize));
            break;
        }
        const std::uint8_t* records = data + at + sizeof bh;
        const std::uint32_t recordBytes = bh.blockSize - static_cast<std::uint32_t>(sizeof bh);
        std::string why;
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
        if (seq != nextSeq.end() && bh.firstRecordSeq > seq->second) r.missingSequences += bh.firstRecordSeq - seq->second;
        nextSeq[bh.threadId] = bh.firstRecordSeq + bh.recordCount;
        r.eventsLost = bh.eventsLost;
        ++r.blocks;

        std::uint32_t off = 0;
        for (std::uint32_t i = 0; i < bh.recordCount; ++i) {
            const auto rh = Load<format::RecordHeader>(records + off);
            if (onEvent) {
                TraceEvent e;
                e.timestampNs = rh.timestampNs;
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
                e.payload = records + off + sizeof rh;
                e.payloadSize = rh.size - static_cast<std::uint32_t>(sizeof rh);
                onEvent(e);
            }
            ++r.events;
            off += format::AlignUp(rh.size);
        }
        at += bh.blockSize;
    }
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

struct ParsedRecord {
    std::uint8_t kind;
    std::uint32_t offset;  // from the block's start
    std::uint32_t size;
    std::uint8_t index;
    std::uint32_t delta;
};

// Walks the records of a version-2 block between `from` and `end`. In a
// sealed block every byte up to `end` must be a record; in an open one the
// first zero head ends the committed records. False with a reason when a
// record does not check out; `out` then holds the ones before it.
bool ParseRecords(const std::uint8_t* block, std::uint32_t from, std::uint32_t end, bool sealed, bool cut,
                  std::vector<ParsedRecord>* out, std::uint32_t* definitions, std::string* why) {
    std::uint32_t at = from;
    *definitions = 0;
    while (at < end) {
        if (end - at < sizeof(format::RecordHead)) {
            if (cut || (!sealed && AllZero(block + at, end - at))) return true;
            *why = Printf("a record head at +%u runs past the end of its block", at);
            return false;
        }
        const auto head = Load<format::RecordHead>(block + at);
        if (head.size == 0 && head.kind == 0 && head.index == 0) {
            if (!sealed) return true;  // not committed yet
            *why = Printf("an uncommitted record at +%u inside a sealed block", at);
            return false;
        }
        const std::uint32_t padded = format::AlignUp2(head.size);
        if (cut && head.size >= sizeof head && padded > end - at) return true;  // the file ends inside it
        if (head.size < sizeof head || padded > end - at) {
            *why = Printf("the record at +%u has an impossible size (%u bytes)", at, head.size);
            return false;
        }
        switch (head.kind) {
            case format::kRecordEvent:
                if (head.index >= *definitions) {
                    *why = Printf("the event at +%u names definition %u of %u", at, head.index, *definitions);
                    return false;
                }
                break;
            case format::kRecordDefinition:
                if (head.size != sizeof head + sizeof(format::DefinitionBody) || head.index != *definitions) {
                    *why = Printf("the definition at +%u is malformed", at);
                    return false;
                }
                ++*definitions;
                break;
            case format::kRecordLost:
                if (head.size != sizeof head + sizeof(format::LostBody)) {
                    *why = Printf("the lost-events record at +%u is malformed", at);
                    return false;
                }
                break;
            case format::kRecordTime:
                if (head.size != sizeof head + sizeof(format::TimeBody)) {
                    *why = Printf("the time record at +%u is malformed", at);
                    return false;
                }
                break;
            case format::kRecordTypedEvent:
                if (head.index >= *definitions || head.size < sizeof head + 4) {
                    *why = Printf("the typed event at +%u is malformed", at);
                    return false;
                }
                break;
            case format::kRecordSchema: {
                EventSchema schema;
                std::string bad;
                if (!ParseSchema(block + at + sizeof head, head.size - sizeof head, &schema, &bad)) {
                    *why = Printf("the schema at +%u is malformed: ", at) + bad;
                    return false;
                }
                break;
            }
            default:
                *why = Printf("the record at +%u has an unknown kind %u", at, head.kind);
                return false;
        }
        out->push_back({head.kind, at, head.size, head.index, head.deltaNs});
        at += padded;
    }
    return true;
}

using SchemaMap = std::unordered_map<std::uint32_t, EventSchema>;

// With collectSchemas, only gathers the file's schema records: a typed event
// may come before the schema record (in a block of another thread) that
// describes it.
void DecodeV2(const std::uint8_t* data, std::size_t size, const format::FileHeader& fh, TraceDecodeResult& r,
              const ProblemFn& problem, const std::function<void(const TraceEvent&)>& onEvent,
              const std::function<void(const TraceLost&)>& onLost, SchemaMap* schemas, bool collectSchemas) {
    constexpr std::uint32_t kHead = sizeof(format::BlockHeader2);
    const std::uint32_t slot = fh.bufferSize;
    if (slot < 1024 || slot % format::kAlign2 != 0) {
        problem(TraceProblemKind::kCorruptHeader, 40, Printf("corrupt file header (block size %u)", slot));
        return;
    }
    struct Progress {
        std::uint64_t end;  // sequence after the thread's last block so far
    };
    std::unordered_map<std::uint32_t, Progress> threads;
    std::vector<ParsedRecord> records;
    std::vector<format::DefinitionBody> defs;
    auto validHeader = [&](std::uint64_t at) {
        if (size - at < kHead) return false;
        const auto h = Load<format::BlockHeader2>(data + at);
        return h.magic == format::kBlockMagic2 &&
               h.headerCrc == format::Crc32c(data + at, offsetof(format::BlockHeader2, headerCrc));
    };
    // Version 3 packs the blocks: each one ends where the next begins.
    const bool packed = fh.versionMajor == format::kVersionPacked;
    std::uint64_t nextOff = fh.headerSize;
    for (std::uint64_t off = fh.headerSize; off < size; off = packed ? std::max(nextOff, off + format::kAlign2) : off + slot) {
        std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(slot, size - off));
        if (avail < kHead) {
            if (!AllZero(data + off, avail)) {
                problem(TraceProblemKind::kTruncated, off,
                        Printf("torn tail: %zu bytes of a block header at the end of the file", avail));
            }
            break;
        }
        if (!packed && AllZero(data + off, kHead)) continue;  // a slot nobody took
        if (!validHeader(off)) {
            // Blocks sit at slot boundaries, but bytes may have been lost or
            // inserted: go on from the next intact block header, wherever it is.
            std::uint64_t next = off + format::kAlign2;
            while (next < size && !validHeader(next)) next += format::kAlign2;
            if (next >= size) {
                problem(TraceProblemKind::kCorruptBlock, off,
                        Printf("corrupt data: %llu bytes up to the end hold no intact block",
                               static_cast<unsigned long long>(size - off)));
                break;
            }
            problem(TraceProblemKind::kCorruptBlock, off,
                    Printf("corrupt data: skipped %llu bytes to the next intact block",
                           static_cast<unsigned long long>(next - off)));
            off = next;
            avail = static_cast<std::size_t>(std::min<std::uint64_t>(slot, size - off));
        }
        const std::uint8_t* block = data + off;
        const auto bh = Load<format::BlockHeader2>(block);
        nextOff = off + std::max<std::uint32_t>(bh.capacity, kHead);
        if (bh.capacity < kHead || bh.capacity > slot) {
            problem(TraceProblemKind::kCorruptBlock, off, Printf("block with an impossible size (%u bytes)", bh.capacity));
            continue;
        }
        const std::uint32_t seal[2] = {bh.usedBytes, bh.payloadCrc};
        const bool sealed = bh.sealCrc == format::Crc32c(seal, sizeof seal) && bh.usedBytes <= bh.capacity - kHead;
        std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(bh.capacity, avail));
        bool torn = false;
        if (sealed) {
            if (kHead + bh.usedBytes > avail) {
                torn = true;  // the file ends inside the block: read what is there as an open block
            } else {
                end = kHead + bh.usedBytes;
                if (bh.payloadCrc != format::Crc32c(block + kHead, bh.usedBytes)) {
                    problem(TraceProblemKind::kCorruptBlock, off, "corrupt block: its records fail the checksum");
                    continue;
                }
            }
        }
        records.clear();
        std::uint32_t definitions = 0;
        std::string why;
        const bool whole = ParseRecords(block, kHead, end, sealed && !torn, end == avail && avail < bh.capacity, &records, &definitions, &why);
        if (!whole) {
            problem(TraceProblemKind::kCorruptBlock, off, "corrupt block: " + why);
            if (sealed && !torn) continue;  // a sealed block is delivered whole or not at all
        }
        if (torn) {
            problem(TraceProblemKind::kTruncated, off,
                    Printf("torn tail: the last block has %zu of its %u bytes", avail - kHead, bh.usedBytes));
        }
        ++r.blocks;
        if (!sealed) ++r.openBlocks;

        defs.clear();
        std::uint64_t seq = bh.firstSeq;
        std::uint64_t time = bh.baseTimeNs;
        std::uint64_t lostHere = 0;  // of this block's thread, before its first event
        bool sawEvent = false;
        auto checkGap = [&] {
            auto it = threads.find(bh.threadId);
            if (it != threads.end() && bh.firstSeq > it->second.end) {
                const std::uint64_t gap = bh.firstSeq - it->second.end;
                r.missingSequences += gap > lostHere ? gap - lostHere : 0;
            }
        };
        for (const ParsedRecord& pr : records) {
            const std::uint8_t* body = block + pr.offset + sizeof(format::RecordHead);
            time += pr.delta;
            switch (pr.kind) {
                case format::kRecordDefinition:
                    defs.push_back(Load<format::DefinitionBody>(body));
                    break;
                case format::kRecordTime:
                    time = Load<format::TimeBody>(body).timeNs;
                    break;
                case format::kRecordSchema:
                    if (collectSchemas) {
                        EventSchema schema;
                        std::string why;
                        if (ParseSchema(body, pr.size - sizeof(format::RecordHead), &schema, &why)) {
                            schemas->emplace(schema.id, std::move(schema));  // the first of an id holds
                        }
                    }
                    break;
                case format::kRecordLost: {
                    const auto lb = Load<format::LostBody>(body);
                    r.eventsLost += lb.count;
                    if (!sawEvent && lb.threadId == bh.threadId) lostHere += lb.count;
                    if (onLost) onLost(TraceLost{lb.threadId, lb.firstSeq, lb.count, off + pr.offset});
                    break;
                }
                case format::kRecordEvent:
                case format::kRecordTypedEvent: {
                    if (!sawEvent) {
                        checkGap();
                        sawEvent = true;
                    }
                    if (onEvent) {
                        const format::DefinitionBody& d = defs[pr.index];
                        TraceEvent e;
                        e.timestampNs = time;
                        e.timeNs = fh.sessionStartRealtimeNs + (time - fh.sessionStartMonotonicNs);
                        e.processId = fh.processId;
                        e.threadId = bh.threadId;
                        e.sequence = seq;
                        std::memcpy(e.provider, d.provider, sizeof e.provider);
                        e.id = d.id;
                        e.version = d.version;
                        e.level = d.level;
                        e.opcode = d.opcode;
                        e.channel = d.channel;
                        e.task = d.task;
                        e.keyword = d.keyword;
                        e.payload = body;
                        e.payloadSize = pr.size - static_cast<std::uint32_t>(sizeof(format::RecordHead));
                        if (pr.kind == format::kRecordTypedEvent) {
                            e.typed = true;
                            e.schemaId = Load<std::uint32_t>(body);
                            e.payload += 4;
                            e.payloadSize -= 4;
                            auto it = schemas->find(e.schemaId);
                            if (it != schemas->end()) e.schema = &it->second;
                        }
                        onEvent(e);
                    }
                    ++seq;
                    ++r.events;
                    break;
                }
            }
        }
        if (!sawEvent) checkGap();
        threads[bh.threadId].end = seq;
        if (torn) break;
    }
}

}  // namespace

TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent,
                              const std::function<void(const TraceLost&)>& onLost) {
    TraceDecodeResult r;
    auto problem = [&r](TraceProblemKind k, std::uint64_t at, std::string msg) {
        r.problems.push_back({k, at, std::move(msg)});
    };

    // A file between its creation and its header: expected, not damage.
    if (AllZero(data, size)) {
        r.noHeaderYet = true;
        return r;
    }
    if (size < sizeof format::kFileMagic || std::memcmp(data, format::kFileMagic, sizeof format::kFileMagic) != 0) {
        problem(TraceProblemKind::kNotATrace, 0, "not a trace file (no vorlog trace header)");
        return r;
    }
    if (size < 12) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    const auto major = Load<std::uint16_t>(data + 8);
    const auto minor = Load<std::uint16_t>(data + 10);
    if (major != format::kVersionMajor && major != format::kVersion1 && major != format::kVersionPacked) {
        problem(TraceProblemKind::kUnsupportedVersion, 8,
                Printf("format version %u.%u is not supported (this decoder reads %u.x, %u.x and %u.x)", major, minor,
                       format::kVersion1, format::kVersionMajor, format::kVersionPacked));
        return r;
    }
    if (size < sizeof(format::FileHeader)) {
        problem(TraceProblemKind::kTruncated, 0,
                Printf("truncated inside the file header (%zu of %zu bytes)", size, sizeof(format::FileHeader)));
        return r;
    }
    const auto fh = Load<format::FileHeader>(data);
    const std::uint32_t crc = major == format::kVersion1 ? format::Crc32(data, offsetof(format::FileHeader, headerCrc))
                                                         : format::Crc32c(data, offsetof(format::FileHeader, headerCrc));
    if (fh.headerCrc != crc) {
        problem(TraceProblemKind::kCorruptHeader, 0, "corrupt file header (checksum mismatch)");
        return r;
    }
    // A later minor version may grow the header; its size says where blocks start.
    if (fh.headerSize < sizeof(format::FileHeader) || fh.headerSize % format::kAlign != 0) {
        problem(TraceProblemKind::kCorruptHeader, 12, Printf("corrupt file header (header size %u)", fh.headerSize));
        return r;
    }
    r.headerOk = true;
    r.info.versionMajor = major;
    r.info.versionMinor = minor;
    r.info.fileNumber = fh.fileNumber;
    r.info.processId = fh.processId;
    r.info.bufferSize = fh.bufferSize;
    r.info.maxFileSize = fh.maxFileSize;
    r.info.startRealtimeNs = fh.sessionStartRealtimeNs;
    r.info.startMonotonicNs = fh.sessionStartMonotonicNs;
    r.info.loggerName.assign(fh.loggerName, strnlen(fh.loggerName, sizeof fh.loggerName));
    if (fh.headerSize > size) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    if (major == format::kVersion1) {
        DecodeV1(data, size, fh, r, problem, onEvent);
    } else {
        SchemaMap schemas;
        TraceDecodeResult scratch;
        DecodeV2(data, size, fh, scratch, [](TraceProblemKind, std::uint64_t, std::string) {}, {}, {}, &schemas, true);
        DecodeV2(data, size, fh, r, problem, onEvent, onLost, &schemas, false);
        r.schemas = schemas.size();
    }
    return r;
}

bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    // O_NONBLOCK: a FIFO given as input opens at once instead of waiting for
    // a writer, and is then refused as no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        *error = "larger than 1 GB, too large for a trace file";
        close(fd);
        return false;
    }
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;  // shrank while read
        got += static_cast<std::size_t>(n);
    }
    bytes->resize(got);
    close(fd);
    return true;
}

std::string FormatGuid(const std::uint8_t g[16]) {
    const auto d1 = Load<std::uint32_t>(g);
    const auto d2 = Load<std::uint16_t>(g + 4);
    const auto d3 = Load<std::uint16_t>(g + 6);
    return Printf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
}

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
    return "unknown";
}

}  // namespace vorlog::trace
