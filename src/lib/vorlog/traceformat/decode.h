// What the decoders of the two format versions share (reader.cpp holds the
// sources, the file header and the dispatch, text.cpp the text forms).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorlog/traceformat/format.h"
#include "vorlog/traceformat/reader.h"

namespace vorlog::trace::detail {

template <typename T>
T Load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Collects the problems of a scan, up to kMaxListedProblems.
struct Problems {
    TraceDecodeResult* result;
    void operator()(TraceProblemKind kind, std::uint64_t offset, std::string message) const {
        if (result->problems.size() < kMaxListedProblems) {
            result->problems.push_back({kind, offset, std::move(message)});
        } else {
            ++result->unlistedProblems;
        }
    }
};

// The first offset at or after `from`, in steps of `step`, where `valid`
// accepts the `headerBytes` there; the source's size when there is none.
// Reads the source in windows, not whole.
std::uint64_t FindHeader(TraceSource& source, std::uint64_t from, std::uint32_t step, std::uint32_t headerBytes,
                         const std::function<bool(const std::uint8_t*)>& valid);

// True when the bytes from `from` to the end are all zero.
bool ZeroToEnd(TraceSource& source, std::uint64_t from);

// Wall clock of an event-clock value of the file.
inline std::uint64_t WallTime(const TraceFileInfo& info, std::uint64_t clock) {
    return info.startRealtimeNs + (clock - info.startMonotonicNs);
}

void ScanV1(TraceSource& source, const TraceFileInfo& info, TraceDecodeResult& r, const Problems& problem,
            std::vector<TraceBlock>* blocks);
void DecodeBlockV1(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block,
                   std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent);

void ScanV2(TraceSource& source, const TraceFileInfo& info, const ScanOptions& options, TraceDecodeResult& r,
            const Problems& problem, std::vector<TraceBlock>* blocks, SchemaMap* schemas);
void DecodeBlockV2(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block, const SchemaMap& schemas,
                   std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent,
                   const std::function<void(const TraceLost&)>& onLost);

}  // namespace vorlog::trace::detail
