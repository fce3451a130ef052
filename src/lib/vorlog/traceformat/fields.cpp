#include "vorlog/traceformat/fields.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorlog/traceformat/format.h"
#include "vorlog/traceformat/reader.h"

namespace vorlog::trace {
namespace {

// Copies through memcpy because fields are packed without alignment, so a direct cast could read a
// misaligned address.
template <typename T>
T Load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Relies on the field types being numbered without gaps, from 1 to 14.
bool KnownType(std::uint8_t t) { return t >= format::kFieldInt8 && t <= format::kFieldTypeLast; }

}  // namespace

// Replaces whatever body held. A bad field is found only when the loop reaches it, so after false
// the body may be partly written and must not be used.
bool EncodeSchema(const EventSchema& s, std::vector<std::uint8_t>* body) {
    // Id 0 is refused here as it is in ParseSchema. Name lengths are stored in one byte, hence
    // 255. A schema without fields is valid.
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

// On failure out may already hold the id, the name and the fields before the bad one, so use it
// only after true.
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
        // The order of the tests matters: two bytes must remain before the type and length are
        // read, and only then can size - at - 2 not wrap below zero.
        if (size - at < 2 || !KnownType(body[at]) || body[at + 1] == 0 || size - at - 2 < body[at + 1]) {
            *why = "a schema record with a malformed field " + std::to_string(i);
            return false;
        }
        EventField f;
        f.type = body[at];
        f.name.assign(reinterpret_cast<const char*>(body + at + 2), body[at + 1]);
        // A field "pid" of type int32 is stored as 05 03 70 69 64, so at moves on by 2 + 3 = 5.
        at += 2 + body[at + 1];
        out->fields.push_back(std::move(f));
    }
    if (at != size) {
        *why = "a schema record with bytes after its last field";
        return false;
    }
    return true;
}

namespace {

std::string SignedText(const FieldValue& v) { return std::to_string(v.i); }
std::string UnsignedText(const FieldValue& v) { return std::to_string(v.u); }
std::string BoolText(const FieldValue& v) { return v.i != 0 ? "true" : "false"; }

std::string DoubleText(const FieldValue& v) {
    // The shortest text that reads back to the same double: 0.1, not 0.10000000000000001.
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.d);
    return std::string(buf, r.ptr);
}

std::string PointerText(const FieldValue& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v.u);
    return buf;
}

std::string GuidText(const FieldValue& v) { return FormatGuid(v.data); }

std::string BytesText(const FieldValue& v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::uint32_t i = 0; i < v.size; ++i) {
        s.push_back(kDigits[v.data[i] >> 4]);
        s.push_back(kDigits[v.data[i] & 0xF]);
    }
    return s;
}

std::string StringText(const FieldValue& v) {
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
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else {
            s.push_back(static_cast<char>(c));  // UTF-8 passes through
        }
    }
    s.push_back('"');
    return s;
}

// One row per field type, in the order of format::FieldType: a new type is
// a row here (and its public VORLOG_FIELD_ number).
constexpr FieldTypeInfo kFieldTypes[] = {
    {format::kFieldInt8, "int8", 1, FieldValueKind::kSigned, FieldJson::kNumber, SignedText},
    {format::kFieldUInt8, "uint8", 1, FieldValueKind::kUnsigned, FieldJson::kNumber, UnsignedText},
    {format::kFieldInt16, "int16", 2, FieldValueKind::kSigned, FieldJson::kNumber, SignedText},
    {format::kFieldUInt16, "uint16", 2, FieldValueKind::kUnsigned, FieldJson::kNumber, UnsignedText},
    {format::kFieldInt32, "int32", 4, FieldValueKind::kSigned, FieldJson::kNumber, SignedText},
    {format::kFieldUInt32, "uint32", 4, FieldValueKind::kUnsigned, FieldJson::kNumber, UnsignedText},
    {format::kFieldInt64, "int64", 8, FieldValueKind::kSigned, FieldJson::kNumber, SignedText},
    {format::kFieldUInt64, "uint64", 8, FieldValueKind::kUnsigned, FieldJson::kNumber, UnsignedText},
    {format::kFieldDouble, "double", 8, FieldValueKind::kDouble, FieldJson::kDouble, DoubleText},
    {format::kFieldBool, "bool", 1, FieldValueKind::kBool, FieldJson::kBool, BoolText},
    {format::kFieldString, "string", 0, FieldValueKind::kData, FieldJson::kUtf8, StringText},
    {format::kFieldBytes, "bytes", 0, FieldValueKind::kData, FieldJson::kText, BytesText},
    {format::kFieldGuid, "guid", 16, FieldValueKind::kData, FieldJson::kText, GuidText},
    {format::kFieldPointer, "pointer", 8, FieldValueKind::kUnsigned, FieldJson::kText, PointerText},
};

