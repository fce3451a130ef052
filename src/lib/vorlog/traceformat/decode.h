// What the decoders of the two format versions share (reader.cpp holds the
// file header and the dispatch, text.cpp the text forms).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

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

using ProblemFn = std::function<void(TraceProblemKind, std::uint64_t, std::string)>;
using SchemaMap = std::unordered_map<std::uint32_t, EventSchema>;

void DecodeV1(const std::uint8_t* data, std::size_t size, const format::FileHeader& fh, TraceDecodeResult& r,
              const ProblemFn& problem, const std::function<void(const TraceEvent&)>& onEvent);

// With collectSchemas, only gathers the file's schema records: a typed event
// may come before the schema record (in a block of another thread) that
// describes it.
void DecodeV2(const std::uint8_t* data, std::size_t size, const format::FileHeader& fh, TraceDecodeResult& r,
              const ProblemFn& problem, const std::function<void(const TraceEvent&)>& onEvent,
              const std::function<void(const TraceLost&)>& onLost, SchemaMap* schemas, bool collectSchemas);

}  // namespace vorlog::trace::detail
