// libFuzzer target: the trace decoder on arbitrary bytes. Beyond not
// crashing, every delivered event must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorlog/traceformat/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t delivered = 0;
    const vorlog::trace::TraceDecodeResult r =
        vorlog::trace::DecodeTrace(data, size, [&](const vorlog::trace::TraceEvent& e) {
            if (e.payload < data || e.payload + e.payloadSize > data + size) std::abort();
            ++delivered;
        });
    if (delivered != r.events) std::abort();
    return 0;
}
