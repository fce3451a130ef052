// The public reader of include/vorlog/reader.h, on the trace-format decoder.
#include "vorlog/reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/merge.h"
#include "vorlog/traceformat/reader.h"

struct VorlogTraceReader {
    std::string path;
    std::unique_ptr<vorlog::trace::TraceMerge> merge;
    // Copies of the schemas of the events handed out: their names stay
    // valid until the reader is closed.
    std::unordered_map<std::uint32_t, vorlog::trace::EventSchema> schemas;
    std::vector<vorlog::trace::FieldValue> fields;  // of the last event
    // Per thread, the time of its last event handed out or skipped: where
    // the span of a loss of that thread begins.
    std::unordered_map<std::uint32_t, std::uint64_t> lastEventNs;
};

namespace {

constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;

}  // namespace

extern "C" {

uint32_t VorlogTraceOpen(const char* Path, VorlogTraceReader** Reader) {
    if (Path == nullptr || Reader == nullptr) return kErrorInvalidParameter;
    *Reader = nullptr;
    auto* r = new (std::nothrow) VorlogTraceReader;
    if (r == nullptr) return kErrorNotEnoughMemory;
    try {
        r->path = Path;
        // The file is read a block at a time, when its events are due, so
        // that a file of any size is read in bounded memory.
        r->merge = std::make_unique<vorlog::trace::TraceMerge>(
            1,
            [r](std::size_t, std::string* error) -> std::unique_ptr<vorlog::trace::TraceSource> {
                return vorlog::trace::FileSource::Open(r->path, error);
            },
            vorlog::trace::TraceMerge::Filters{{}, [](const vorlog::trace::TraceLost&, std::size_t) { return true; }});
        r->merge->Scan();
    } catch (const std::bad_alloc&) {
        delete r;
        return kErrorNotEnoughMemory;
    }
    const auto& in = r->merge->input(0);
    if (!in.readable) {
        delete r;
        return VORLOG_ERROR_FILE_NOT_FOUND;
    }
    if (!in.result.headerOk && !in.result.noHeaderYet) {
        delete r;
        return VORLOG_ERROR_INVALID_DATA;
    }
    *Reader = r;
    return 0;
}

uint32_t VorlogTraceGetInfo(VorlogTraceReader* r, VorlogTraceFileInfo* info) {
    if (r == nullptr || info == nullptr) return kErrorInvalidParameter;
    std::memset(info, 0, sizeof *info);
    const auto& res = r->merge->input(0).result;
    info->VersionMajor = res.info.versionMajor;
    info->VersionMinor = res.info.versionMinor;
    info->FileNumber = res.info.fileNumber;
    info->ProcessId = res.info.processId;
    info->EventsLost = res.eventsLost;
    info->SessionStartNs = res.info.startRealtimeNs;
    info->Events = res.events;
    info->MissingSequences = res.missingSequences;
    info->Problems = static_cast<uint32_t>(res.problems.size());  // the listed ones: each has its text
    std::snprintf(info->LoggerName, sizeof info->LoggerName, "%s", res.info.loggerName.c_str());
    return 0;
}

}  // extern "C"

