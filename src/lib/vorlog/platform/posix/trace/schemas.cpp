#include "vorlog/platform/posix/trace/schemas.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

// Field type numbers are copied unconverted from the caller's schema into the encoded one, so both
// sets of constants must agree.
static_assert(VORLOG_FIELD_INT8 == format::kFieldInt8 && VORLOG_FIELD_POINTER == format::kFieldPointer);
static_assert(VORLOG_FIELD_STRING == format::kFieldString && VORLOG_FIELD_GUID == format::kFieldGuid);
static_assert(VORLOG_MAX_FIELDS == format::kMaxSchemaFields);

// Heterogeneous lookup: a registration that finds its schema allocates
// nothing, so a thread that registers in a loop holds no allocator lock a
// forked child could inherit.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> byContent;  // the body without its id
    // Ids start at 1 because SchemaById treats 0 as no schema.
    std::uint32_t next = 1;
};

// Never destroyed: events may be written from static destructors.
Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

// Made while the library loads, before any thread of the host can fork: a
// fork while another thread is inside the first call's initialisation would
// leave the child waiting on it for ever.
[[maybe_unused]] const bool kTheRegistryAtLoad = (TheRegistry(), true);

bool BoundedLength(const char* s, std::size_t* n) {
    if (s == nullptr) return false;
    std::size_t i = 0;
    while (i < 256 && s[i] != '\0') ++i;
    *n = i;
    return i > 0 && i <= 255;
}

// The largest schema body: its head, a 255-byte name, and kMaxSchemaFields
// fields of a type, a length and a 255-byte name.
constexpr std::size_t kMaxBodyBytes = sizeof(format::SchemaHead) + 255 + format::kMaxSchemaFields * (2 + 255);

// The record body as the trace format lays it out (with id 0), into out;
// the same bytes EncodeSchema gives.
bool Encode(const VorlogEventSchema& s, std::uint8_t (&out)[kMaxBodyBytes], std::size_t* size) {
    std::size_t n = 0;
    if (!BoundedLength(s.Name, &n) || s.FieldCount > format::kMaxSchemaFields ||
        (s.FieldCount != 0 && (s.FieldNames == nullptr || s.FieldTypes == nullptr))) {
        return false;
    }
    format::SchemaHead h{};
    h.id = 0;
    h.fieldCount = static_cast<std::uint8_t>(s.FieldCount);
    h.nameLength = static_cast<std::uint8_t>(n);
    std::size_t at = 0;
    std::memcpy(out, &h, sizeof h);
    at += sizeof h;
    std::memcpy(out + at, s.Name, n);
    at += n;
    for (std::uint32_t i = 0; i < s.FieldCount; ++i) {
        const std::uint8_t type = s.FieldTypes[i];
        if (type < format::kFieldInt8 || type > format::kFieldTypeLast || !BoundedLength(s.FieldNames[i], &n)) return false;
        out[at++] = type;
        out[at++] = static_cast<std::uint8_t>(n);
        std::memcpy(out + at, s.FieldNames[i], n);
        at += n;
    }
    *size = at;
    return true;
}

}  // namespace

std::atomic<const SchemaBlob*> g_schemaTable[kMaxSchemas + 1];

void SchemasBeforeFork() { TheRegistry().mutex.lock(); }
void SchemasAfterForkInParent() { TheRegistry().mutex.unlock(); }
void SchemasForgetInChild() { new (&TheRegistry().mutex) std::mutex; }

std::uint32_t RegisterSchema(const VorlogEventSchema& s, std::uint32_t* id) {
    std::uint8_t body[kMaxBodyBytes];
    std::size_t size = 0;
    if (!Encode(s, body, &size)) return VORLOG_ERROR_INVALID_PARAMETER;
    const std::string_view key(reinterpret_cast<const char*>(body) + 4, size - 4);

    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto it = r.byContent.find(key); it != r.byContent.end()) {
        *id = it->second;
        return 0;
    }
    if (r.next > kMaxSchemas) return VORLOG_ERROR_OUTOFMEMORY;
    auto* blob = static_cast<SchemaBlob*>(std::malloc(offsetof(SchemaBlob, body) + size));
    if (blob == nullptr) return VORLOG_ERROR_NOT_ENOUGH_MEMORY;
    const std::uint32_t assigned = r.next;
    std::memcpy(body, &assigned, sizeof assigned);
    blob->id = assigned;
    blob->bodyBytes = static_cast<std::uint32_t>(size);
    std::memcpy(blob->body, body, size);
    try {
        r.byContent.emplace(std::string(key), assigned);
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
