// libFuzzer target: the trace decoder on arbitrary bytes, in both format
// versions (the seeds hold a version-1 file and a version-2 file with
// definitions, events and a lost-events record). Beyond not crashing, every
// delivered event must lie inside the input, and the lost-events records
// delivered must add up to the count the result reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorlog/traceformat/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t delivered = 0, lost = 0;
    const vorlog::trace::TraceDecodeResult r = vorlog::trace::DecodeTrace(
        data, size,
        [&](const vorlog::trace::TraceEvent& e) {
            if (e.payload < data || e.payload + e.payloadSize > data + size) std::abort();
            ++delivered;
        },
        [&](const vorlog::trace::TraceLost& l) {
            if (l.offset >= size) std::abort();
            lost += l.count;
        });
    if (delivered != r.events) std::abort();
    if (r.info.versionMajor == 2 && static_cast<std::uint32_t>(lost) != r.eventsLost) std::abort();
    return 0;
}
