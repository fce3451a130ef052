#include "vorlog/traceformat/merge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <tuple>

namespace vorlog::trace {
namespace {

// A file's index and schemas are kept from its scan to its merge while they
// fit these bounds; beyond them a file is scanned again when its turn comes.
constexpr std::size_t kRetainedBytes = std::size_t{64} << 20;
constexpr std::size_t kRetainedFiles = 128;  // each keeps a descriptor open
constexpr std::size_t kSchemaCost = 512;     // bytes a kept schema is counted as

enum class Kind : std::uint8_t { kFile, kBlock, kCursor };

struct Entry {
    std::uint64_t time;
    std::size_t input;
    std::uint64_t offset;
    std::uint32_t index;
    Kind kind;
    std::size_t ref;  // block of the file, or cursor

    bool operator>(const Entry& o) const {
        if (time != o.time) return time > o.time;
        if (input != o.input) return input > o.input;
        if (offset != o.offset) return offset > o.offset;
        if (index != o.index) return index > o.index;
        return kind > o.kind;
    }
};

struct File {
    std::unique_ptr<TraceSource> source;
    std::vector<TraceBlock> blocks;
    SchemaMap schemas;
    std::size_t blocksLeft = 0;
    std::uint64_t firstTime = std::numeric_limits<std::uint64_t>::max();
};

// A loaded block: its bytes and its kept records, delivered in record order.
struct Cursor {
    std::size_t input = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<TraceEvent> events;
    std::vector<std::uint32_t> eventIndex;  // the record's place in the block
    std::vector<TraceLost> losts;
    std::vector<std::uint32_t> lostIndex;
    std::size_t nextEvent = 0, nextLost = 0;

    bool done() const { return nextEvent >= events.size() && nextLost >= losts.size(); }
    bool lostFirst() const {
        return nextLost < losts.size() && (nextEvent >= events.size() || lostIndex[nextLost] < eventIndex[nextEvent]);
    }
    Entry head(std::size_t ref) const {
        const bool lost = lostFirst();
        return Entry{lost ? losts[nextLost].timeNs : events[nextEvent].timeNs, input, offset,
                     lost ? lostIndex[nextLost] : eventIndex[nextEvent], Kind::kCursor, ref};
    }
};

// A block delivered at the current time: how many of its records (events
// and lost-events records) went out, and its checksum when it was sealed.
using BlockName = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t>;
struct Delivered {
    std::uint32_t records = 0;
    bool sealed = false;
    std::uint32_t payloadCrc = 0;
};

}  // namespace

struct TraceMerge::State {
    Opener opener;
    Filters filters;
    std::vector<Input> inputs;
    std::vector<File> files;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    std::vector<std::unique_ptr<Cursor>> cursors;
    std::vector<std::size_t> freeCursors;
    std::size_t current = std::numeric_limits<std::size_t>::max();  // the cursor of the record handed out last
    bool scanned = false;
    // The blocks delivered whose first record has the time deliveredAt.
    std::uint64_t deliveredAt = 0;
    std::map<BlockName, Delivered> delivered;
    std::uint64_t duplicateBlocks = 0, duplicateRecords = 0;

    // Records of the block at its start that a copy delivered already.
    Delivered* Copy(const TraceFileInfo& info, const TraceBlock& b, std::uint32_t* skip) {
        *skip = 0;
        if (!b.keyed) return nullptr;
        // Blocks are loaded in the order of their first record's time: a copy
        // has the time of the one before it, and an earlier time is past.
        if (b.firstTimeNs != deliveredAt) {
            delivered.clear();
            deliveredAt = b.firstTimeNs;
        }
        const BlockName name{info.processId, info.startRealtimeNs, info.startMonotonicNs,
                             b.threadId,     b.firstSeq,           b.baseTimeNs};
        auto [it, added] = delivered.try_emplace(name);
        if (added) return &it->second;
        // Two whole blocks that differ are two blocks, however alike their names.
        if (b.sealed && it->second.sealed && b.payloadCrc != it->second.payloadCrc) return nullptr;
        *skip = it->second.records;
        return &it->second;
    }

    std::unique_ptr<TraceSource> Open(std::size_t i, std::string* error) { return opener(i, error); }

    void Release(std::size_t i) {
        File& f = files[i];
        if (f.blocksLeft == 0 || --f.blocksLeft != 0) return;
        f.source.reset();
        std::vector<TraceBlock>().swap(f.blocks);
        SchemaMap().swap(f.schemas);
    }

    void Expand(std::size_t i) {
        File& f = files[i];
        if (f.source == nullptr) {
            std::string error;
            f.source = Open(i, &error);
            if (f.source == nullptr) return;  // gone since the scan
            ScanTrace(*f.source, ScanOptions{inputs[i].live}, &f.blocks, &f.schemas);
        }
        f.blocksLeft = f.blocks.size();
        for (std::size_t b = 0; b < f.blocks.size(); ++b) {
            heap.push(Entry{f.blocks[b].firstTimeNs, i, f.blocks[b].offset, 0, Kind::kBlock, b});
        }
        if (f.blocks.empty()) f.source.reset();
    }

