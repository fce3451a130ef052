// libFuzzer target: the trace decoder on arbitrary bytes, in every format
// version (the seeds hold version-1 and version-2 files with definitions,
// events, lost-events records, schema records and typed events). Beyond not
// crashing, every delivered event and every decoded field must lie inside the
// input, and the lost-events records delivered must add up to the count the
// result reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t delivered = 0, lost = 0;
    std::vector<vorlog::trace::FieldValue> values;
    const vorlog::trace::TraceDecodeResult r = vorlog::trace::DecodeTrace(
        data, size,
        [&](const vorlog::trace::TraceEvent& e) {
            if (e.payload < data || e.payload + e.payloadSize > data + size) std::abort();
            ++delivered;
            if (e.schema == nullptr) return;
            std::string why;
            if (!vorlog::trace::DecodeFields(*e.schema, e.payload, e.payloadSize, &values, &why)) return;
            if (values.size() != e.schema->fields.size()) std::abort();
            for (const vorlog::trace::FieldValue& v : values) {
                if (v.data != nullptr && (v.data < e.payload || v.data + v.size > e.payload + e.payloadSize)) std::abort();
                (void)vorlog::trace::FieldText(v);
                (void)vorlog::trace::FieldUtf8(v);
            }
        },
        [&](const vorlog::trace::TraceLost& l) {
            if (l.offset >= size) std::abort();
            lost += l.count;
        });
    if (delivered != r.events) std::abort();
    if (r.info.versionMajor == 2 && static_cast<std::uint32_t>(lost) != r.eventsLost) std::abort();
    return 0;
}
