// libFuzzer target: the trace decoder on arbitrary bytes, schema records and
// typed events included. Beyond not crashing, every delivered event and every
// decoded field must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t delivered = 0;
    std::vector<vorlog::trace::FieldValue> values;
    const vorlog::trace::TraceDecodeResult r =
        vorlog::trace::DecodeTrace(data, size, [&](const vorlog::trace::TraceEvent& e) {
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
        });
    if (delivered != r.events) std::abort();
    return 0;
}