constexpr bool TableInTypeOrder() {
    std::uint8_t expected = format::kFieldInt8;
    for (const FieldTypeInfo& row : kFieldTypes) {
        if (row.type != expected++) return false;
    }
    return expected == format::kFieldTypeLast + 1;
}
static_assert(TableInTypeOrder(), "one row per field type, in type order");

// Little-endian, as the writer stored it; sign-extended for signed fields.
std::uint64_t LoadUnsigned(const std::uint8_t* q, std::uint8_t size) {
    std::uint64_t v = 0;
    for (std::uint8_t k = size; k-- > 0;) v = (v << 8) | q[k];
    return v;
}

std::int64_t LoadSigned(const std::uint8_t* q, std::uint8_t size) {
    const std::uint64_t u = LoadUnsigned(q, size);
    const unsigned shift = 64u - 8u * size;
    return static_cast<std::int64_t>(u << shift) >> shift;
}

}  // namespace

const FieldTypeInfo* FieldTypeOf(std::uint8_t type) {
    if (!KnownType(type)) return nullptr;
    return &kFieldTypes[type - format::kFieldInt8];
}

bool DecodeFields(const EventSchema& schema, const std::uint8_t* p, std::uint32_t size, std::vector<FieldValue>* out,
                  std::string* why) {
    out->clear();
    std::uint32_t at = 0;
    for (const EventField& f : schema.fields) {
        const FieldTypeInfo* info = FieldTypeOf(f.type);
        std::uint32_t need = 0;
        if (info != nullptr && info->size != 0) {
            need = info->size;
        } else if (info != nullptr && size - at >= 2) {
            need = 2 + Load<std::uint16_t>(p + at);
        }
        if (need == 0 || size - at < need) {
            *why = "the payload ends inside field \"" + f.name + "\"";
            return false;
        }
        const std::uint8_t* q = p + at;
        FieldValue v;
        v.field = &f;
        switch (info->value) {
            case FieldValueKind::kSigned: v.i = LoadSigned(q, info->size); break;
            case FieldValueKind::kUnsigned: v.u = LoadUnsigned(q, info->size); break;
            case FieldValueKind::kBool: v.i = q[0] != 0; break;
            case FieldValueKind::kDouble: v.d = Load<double>(q); break;
            case FieldValueKind::kData:
                v.data = info->size != 0 ? q : q + 2;
                v.size = info->size != 0 ? need : need - 2;
                break;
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
    const FieldTypeInfo* info = FieldTypeOf(type);
    return info != nullptr ? info->name : "unknown";
}

bool IsIntegerField(std::uint8_t t) { return t >= format::kFieldInt8 && t <= format::kFieldUInt64; }
bool IsSignedField(std::uint8_t t) {
    const FieldTypeInfo* info = FieldTypeOf(t);
    return info != nullptr && info->value == FieldValueKind::kSigned;
}

std::string FieldText(const FieldValue& v) {
    const FieldTypeInfo* info = FieldTypeOf(v.field->type);
    return info != nullptr ? info->text(v) : "?";
}

// Uses only data and size. Valid sequences are copied unchanged; the code point is computed just
// to check them.
std::string FieldUtf8(const FieldValue& v) {
    std::string s;
    const std::uint8_t* p = v.data;
    const std::uint32_t n = v.size;
    std::uint32_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // The lead byte's top bits give the sequence length; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        std::uint32_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // Each continuation byte adds six bits: E2 82 AC starts with 2, then gives 0x82, then
        // 0x20AC. The loop stops at the first bad byte, and ok already ensures that the sequence
        // fits in the data.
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
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // kept. A cut-off E2 82 therefore yields two U+FFFD, one per byte.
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