namespace {

void FillEvent(VorlogTraceReader* r, const vorlog::trace::TraceEvent& e, VorlogTraceEvent* event) {
    VorlogTraceEvent o{};
    o.TimeNs = e.timeNs;
    o.ProcessId = e.processId;
    o.ThreadId = e.threadId;
    o.Sequence = e.sequence;
    std::memcpy(&o.Provider, e.provider, sizeof o.Provider);
    o.Descriptor = {e.id, e.version, e.channel, e.level, e.opcode, e.task, e.keyword};
    o.Payload = e.payload;
    o.PayloadSize = e.payloadSize;
    o.Typed = e.typed ? 1 : 0;
    if (e.schema != nullptr) {
        const auto& kept = r->schemas.try_emplace(e.schemaId, *e.schema).first->second;
        o.Name = kept.name.c_str();
        std::string why;
        if (!vorlog::trace::DecodeFields(kept, e.payload, e.payloadSize, &r->fields, &why)) r->fields.clear();
    }
    o.FieldCount = static_cast<uint32_t>(r->fields.size());
    *event = o;
}

// The next record; a loss only when wantLoss, else losses are passed over.
uint32_t NextRecord(VorlogTraceReader* r, bool wantLoss, uint32_t* kind, VorlogTraceEvent* event,
                    VorlogTraceLoss* loss) {
    r->fields.clear();
    vorlog::trace::MergedRecord m;
    try {
        for (;;) {
            if (!r->merge->Next(&m)) return VORLOG_ERROR_NO_MORE_ITEMS;
            if (m.event != nullptr) {
                r->lastEventNs[m.event->threadId] = m.event->timeNs;
                FillEvent(r, *m.event, event);
                *kind = VORLOG_TRACE_RECORD_EVENT;
                return 0;
            }
            if (!wantLoss) continue;
            const vorlog::trace::TraceLost& l = *m.lost;
            VorlogTraceLoss o{};
            o.TimeNs = l.timeNs;
            const auto last = r->lastEventNs.find(l.threadId);
            o.BeginNs = last != r->lastEventNs.end() ? last->second : 0;
            o.ProcessId = l.processId;
            o.ThreadId = l.threadId;
            o.FirstSequence = l.firstSequence;
            o.Count = l.count;
            *loss = o;
            *kind = VORLOG_TRACE_RECORD_LOSS;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        r->fields.clear();
        return kErrorNotEnoughMemory;
    }
}

}  // namespace

extern "C" {

uint32_t VorlogTraceNext(VorlogTraceReader* r, VorlogTraceEvent* event) {
    if (r == nullptr || event == nullptr) return kErrorInvalidParameter;
    uint32_t kind = 0;
    return NextRecord(r, false, &kind, event, nullptr);
}

uint32_t VorlogTraceNextRecord(VorlogTraceReader* r, uint32_t* kind, VorlogTraceEvent* event, VorlogTraceLoss* loss) {
    if (r == nullptr || kind == nullptr || event == nullptr || loss == nullptr) return kErrorInvalidParameter;
    return NextRecord(r, true, kind, event, loss);
}

uint32_t VorlogTraceIsLive(VorlogTraceReader* r, uint32_t* live) {
    if (r == nullptr || live == nullptr) return kErrorInvalidParameter;
    *live = r->merge->input(0).live ? 1 : 0;
    return 0;
}

uint32_t VorlogTraceGetField(VorlogTraceReader* r, uint32_t index, VorlogTraceField* field) {
    if (r == nullptr || field == nullptr) return kErrorInvalidParameter;
    if (index >= r->fields.size()) return VORLOG_ERROR_NO_MORE_ITEMS;
    const auto& v = r->fields[index];
    // Name points into the reader's schema copy. The three number members are filled whatever the
    // type is, so the caller picks one by Type.
    field->Name = v.field->name.c_str();
    field->Type = v.field->type;
    field->Int = v.i;
    field->UInt = v.u;
    field->Double = v.d;
    field->Data = v.data;
    field->Size = v.size;
    return 0;
}

uint32_t VorlogTraceGetProblem(VorlogTraceReader* r, uint32_t index, char* text, size_t size) {
    if (r == nullptr || text == nullptr || size == 0) return kErrorInvalidParameter;
    if (index >= r->merge->input(0).result.problems.size()) return VORLOG_ERROR_NO_MORE_ITEMS;
    const auto& p = r->merge->input(0).result.problems[index];
    const int n = std::snprintf(text, size, "%s at offset %llu: %s", vorlog::trace::ProblemKindName(p.kind),
                                static_cast<unsigned long long>(p.offset), p.message.c_str());
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : VORLOG_ERROR_INSUFFICIENT_BUFFER;
}

// Null is accepted. Names and field pointers obtained from the reader end here.
void VorlogTraceClose(VorlogTraceReader* r) { delete r; }

}  // extern "C"
