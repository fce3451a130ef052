// The schemas of typed events (include/vorlog/event.h): registered once per
// process, kept for the life of the process, and written into each trace
// file before the first event of the file that uses them.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorlog/event.h"

namespace vorlog::trace {

inline constexpr std::uint32_t kMaxSchemas = 4096;

// A schema's record body (format::SchemaHead and its names), ready to copy.
struct SchemaBlob {
    std::uint32_t id;
    std::uint32_t bodyBytes;
    std::uint8_t body[1];  // bodyBytes of them
};

// Filled once per id, never freed.
extern std::atomic<const SchemaBlob*> g_schemaTable[kMaxSchemas + 1];

// The schema of an id handed out by RegisterSchema; null for any other id.
inline const SchemaBlob* SchemaById(std::uint32_t id) {
    if (id == 0 || id > kMaxSchemas) return nullptr;
    return g_schemaTable[id].load(std::memory_order_acquire);
}

// Around a fork (from the session's fork handler): a registration under way
// ends first; in the child the lock is made anew and the schemas stay valid.
void SchemasBeforeFork();
void SchemasAfterForkInParent();
void SchemasForgetInChild();

// Windows error codes, as VorlogEventSchemaRegister returns them.
std::uint32_t RegisterSchema(const VorlogEventSchema& schema, std::uint32_t* id);

}  // namespace vorlog::trace
