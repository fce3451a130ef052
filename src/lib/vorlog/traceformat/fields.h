// Typed events (format 2.1): the schema records that name an event and its
// fields, and the decoding of a typed event's fields by its schema. The
// engine encodes schemas with EncodeSchema; every reader decodes with the
// functions here, so that the two agree on each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlog::trace {

struct EventField {
    std::uint8_t type = 0;  // format::FieldType
    std::string name;
};

struct EventSchema {
    std::uint32_t id = 0;
    std::string name;
    std::vector<EventField> fields;
};

// The body of a schema record (SchemaHead, names, field types). False when a
// name is empty or longer than 255 bytes, a type is unknown, or there are
// more than kMaxSchemaFields fields.
bool EncodeSchema(const EventSchema& schema, std::vector<std::uint8_t>* body);

// Parses a schema record's body; false with a reason when it is malformed.
bool ParseSchema(const std::uint8_t* body, std::size_t size, EventSchema* out, std::string* why);

struct FieldValue {
    const EventField* field = nullptr;
    std::int64_t i = 0;    // signed integers, bool
    std::uint64_t u = 0;   // unsigned integers, pointer
    double d = 0;          // double
    const std::uint8_t* data = nullptr;  // string, bytes, GUID: into the event's payload
    std::uint32_t size = 0;
};

// Splits a typed event's payload into its fields. False with a reason when
// the bytes do not match the schema (too few, or some left over).
bool DecodeFields(const EventSchema& schema, const std::uint8_t* payload, std::uint32_t size,
                  std::vector<FieldValue>* out, std::string* why);

// Which member of FieldValue holds a field's value.
enum class FieldValueKind : std::uint8_t { kSigned, kUnsigned, kBool, kDouble, kData };
// How JSON carries it: a number, a bool, a double (NaN and infinities as
// null), the string as UTF-8, or FieldText's text.
enum class FieldJson : std::uint8_t { kNumber, kBool, kDouble, kUtf8, kText };

// What the readers know of one field type.
struct FieldTypeInfo {
    std::uint8_t type;  // format::FieldType
    const char* name;   // "int32", "string", ...
    std::uint8_t size;  // in the payload; 0: a u16 length, then that many bytes
    FieldValueKind value;
    FieldJson json;
    std::string (*text)(const FieldValue&);  // see FieldText
};

// Null for a type the format does not know.
const FieldTypeInfo* FieldTypeOf(std::uint8_t type);

// "int32", "string", ...; "unknown" for a type the format does not know.
const char* FieldTypeName(std::uint8_t type);

// The value as dump shows it: numbers in decimal, bool as true/false, a
// string quoted with C escapes, bytes in hex, a GUID 8-4-4-4-12, a pointer 0x...
std::string FieldText(const FieldValue& v);

// A string field's bytes as valid UTF-8 (invalid sequences become U+FFFD), for JSON.
std::string FieldUtf8(const FieldValue& v);

bool IsIntegerField(std::uint8_t type);
bool IsSignedField(std::uint8_t type);

}  // namespace vorlog::trace