    void Load(std::size_t i, std::size_t b) {
        File& f = files[i];
        std::size_t ref;
        if (!freeCursors.empty()) {
            ref = freeCursors.back();
            freeCursors.pop_back();
        } else {
            ref = cursors.size();
            cursors.push_back(std::make_unique<Cursor>());
        }
        Cursor& c = *cursors[ref];
        c.input = i;
        c.offset = f.blocks[b].offset;
        const TraceBlock& block = f.blocks[b];
        std::uint32_t skip = 0;
        Delivered* seen = Copy(inputs[i].result.info, block, &skip);
        std::uint32_t index = 0;
        DecodeBlock(
            *f.source, inputs[i].result.info, block, f.schemas, &c.bytes,
            [&](const TraceEvent& e) {
                if (index >= skip && (!filters.event || filters.event(e, i))) {
                    c.events.push_back(e);
                    c.eventIndex.push_back(index);
                }
                ++index;
            },
            [&](const TraceLost& l) {
                if (index >= skip && filters.lost && filters.lost(l, i)) {
                    c.losts.push_back(l);
                    c.lostIndex.push_back(index);
                }
                ++index;
            });
        if (skip != 0) {
            ++duplicateBlocks;
            duplicateRecords += std::min(skip, index);
        }
        if (seen != nullptr && index > seen->records) {
            *seen = Delivered{index, block.sealed, block.payloadCrc};
        }
        if (c.done()) {
            Free(ref);
            Release(i);
            return;
        }
        heap.push(c.head(ref));
    }

    void Free(std::size_t ref) {
        Cursor& c = *cursors[ref];
        // Keeps nothing of a block: the next one may come from another file.
        std::vector<std::uint8_t>().swap(c.bytes);
        std::vector<TraceEvent>().swap(c.events);
        std::vector<std::uint32_t>().swap(c.eventIndex);
        c.losts.clear();
        c.lostIndex.clear();
        c.nextEvent = c.nextLost = 0;
        freeCursors.push_back(ref);
    }

    void Advance() {
        if (current == std::numeric_limits<std::size_t>::max()) return;
        Cursor& c = *cursors[current];
        if (c.lostFirst()) {
            ++c.nextLost;
        } else {
            ++c.nextEvent;
        }
        if (c.done()) {
            const std::size_t input = c.input;
            Free(current);
            Release(input);
        } else {
            heap.push(c.head(current));
        }
        current = std::numeric_limits<std::size_t>::max();
    }
};

TraceMerge::TraceMerge(std::size_t inputs, Opener opener, Filters filters) : s_(std::make_unique<State>()) {
    s_->opener = std::move(opener);
    s_->filters = std::move(filters);
    s_->inputs.resize(inputs);
    s_->files.resize(inputs);
}

TraceMerge::~TraceMerge() = default;

std::size_t TraceMerge::inputs() const { return s_->inputs.size(); }

const TraceMerge::Input& TraceMerge::input(std::size_t i) const { return s_->inputs[i]; }

void TraceMerge::Scan() {
    if (s_->scanned) return;
    s_->scanned = true;
    std::size_t retainedBytes = 0, retainedFiles = 0;
    for (std::size_t i = 0; i < s_->inputs.size(); ++i) {
        Input& in = s_->inputs[i];
        File& f = s_->files[i];
        f.source = s_->Open(i, &in.readError);
        if (f.source == nullptr) continue;
        in.readable = true;
        in.live = f.source->live();
        in.result = ScanTrace(*f.source, ScanOptions{in.live}, &f.blocks, &f.schemas);
        for (const TraceBlock& b : f.blocks) f.firstTime = std::min(f.firstTime, b.firstTimeNs);
        if (!f.blocks.empty()) s_->heap.push(Entry{f.firstTime, i, 0, 0, Kind::kFile, 0});
        const std::size_t cost = f.blocks.size() * sizeof(TraceBlock) + f.schemas.size() * kSchemaCost;
        if (!f.blocks.empty() && retainedFiles < kRetainedFiles && retainedBytes + cost <= kRetainedBytes) {
            retainedBytes += cost;
            ++retainedFiles;
            continue;
        }
        f.source.reset();
        std::vector<TraceBlock>().swap(f.blocks);
        SchemaMap().swap(f.schemas);
    }
}

std::uint64_t TraceMerge::duplicateBlocks() const { return s_->duplicateBlocks; }

std::uint64_t TraceMerge::duplicateRecords() const { return s_->duplicateRecords; }

bool TraceMerge::Next(MergedRecord* out) {
    Scan();
    State& s = *s_;
    s.Advance();
    while (!s.heap.empty()) {
        const Entry e = s.heap.top();
        s.heap.pop();
        switch (e.kind) {
            case Kind::kFile: s.Expand(e.input); break;
            case Kind::kBlock: s.Load(e.input, e.ref); break;
            case Kind::kCursor: {
                Cursor& c = *s.cursors[e.ref];
                *out = MergedRecord{};
                out->input = c.input;
                if (c.lostFirst()) {
                    out->lost = &c.losts[c.nextLost];
                } else {
                    out->event = &c.events[c.nextEvent];
                }
                s.current = e.ref;
                return true;
            }
        }
    }
    return false;
}

}  // namespace vorlog::trace
