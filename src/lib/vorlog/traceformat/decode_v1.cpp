// The decoder of format version 1 (read only: no writer makes it any more).
#include "vorlog/traceformat/decode.h"

namespace vorlog::trace::detail {
namespace {

bool ValidBlockHeader(const std::uint8_t* p) {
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

constexpr std::uint32_t kHead = sizeof(format::BlockHeader);

}  // namespace

void ScanV1(TraceSource& source, const TraceFileInfo& info, TraceDecodeResult& r, const Problems& problem,
            std::vector<TraceBlock>* blocks) {
    std::unordered_map<std::uint32_t, std::uint64_t> nextSeq;
    std::vector<std::uint8_t> scratch;
    const std::uint64_t size = source.Size();
    std::uint64_t at = info.headerSize;
    while (at < size) {
        const std::uint64_t left = size - at;
        std::size_t got = 0;
        const std::uint8_t* head = left >= kHead ? source.Read(at, kHead, &scratch, &got) : nullptr;
        if (got < kHead || !ValidBlockHeader(head)) {
            if (got < kHead) {
                problem(TraceProblemKind::kTruncated, at,
                        Printf("torn tail: %llu bytes after the last complete buffer", static_cast<unsigned long long>(left)));
                break;
            }
            // Look for the next intact buffer; blocks start on kAlign boundaries.
            const std::uint64_t next = FindHeader(source, at + format::kAlign, format::kAlign, kHead, ValidBlockHeader);
            if (next >= size) {
                problem(TraceProblemKind::kCorruptBlock, at,
                        Printf("corrupt data: %llu bytes up to the end hold no intact buffer",
                               static_cast<unsigned long long>(left)));
                break;
            }
            problem(TraceProblemKind::kCorruptBlock, at,
                    Printf("corrupt data: skipped %llu bytes to the next intact buffer",
                           static_cast<unsigned long long>(next - at)));
            at = next;
            continue;
        }
        const auto bh = Load<format::BlockHeader>(head);
        if (bh.blockSize < sizeof bh || bh.blockSize % format::kAlign != 0 || bh.blockSize > kMaxBlockBytes) {
            problem(TraceProblemKind::kCorruptBlock, at, Printf("buffer with an impossible size (%u bytes)", bh.blockSize));
            at += format::kAlign;
            continue;
        }
        const std::uint8_t* block = bh.blockSize <= left ? source.Read(at, bh.blockSize, &scratch, &got) : nullptr;
        if (block == nullptr || got < bh.blockSize) {
            problem(TraceProblemKind::kTruncated, at,
                    Printf("torn tail: the last buffer has %llu of its %u bytes",
                           static_cast<unsigned long long>(block == nullptr ? left : got), bh.blockSize));
            break;
        }
        const std::uint8_t* records = block + sizeof bh;
        const std::uint32_t recordBytes = bh.blockSize - kHead;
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
        r.events += bh.recordCount;
        if (bh.recordCount != 0) {
            TraceBlock b;
            b.offset = at;
            b.length = bh.blockSize;
            b.records = bh.recordCount;
            b.firstTimeNs = WallTime(info, Load<format::RecordHeader>(records).timestampNs);
            b.sealed = true;
            blocks->push_back(b);
        }
        at += bh.blockSize;
    }
}

void DecodeBlockV1(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block,
                   std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent) {
    std::size_t got = 0;
    const std::uint8_t* data = source.Read(block.offset, block.length, scratch, &got);
    if (data == nullptr || got < block.length || !ValidBlockHeader(data)) return;
    const auto bh = Load<format::BlockHeader>(data);
    const std::uint8_t* records = data + kHead;
    std::string why;
    // The bytes are read again: check them again before trusting a size.
    if (bh.blockSize != block.length || !CheckRecords(records, block.length - kHead, bh.recordCount, &why)) return;
    std::uint32_t off = 0;
    for (std::uint32_t i = 0; i < bh.recordCount && i < block.records; ++i) {
        const auto rh = Load<format::RecordHeader>(records + off);
        if (onEvent) {
            TraceEvent e;
            e.timestampNs = rh.timestampNs;
            e.timeNs = WallTime(info, rh.timestampNs);
            e.processId = info.processId;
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
        off += format::AlignUp(rh.size);
    }
}

}  // namespace vorlog::trace::detail
