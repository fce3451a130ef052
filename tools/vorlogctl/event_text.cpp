#include "event_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/format.h"

namespace vorlogctl {


std::string EventTime(std::uint64_t ns, bool local) {
    if (!local) return vorlog::trace::FormatUtc(ns);
    const time_t sec = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    localtime_r(&sec, &t);
    const long off = t.tm_gmtoff;
    // The sign is printed on its own, so only the size is split up: -12600 seconds gives 12600,
    // then 3 hours and 30 minutes, shown as -03:30.
    const int a = static_cast<int>(std::labs(off) % 86400);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(ns % 1000000000u),
                  off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return buf;
}

std::string HexText(const std::uint8_t* p, std::uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xA3 becomes "a3".
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0xF]);
    }
    return out;
}

namespace {

bool Decode(const vorlog::trace::TraceEvent& e, std::vector<vorlog::trace::FieldValue>* values, std::string* why) {
    if (e.schema == nullptr) {
        *why = "no schema record " + std::to_string(e.schemaId) + " in the file";
        return false;
    }
    // The decoder's own reason is put behind the prefix; the right side is built before why is
    // overwritten.
    if (!vorlog::trace::DecodeFields(*e.schema, e.payload, e.payloadSize, values, why)) {
        *why = "the fields do not match the schema: " + *why;
        return false;
    }
    return true;
}

}  // namespace

bool FieldsText(const vorlog::trace::TraceEvent& e, std::string* out, std::string* why) {
    std::vector<vorlog::trace::FieldValue> values;
    if (!Decode(e, &values, why)) return false;
    out->clear();
    for (const auto& v : values) {
        if (!out->empty()) out->push_back(' ');
        *out += v.field->name + "=" + vorlog::trace::FieldText(v);
    }
    return true;
}

bool FieldsJson(const vorlog::trace::TraceEvent& e, nlohmann::ordered_json* out, std::string* why) {
    std::vector<vorlog::trace::FieldValue> values;
    if (!Decode(e, &values, why)) return false;
    *out = nlohmann::ordered_json::object();
    for (const auto& v : values) {
        const vorlog::trace::FieldTypeInfo* info = vorlog::trace::FieldTypeOf(v.field->type);
        nlohmann::ordered_json j;
        switch (info != nullptr ? info->json : vorlog::trace::FieldJson::kText) {
            case vorlog::trace::FieldJson::kNumber:
                if (info->value == vorlog::trace::FieldValueKind::kSigned) {
                    j = v.i;
                } else {
                    j = v.u;
                }
                break;
            case vorlog::trace::FieldJson::kBool: j = v.i != 0; break;
            case vorlog::trace::FieldJson::kDouble: j = v.d; break;  // NaN and infinities become null
            case vorlog::trace::FieldJson::kUtf8: j = vorlog::trace::FieldUtf8(v); break;
            case vorlog::trace::FieldJson::kText: j = vorlog::trace::FieldText(v); break;
        }
        (*out)[v.field->name] = std::move(j);
    }
    return true;
}

std::string OpcodeText(std::uint8_t opcode) {
    if (opcode == 1) return "start";  // VORLOG_OPCODE_START, VORLOG_OPCODE_STOP
    if (opcode == 2) return "stop";
    return std::to_string(opcode);
}

}  // namespace vorlogctl
