// The decoder of format version 2, the one the engine writes.
#include <algorithm>
#include <vector>

#include "vorlog/traceformat/decode.h"

namespace vorlog::trace::detail {
namespace {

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

}  // namespace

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
    for (std::uint64_t off = fh.headerSize; off < size; off += slot) {
        std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(slot, size - off));
        if (avail < kHead) {
            if (!AllZero(data + off, avail)) {
                problem(TraceProblemKind::kTruncated, off,
                        Printf("torn tail: %zu bytes of a block header at the end of the file", avail));
            }
            break;
        }
        if (AllZero(data + off, kHead)) continue;  // a slot nobody took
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

}  // namespace vorlog::trace::detail
