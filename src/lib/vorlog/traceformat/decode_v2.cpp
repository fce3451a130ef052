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

constexpr std::uint32_t kHead = sizeof(format::BlockHeader2);

bool ValidHeader(const std::uint8_t* p) {
    return format::HeaderValid(Load<format::BlockHeader2>(p));
}

bool IsEvent(std::uint8_t kind) { return kind == format::kRecordEvent || kind == format::kRecordTypedEvent; }

// Runs the records of a block with the running time, the sequence number of
// the next event and the definitions so far; fn sees every record that is
// neither a definition nor a time record.
template <typename Fn>
void Walk(const std::uint8_t* block, const format::BlockHeader2& bh, const std::vector<ParsedRecord>& records,
          std::vector<format::DefinitionBody>* defs, Fn&& fn) {
    defs->clear();
    std::uint64_t seq = bh.firstSeq;
    std::uint64_t time = bh.baseTimeNs;
    for (const ParsedRecord& pr : records) {
        const std::uint8_t* body = block + pr.offset + sizeof(format::RecordHead);
        time += pr.delta;
        switch (pr.kind) {
            case format::kRecordDefinition: defs->push_back(Load<format::DefinitionBody>(body)); break;
            case format::kRecordTime: time = Load<format::TimeBody>(body).timeNs; break;
            default:
                fn(pr, body, time, seq);
                if (IsEvent(pr.kind)) ++seq;
        }
    }
}

}  // namespace

void ScanV2(TraceSource& source, const TraceFileInfo& info, const ScanOptions& options, TraceDecodeResult& r,
            const Problems& problem, std::vector<TraceBlock>* blocks, SchemaMap* schemas) {
    const std::uint32_t slot = info.bufferSize;
    if (slot < 1024 || slot % format::kAlign2 != 0 || slot > kMaxBlockBytes) {
        problem(TraceProblemKind::kCorruptHeader, 40, Printf("corrupt file header (block size %u)", slot));
        return;
    }
    const bool live = options.live;
    std::unordered_map<std::uint32_t, std::uint64_t> threadEnd;  // sequence after the thread's last block so far
    std::vector<ParsedRecord> records;
    std::vector<format::DefinitionBody> defs;
    std::vector<std::uint8_t> scratch;
    bool tooManySchemas = false;
    const std::uint64_t size = source.Size();
    // Version 3 packs the blocks: each one ends where the next begins.
    const bool packed = info.versionMajor == format::kVersionPacked;
    std::uint64_t nextOff = info.headerSize;
    for (std::uint64_t off = info.headerSize; off < size;
         off = packed ? std::max<std::uint64_t>(nextOff, off + format::kAlign2) : off + slot) {
        std::size_t avail = 0;
        const std::uint8_t* block = source.Read(off, static_cast<std::size_t>(std::min<std::uint64_t>(slot, size - off)),
                                                &scratch, &avail);
        if (avail < kHead) {
            // In a live file: the header of a block still being appended.
            if (block != nullptr && !live && !AllZero(block, avail)) {
                problem(TraceProblemKind::kTruncated, off,
                        Printf("torn tail: %zu bytes of a block header at the end of the file", avail));
            }
            break;
        }
        if (!packed && AllZero(block, kHead)) continue;  // a slot nobody took
        if (!ValidHeader(block)) {
            if (live) break;
            // Blocks sit at slot boundaries, but bytes may have been lost or
            // inserted: go on from the next intact block header, wherever it is.
            const std::uint64_t next = FindHeader(source, off + format::kAlign2, format::kAlign2, kHead, ValidHeader);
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
            block = source.Read(off, static_cast<std::size_t>(std::min<std::uint64_t>(slot, size - off)), &scratch,
                                &avail);
            if (avail < kHead) break;
        }
        const auto bh = Load<format::BlockHeader2>(block);
        nextOff = off + std::max<std::uint32_t>(bh.capacity, kHead);
        if (bh.capacity < kHead || bh.capacity > slot) {
            if (live) break;
            problem(TraceProblemKind::kCorruptBlock, off, Printf("block with an impossible size (%u bytes)", bh.capacity));
            continue;
        }
        const bool sealed = format::SealOf(bh) == format::SealState::kSealed;
        // Still being written: what follows is shown once it is whole.
        if (live && !sealed) break;
        std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(bh.capacity, avail));
        bool torn = false;
        if (sealed) {
            if (kHead + bh.usedBytes > avail) {
                if (live) break;
                torn = true;  // the file ends inside the block: read what is there as an open block
            } else {
                end = kHead + bh.usedBytes;
                if (!format::PayloadMatches(bh, block + kHead)) {
                    if (live) break;
                    problem(TraceProblemKind::kCorruptBlock, off, "corrupt block: its records fail the checksum");
                    continue;
                }
            }
        }
        records.clear();
        std::uint32_t definitions = 0;
        std::string why;
        const bool cut = end == avail && avail < bh.capacity;
        const bool whole = ParseRecords(block, kHead, end, sealed && !torn, cut, &records, &definitions, &why);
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

        std::uint64_t lostHere = 0;  // of this block's thread, before its first event
        bool sawEvent = false, delivers = false;
        std::uint64_t firstTime = 0, seqEnd = bh.firstSeq;
        auto checkGap = [&] {
            auto it = threadEnd.find(bh.threadId);
            if (it != threadEnd.end() && bh.firstSeq > it->second) {
                const std::uint64_t gap = bh.firstSeq - it->second;
                r.missingSequences += gap > lostHere ? gap - lostHere : 0;
            }
        };
        Walk(block, bh, records, &defs,
             [&](const ParsedRecord& pr, const std::uint8_t* body, std::uint64_t time, std::uint64_t seq) {
                 if (pr.kind == format::kRecordSchema) {
                     EventSchema schema;
                     std::string bad;
                     if (!ParseSchema(body, pr.size - sizeof(format::RecordHead), &schema, &bad)) return;
                     if (schemas->size() >= kMaxSchemas && schemas->count(schema.id) == 0) {
                         if (!tooManySchemas) {
                             problem(TraceProblemKind::kCorruptBlock, off + pr.offset,
                                     Printf("more than %zu schemas: the events of the others are shown raw",
                                            kMaxSchemas));
                         }
                         tooManySchemas = true;
                         return;
                     }
                     schemas->emplace(schema.id, std::move(schema));  // the first of an id holds
                     return;
                 }
                 if (!delivers) firstTime = WallTime(info, time);
                 delivers = true;
                 if (pr.kind == format::kRecordLost) {
                     const auto lb = Load<format::LostBody>(body);
                     r.eventsLost += lb.count;
                     if (!sawEvent && lb.threadId == bh.threadId) lostHere += lb.count;
                     return;
                 }
                 if (!sawEvent) {
                     checkGap();
                     sawEvent = true;
                 }
                 seqEnd = seq + 1;
                 ++r.events;
             });
        if (!sawEvent) checkGap();
        threadEnd[bh.threadId] = seqEnd;
        if (delivers) {
            TraceBlock b;
            b.offset = off;
            b.length = end;
            b.records = static_cast<std::uint32_t>(records.size());
            b.firstTimeNs = firstTime;
            b.sealed = sealed && !torn;
            b.cut = cut;
            b.keyed = true;
            b.threadId = bh.threadId;
            b.firstSeq = bh.firstSeq;
            b.baseTimeNs = bh.baseTimeNs;
            b.payloadCrc = bh.payloadCrc;
            blocks->push_back(b);
        }
        if (torn) break;
    }
}

