// The decoder of format version 1 (read only: no writer makes it any more).
#include "vorlog/traceformat/decode.h"

namespace vorlog::trace::detail {
namespace {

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

}  // namespace vorlog::trace::detail
