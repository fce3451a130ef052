#include "vorlog/platform/posix/trace/schemas.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

static_assert(VORLOG_FIELD_INT8 == format::kFieldInt8 && VORLOG_FIELD_POINTER == format::kFieldPointer);
static_assert(VORLOG_FIELD_STRING == format::kFieldString && VORLOG_FIELD_GUID == format::kFieldGuid);
static_assert(VORLOG_MAX_FIELDS == format::kMaxSchemaFields);

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> byContent;  // the body without its id
    std::uint32_t next = 1;
};

// Never destroyed: events may be written from static destructors.
Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

bool BoundedLength(const char* s, std::size_t* n) {
    if (s == nullptr) return false;
    *n = strnlen(s, 256);
    return *n > 0 && *n <= 255;
}

}  // namespace

std::atomic<const SchemaBlob*> g_schemaTable[kMaxSchemas + 1];

void SchemasForgetInChild() { new (&TheRegistry().mutex) std::mutex; }

std::uint32_t RegisterSchema(const VorlogEventSchema& s, std::uint32_t* id) {
    EventSchema schema;
    std::size_t n = 0;
    if (!BoundedLength(s.Name, &n) || s.FieldCount > format::kMaxSchemaFields ||
        (s.FieldCount != 0 && (s.FieldNames == nullptr || s.FieldTypes == nullptr))) {
        return VORLOG_ERROR_INVALID_PARAMETER;
    }
    schema.name.assign(s.Name, n);
    for (std::uint32_t i = 0; i < s.FieldCount; ++i) {
        if (!BoundedLength(s.FieldNames[i], &n)) return VORLOG_ERROR_INVALID_PARAMETER;
        schema.fields.push_back({s.FieldTypes[i], std::string(s.FieldNames[i], n)});
    }
    schema.id = ~0u;  // a placeholder: the key leaves the id out
    std::vector<std::uint8_t> body;
    if (!EncodeSchema(schema, &body)) return VORLOG_ERROR_INVALID_PARAMETER;
    const std::string key(reinterpret_cast<const char*>(body.data()) + 4, body.size() - 4);

    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto it = r.byContent.find(key); it != r.byContent.end()) {
        *id = it->second;
        return 0;
    }
    if (r.next > kMaxSchemas) return VORLOG_ERROR_OUTOFMEMORY;
    auto* blob = static_cast<SchemaBlob*>(std::malloc(offsetof(SchemaBlob, body) + body.size()));
    if (blob == nullptr) return VORLOG_ERROR_NOT_ENOUGH_MEMORY;
    const std::uint32_t assigned = r.next;
    std::memcpy(body.data(), &assigned, sizeof assigned);
    blob->id = assigned;
    blob->bodyBytes = static_cast<std::uint32_t>(body.size());
    std::memcpy(blob->body, body.data(), body.size());
    try {
        r.byContent.emplace(key, assigned);
    } catch (const std::bad_alloc&) {
        std::free(blob);
        return VORLOG_ERROR_NOT_ENOUGH_MEMORY;
    }
    ++r.next;
    g_schemaTable[assigned].store(blob, std::memory_order_release);
    *id = assigned;
    return 0;
}

}  // namespace vorlog::trace