void DecodeBlockV2(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block, const SchemaMap& schemas,
                   std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent,
                   const std::function<void(const TraceLost&)>& onLost) {
    std::size_t got = 0;
    const std::uint8_t* data = source.Read(block.offset, block.length, scratch, &got);
    if (data == nullptr || got < kHead || !ValidHeader(data)) return;
    const auto bh = Load<format::BlockHeader2>(data);
    // The bytes are read again: parse them again before trusting a size.
    std::vector<ParsedRecord> records;
    std::uint32_t definitions = 0;
    std::string why;
    ParseRecords(data, kHead, static_cast<std::uint32_t>(got), block.sealed && got == block.length,
                 block.cut || got < block.length, &records, &definitions, &why);
    if (records.size() > block.records) records.resize(block.records);
    std::vector<format::DefinitionBody> defs;
    Walk(data, bh, records, &defs,
         [&](const ParsedRecord& pr, const std::uint8_t* body, std::uint64_t time, std::uint64_t seq) {
             if (pr.kind == format::kRecordLost) {
                 if (!onLost) return;
                 const auto lb = Load<format::LostBody>(body);
                 onLost(TraceLost{lb.threadId, lb.firstSeq, lb.count, block.offset + pr.offset, WallTime(info, time),
                                  info.processId});
                 return;
             }
             if (!IsEvent(pr.kind) || !onEvent) return;
             const format::DefinitionBody& d = defs[pr.index];
             TraceEvent e;
             e.timestampNs = time;
             e.timeNs = WallTime(info, time);
             e.processId = info.processId;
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
                 auto it = schemas.find(e.schemaId);
                 if (it != schemas.end()) e.schema = &it->second;
             }
             onEvent(e);
         });
}

}  // namespace vorlog::trace::detail
