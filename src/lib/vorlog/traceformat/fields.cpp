#include "vorlog/traceformat/fields.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vorlog/traceformat/format.h"
#include "vorlog/traceformat/reader.h"

namespace vorlog::trace {
namespace {

template <typename T>
T Load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool KnownType(std::uint8_t t) { return t >= format::kFieldInt8 && t <= format::kFieldTypeLast; }

}  // namespace

bool EncodeSchema(const EventSchema& s, std::vector<std::uint8_t>* body) {
    if (s.id == 0 || s.name.empty() || s.name.size() > 255 || s.fields.size() > format::kMaxSchemaFields) return false;
    format::SchemaHead h{};
    h.id = s.id;
    h.fieldCount = static_cast<std::uint8_t>(s.fields.size());
    h.nameLength = static_cast<std::uint8_t>(s.name.size());
    body->resize(sizeof h);
    std::memcpy(body->data(), &h, sizeof h);
    body->insert(body->end(), s.name.begin(), s.name.end());
    for (const EventField& f : s.fields) {
        if (!KnownType(f.type) || f.name.empty() || f.name.size() > 255) return false;
        body->push_back(f.type);
        body->push_back(static_cast<std::uint8_t>(f.name.size()));
        body->insert(body->end(), f.name.begin(), f.name.end());
    }
    return true;
}

bool ParseSchema(const std::uint8_t* body, std::size_t size, EventSchema* out, std::string* why) {
    if (size < sizeof(format::SchemaHead)) {
        *why = "a schema record shorter than its head";
        return false;
    }
    const auto h = Load<format::SchemaHead>(body);
    if (h.id == 0 || h.fieldCount > format::kMaxSchemaFields || h.nameLength == 0) {
        *why = "a schema record with an impossible head";
        return false;
    }
    std::size_t at = sizeof h;
    if (size - at < h.nameLength) {
        *why = "a schema record whose name runs past its end";
        return false;
    }
    out->id = h.id;
    out->name.assign(reinterpret_cast<const char*>(body + at), h.nameLength);
    at += h.nameLength;
    out->fields.clear();
    for (std::uint32_t i = 0; i < h.fieldCount; ++i) {
        if (size - at < 2 || !KnownType(body[at]) || body[at + 1] == 0 || size - at - 2 < body[at + 1]) {
            *why = "a schema record with a malformed field " + std::to_string(i);
            return false;
        }
        EventField f;
        f.type = body[at];
        f.name.assign(reinterpret_cast<const char*>(body + at + 2), body[at + 1]);
        at += 2 + body[at + 1];
        out->fields.push_back(std::move(f));
    }
    if (at != size) {
        *why = "a schema record with bytes after its last field";
        return false;
    }
    return true;
}

bool DecodeFields(const EventSchema& schema, const std::uint8_t* p, std::uint32_t size, std::vector<FieldValue>* out,
                  std::string* why) {
    out->clear();
    std::uint32_t at = 0;
    for (const EventField& f : schema.fields) {
        FieldValue v;
        v.field = &f;
        std::uint32_t need = 0;
        switch (f.type) {
            case format::kFieldInt8: case format::kFieldUInt8: case format::kFieldBool: need = 1; break;
            case format::kFieldInt16: case format::kFieldUInt16: need = 2; break;
            case format::kFieldInt32: case format::kFieldUInt32: need = 4; break;
            case format::kFieldInt64: case format::kFieldUInt64: case format::kFieldDouble: case format::kFieldPointer:
                need = 8;
                break;
            case format::kFieldGuid: need = 16; break;
            case format::kFieldString: case format::kFieldBytes:
                if (size - at < 2) break;
                need = 2 + Load<std::uint16_t>(p + at);
                break;
        }
        if (need == 0 || size - at < need) {
            *why = "the payload ends inside field \"" + f.name + "\"";
            return false;
        }
        const std::uint8_t* q = p + at;
        switch (f.type) {
            case format::kFieldInt8: v.i = static_cast<std::int8_t>(q[0]); break;
            case format::kFieldUInt8: v.u = q[0]; break;
            case format::kFieldBool: v.i = q[0] != 0; break;
            case format::kFieldInt16: v.i = Load<std::int16_t>(q); break;
            case format::kFieldUInt16: v.u = Load<std::uint16_t>(q); break;
            case format::kFieldInt32: v.i = Load<std::int32_t>(q); break;
            case format::kFieldUInt32: v.u = Load<std::uint32_t>(q); break;
            case format::kFieldInt64: v.i = Load<std::int64_t>(q); break;
            case format::kFieldUInt64: case format::kFieldPointer: v.u = Load<std::uint64_t>(q); break;
            case format::kFieldDouble: v.d = Load<double>(q); break;
            case format::kFieldGuid: v.data = q; v.size = 16; break;
            case format::kFieldString: case format::kFieldBytes: v.data = q + 2; v.size = need - 2; break;
        }
        at += need;
        out->push_back(v);
    }
    if (at != size) {
        *why = std::to_string(size - at) + " bytes after the last field";
        return false;
    }
    return true;
}

const char* FieldTypeName(std::uint8_t type) {
    switch (type) {
        case format::kFieldInt8: return "int8";
        case format::kFieldUInt8: return "uint8";
        case format::kFieldInt16: return "int16";
        case format::kFieldUInt16: return "uint16";
        case format::kFieldInt32: return "int32";
        case format::kFieldUInt32: return "uint32";
        case format::kFieldInt64: return "int64";
        case format::kFieldUInt64: return "uint64";
        case format::kFieldDouble: return "double";
        case format::kFieldBool: return "bool";
        case format::kFieldString: return "string";
        case format::kFieldBytes: return "bytes";
        case format::kFieldGuid: return "guid";
        case format::kFieldPointer: return "pointer";
    }
    return "unknown";
}

bool IsIntegerField(std::uint8_t t) { return t >= format::kFieldInt8 && t <= format::kFieldUInt64; }
bool IsSignedField(std::uint8_t t) {
    return t == format::kFieldInt8 || t == format::kFieldInt16 || t == format::kFieldInt32 || t == format::kFieldInt64;
}

std::string FieldText(const FieldValue& v) {
    char buf[64];
    const std::uint8_t t = v.field->type;
    if (IsSignedField(t)) {
        std::snprintf(buf, sizeof buf, "%" PRId64, v.i);
        return buf;
    }
    if (IsIntegerField(t)) {
        std::snprintf(buf, sizeof buf, "%" PRIu64, v.u);
        return buf;
    }
    switch (t) {
        case format::kFieldBool: return v.i != 0 ? "true" : "false";
        case format::kFieldDouble: {
            // The shortest text that reads back to the same double: 0.1, not 0.10000000000000001.
            const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.d);
            return std::string(buf, r.ptr);
        }
        case format::kFieldPointer: std::snprintf(buf, sizeof buf, "0x%" PRIx64, v.u); return buf;
        case format::kFieldGuid: return FormatGuid(v.data);
        case format::kFieldBytes: {
            static const char kDigits[] = "0123456789abcdef";
            std::string s;
            for (std::uint32_t i = 0; i < v.size; ++i) {
                s.push_back(kDigits[v.data[i] >> 4]);
                s.push_back(kDigits[v.data[i] & 0xF]);
            }
            return s;
        }
        case format::kFieldString: {
            std::string s = "\"";
            for (std::uint32_t i = 0; i < v.size; ++i) {
                const unsigned char c = v.data[i];
                if (c == '"' || c == '\\') {
                    s.push_back('\\');
                    s.push_back(static_cast<char>(c));
                } else if (c == '\n') {
                    s += "\\n";
                } else if (c == '\t') {
                    s += "\\t";
                } else if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    s += buf;
                } else {
                    s.push_back(static_cast<char>(c));  // UTF-8 passes through
                }
            }
            s.push_back('"');
            return s;
        }
    }
    return "?";
}

std::string FieldUtf8(const FieldValue& v) {
    std::string s;
    const std::uint8_t* p = v.data;
    const std::uint32_t n = v.size;
    std::uint32_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::uint32_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::uint32_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            s += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        s.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    return s;
}

}  // namespace vorlog::trace
