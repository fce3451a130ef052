/* vorlog typed events (Linux): events with a name and named, typed fields,
 * beside the raw VorlogEventWrite of include/vorlog/provider.h.
 *
 *   static VorlogProvider provider;
 *   VorlogProviderRegister(&provider, &kMyProviderGuid);
 *   VORLOG_EVENT(provider, "work.done", VORLOG_LEVEL_INFORMATION, "item", id, "label", name);
 *
 * The headers compile as C99; VORLOG_EVENT needs C11. The field types
 * follow the values' C types (C11 _Generic; in C++ a
 * variadic template, see event.hpp): signed and unsigned integers of 8 to 64
 * bits, float and double (recorded as double), bool, a string (char *,
 * UTF-8), a byte array (VORLOG_BYTES(pointer, size)), a GUID (VorlogGuid *)
 * and a pointer (void *, recorded in 8 bytes). At most VORLOG_MAX_FIELDS
 * fields (8 through the C macro). A string or byte array is cut at 65535
 * bytes, but an event holds less: its fields together take at most
 * VORLOG_MAX_TYPED_FIELD_BYTES (65436) bytes, a string or byte array 2 more
 * than its length (so one string alone at most 65434 bytes). A larger event
 * is not written: the call returns ERROR_ARITHMETIC_OVERFLOW (534).
 * (VorlogEventWrite takes up to VORLOG_MAX_EVENT_PAYLOAD, 65440 bytes: a
 * typed event's first 4 are its schema's id.) event.hpp needs C++17.
 *
 * The event's schema (its name, its fields' names and types) is registered
 * once per call site and written into each trace file once, before the first
 * event of the file that uses it; an event carries only its schema's id and
 * its fields' bytes. While the provider is disabled an event costs one load
 * and a compare; the fields are not evaluated then. The level must be a
 * constant expression (it is used twice), and in C the event and field names
 * string literals (they initialise the call site's static schema).
 */
#ifndef VORLOG_EVENT_H
#define VORLOG_EVENT_H

#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#error "vorlog/event.h needs C99 or later (VORLOG_EVENT: C11): compile with -std=c99 or a later standard"
#else /* the rest of the header */

#include <stdint.h>
#include <string.h>

#include "vorlog/provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLOG_FIELD_INT8 1
#define VORLOG_FIELD_UINT8 2
#define VORLOG_FIELD_INT16 3
#define VORLOG_FIELD_UINT16 4
#define VORLOG_FIELD_INT32 5
#define VORLOG_FIELD_UINT32 6
#define VORLOG_FIELD_INT64 7
#define VORLOG_FIELD_UINT64 8
#define VORLOG_FIELD_DOUBLE 9
#define VORLOG_FIELD_BOOL 10
#define VORLOG_FIELD_STRING 11 /* u16 length, UTF-8 bytes */
#define VORLOG_FIELD_BYTES 12  /* u16 length, bytes */
#define VORLOG_FIELD_GUID 13
#define VORLOG_FIELD_POINTER 14 /* 8 bytes */
#define VORLOG_MAX_FIELDS 32
/* The most bytes of data one event may carry (VorlogEventWrite), and of the
 * fields of one typed event. */
#define VORLOG_MAX_EVENT_PAYLOAD 65440
#define VORLOG_MAX_TYPED_FIELD_BYTES (VORLOG_MAX_EVENT_PAYLOAD - 4)

/* Opcodes that tools pair: a START and the next STOP of the same event name
 * on the same thread make a span (vorlogctl export). */
#define VORLOG_OPCODE_INFO 0
#define VORLOG_OPCODE_START 1
#define VORLOG_OPCODE_STOP 2

/* What an event's fields are. Name and field names: 1 to 255 bytes. */
typedef struct VorlogEventSchema {
    const char* Name;
    uint32_t FieldCount;
    const char* const* FieldNames;
    const uint8_t* FieldTypes; /* VORLOG_FIELD_* */
} VorlogEventSchema;

/* Registers a schema for this process and returns its id in *SchemaId; the
 * same name, field names and types give the same id. The library copies the
 * schema. VORLOG_ERROR_INVALID_PARAMETER for a malformed schema,
 * VORLOG_ERROR_OUTOFMEMORY when 4096 schemas are registered. */
VORLOG_API uint32_t VorlogEventSchemaRegister(const VorlogEventSchema* Schema, uint32_t* SchemaId);

/* VorlogEventWrite for a typed event: the data blocks are the fields in the
 * schema's order, each in its recorded form. */
VORLOG_API uint32_t VorlogEventWriteTyped(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor,
                                          uint32_t SchemaId, uint32_t UserDataCount,
                                          const VorlogEventDataDescriptor* UserData);

/* A registration with its enable state in the host's memory, for the
 * inline enable check of the macros. */
typedef struct VorlogProvider {
    VorlogRegHandle Handle;
    VorlogProviderState State;
} VorlogProvider;

static inline uint32_t VorlogProviderRegister(VorlogProvider* Provider, const VorlogGuid* ProviderId) {
    memset(&Provider->State, 0, sizeof Provider->State);
    return VorlogEventRegister(ProviderId, VorlogProviderStateCallback, &Provider->State, &Provider->Handle);
}

static inline uint32_t VorlogProviderUnregister(VorlogProvider* Provider) {
    const uint32_t err = VorlogEventUnregister(Provider->Handle);
    Provider->Handle = 0;
    __atomic_store_n(&Provider->State.IsEnabled, 0u, __ATOMIC_RELEASE);
    return err;
}

typedef struct VorlogBytes {
    const void* Data;
    uint32_t Size;
} VorlogBytes;

/* Storage for one field's value while its event is written. */
typedef struct VorlogFieldSlot {
    union {
        uint64_t U;
        int64_t I;
        double D;
        uint8_t B[8];
    } V;
    uint16_t Length;
} VorlogFieldSlot;

/* Each field takes two data descriptors; the second is empty but for
 * strings and byte arrays. */
#define VORLOG__FIXED(name, ctype, member, size)                                                       \
    static inline void name(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, ctype x) {               \
        s->V.member = x;                                                                              \
        VorlogEventDataDescCreate(&d[0], &s->V, size);                                                 \
        VorlogEventDataDescCreate(&d[1], 0, 0);                                                        \
    }
VORLOG__FIXED(VorlogFieldI64, int64_t, I, 8)
VORLOG__FIXED(VorlogFieldU64, uint64_t, U, 8)
VORLOG__FIXED(VorlogFieldDouble, double, D, 8)
#undef VORLOG__FIXED

/* Narrower integers: stored in the slot's first bytes (little-endian). */
static inline void VorlogFieldInt(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, uint64_t x, uint32_t size) {
    s->V.U = x;
    VorlogEventDataDescCreate(&d[0], &s->V, size);
    VorlogEventDataDescCreate(&d[1], 0, 0);
}
static inline void VorlogFieldI8(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, int8_t x) { VorlogFieldInt(s, d, (uint64_t)(uint8_t)x, 1); }
static inline void VorlogFieldU8(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, uint8_t x) { VorlogFieldInt(s, d, x, 1); }
static inline void VorlogFieldI16(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, int16_t x) { VorlogFieldInt(s, d, (uint64_t)(uint16_t)x, 2); }
static inline void VorlogFieldU16(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, uint16_t x) { VorlogFieldInt(s, d, x, 2); }
static inline void VorlogFieldI32(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, int32_t x) { VorlogFieldInt(s, d, (uint64_t)(uint32_t)x, 4); }
static inline void VorlogFieldU32(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, uint32_t x) { VorlogFieldInt(s, d, x, 4); }
static inline void VorlogFieldBool(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, int x) { VorlogFieldInt(s, d, x != 0, 1); }
static inline void VorlogFieldLong(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, long x) { VorlogFieldInt(s, d, (uint64_t)(int64_t)x, sizeof(long)); }
static inline void VorlogFieldULong(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, unsigned long x) { VorlogFieldInt(s, d, x, sizeof(unsigned long)); }
static inline void VorlogFieldPointer(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, const void* x) { VorlogFieldInt(s, d, (uint64_t)(uintptr_t)x, 8); }

/* strnlen, which strict C does not declare. */
static inline size_t VorlogBoundedLength(const char* x, size_t max) {
    size_t n = 0;
    while (n < max && x[n] != '\0') ++n;
    return n;
}

static inline void VorlogFieldSized(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, const void* p, size_t n) {
    s->Length = (uint16_t)(n > 65535 ? 65535 : n);
    VorlogEventDataDescCreate(&d[0], &s->Length, 2);
    VorlogEventDataDescCreate(&d[1], p, s->Length);
}
/* A null string records as the empty string. */
static inline void VorlogFieldString(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, const char* x) {
    VorlogFieldSized(s, d, x, x == 0 ? 0 : VorlogBoundedLength(x, 65535));
}
static inline void VorlogFieldBytes(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, VorlogBytes x) {
    VorlogFieldSized(s, d, x.Data, x.Data == 0 ? 0 : x.Size);
}
static inline void VorlogFieldGuid(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, const VorlogGuid* x) {
    static const VorlogGuid kNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    (void)s;
    VorlogEventDataDescCreate(&d[0], x == 0 ? &kNull : x, 16);
    VorlogEventDataDescCreate(&d[1], 0, 0);
}

/* Registers the call site's schema on its first event, then writes. */
static inline uint32_t VorlogEventWriteSite(const VorlogProvider* Provider, const VorlogEventSchema* Schema,
                                            uint32_t* SiteId, uint8_t Level, uint8_t Opcode, uint32_t Count,
                                            const VorlogEventDataDescriptor* Data) {
    VorlogEventDescriptor d;
    uint32_t id = __atomic_load_n(SiteId, __ATOMIC_RELAXED);
    if (id == 0) {
        const uint32_t err = VorlogEventSchemaRegister(Schema, &id);
        if (err != 0) return err;
        __atomic_store_n(SiteId, id, __ATOMIC_RELAXED);
    }
    memset(&d, 0, sizeof d);
    d.Level = Level;
    d.Opcode = Opcode;
    return VorlogEventWriteTyped(Provider->Handle, &d, id, Count, Data);
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "vorlog/event.hpp"
#else

#define VORLOG_BYTES(data, size) ((VorlogBytes){(data), (uint32_t)(size)})

#define VORLOG__TYPE(x)                                                                               \
    _Generic((x), _Bool: VORLOG_FIELD_BOOL, char: VORLOG_FIELD_INT8, signed char: VORLOG_FIELD_INT8,  \
             unsigned char: VORLOG_FIELD_UINT8, short: VORLOG_FIELD_INT16,                           \
             unsigned short: VORLOG_FIELD_UINT16, int: VORLOG_FIELD_INT32,                           \
             unsigned int: VORLOG_FIELD_UINT32,                                                      \
             long: (sizeof(long) == 8 ? VORLOG_FIELD_INT64 : VORLOG_FIELD_INT32),                    \
             unsigned long: (sizeof(long) == 8 ? VORLOG_FIELD_UINT64 : VORLOG_FIELD_UINT32),         \
             long long: VORLOG_FIELD_INT64, unsigned long long: VORLOG_FIELD_UINT64,                 \
             float: VORLOG_FIELD_DOUBLE, double: VORLOG_FIELD_DOUBLE, char*: VORLOG_FIELD_STRING,    \
             const char*: VORLOG_FIELD_STRING, void*: VORLOG_FIELD_POINTER,                          \
             const void*: VORLOG_FIELD_POINTER, VorlogGuid*: VORLOG_FIELD_GUID,                      \
             const VorlogGuid*: VORLOG_FIELD_GUID, VorlogBytes: VORLOG_FIELD_BYTES)

#define VORLOG__SET(s, d, x)                                                                          \
    _Generic((x), _Bool: VorlogFieldBool, char: VorlogFieldI8, signed char: VorlogFieldI8,            \
             unsigned char: VorlogFieldU8, short: VorlogFieldI16, unsigned short: VorlogFieldU16,     \
             int: VorlogFieldI32, unsigned int: VorlogFieldU32, long: VorlogFieldLong,                \
             unsigned long: VorlogFieldULong, long long: VorlogFieldI64,                             \
             unsigned long long: VorlogFieldU64, float: VorlogFieldDouble, double: VorlogFieldDouble, \
             char*: VorlogFieldString, const char*: VorlogFieldString, void*: VorlogFieldPointer,    \
             const void*: VorlogFieldPointer, VorlogGuid*: VorlogFieldGuid,                          \
             const VorlogGuid*: VorlogFieldGuid, VorlogBytes: VorlogFieldBytes)(s, d, x)

#define VORLOG__COUNT(...) VORLOG__COUNT_(__VA_ARGS__, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define VORLOG__COUNT_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, n, ...) n
#define VORLOG__CAT(a, b) VORLOG__CAT_(a, b)
#define VORLOG__CAT_(a, b) a##b

/* VORLOG_EVENT(provider, name, level, field name, value, ...): up to 8 fields. */
#define VORLOG_EVENT(provider, ...) VORLOG_EVENT_OPCODE(provider, VORLOG_OPCODE_INFO, __VA_ARGS__)
/* With an opcode, for example VORLOG_OPCODE_START and VORLOG_OPCODE_STOP around a span. */
#define VORLOG_EVENT_OPCODE(provider, opcode, ...) \
    VORLOG__CAT(VORLOG__EV, VORLOG__COUNT(__VA_ARGS__))(provider, opcode, __VA_ARGS__)

#define VORLOG__EV2(provider, opcode, name, level) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const VorlogEventSchema vorlog__schema = {(name), 0, 0, 0}; \
            static uint32_t vorlog__site; \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 0, 0); \
        } \
    } while (0)

#define VORLOG__EV4(provider, opcode, name, level, n0, v0) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 1, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[1]; \
            VorlogEventDataDescriptor vorlog__d[2]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 2, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV6(provider, opcode, name, level, n0, v0, n1, v1) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 2, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[2]; \
            VorlogEventDataDescriptor vorlog__d[4]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 4, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV8(provider, opcode, name, level, n0, v0, n1, v1, n2, v2) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 3, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[3]; \
            VorlogEventDataDescriptor vorlog__d[6]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 6, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV10(provider, opcode, name, level, n0, v0, n1, v1, n2, v2, n3, v3) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2, n3}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2), VORLOG__TYPE(v3)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 4, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[4]; \
            VorlogEventDataDescriptor vorlog__d[8]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VORLOG__SET(&vorlog__s[3], &vorlog__d[6], v3); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 8, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV12(provider, opcode, name, level, n0, v0, n1, v1, n2, v2, n3, v3, n4, v4) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2, n3, n4}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2), VORLOG__TYPE(v3), VORLOG__TYPE(v4)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 5, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[5]; \
            VorlogEventDataDescriptor vorlog__d[10]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VORLOG__SET(&vorlog__s[3], &vorlog__d[6], v3); \
            VORLOG__SET(&vorlog__s[4], &vorlog__d[8], v4); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 10, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV14(provider, opcode, name, level, n0, v0, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2, n3, n4, n5}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2), VORLOG__TYPE(v3), VORLOG__TYPE(v4), VORLOG__TYPE(v5)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 6, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[6]; \
            VorlogEventDataDescriptor vorlog__d[12]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VORLOG__SET(&vorlog__s[3], &vorlog__d[6], v3); \
            VORLOG__SET(&vorlog__s[4], &vorlog__d[8], v4); \
            VORLOG__SET(&vorlog__s[5], &vorlog__d[10], v5); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 12, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV16(provider, opcode, name, level, n0, v0, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5, n6, v6) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2, n3, n4, n5, n6}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2), VORLOG__TYPE(v3), VORLOG__TYPE(v4), VORLOG__TYPE(v5), VORLOG__TYPE(v6)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 7, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[7]; \
            VorlogEventDataDescriptor vorlog__d[14]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VORLOG__SET(&vorlog__s[3], &vorlog__d[6], v3); \
            VORLOG__SET(&vorlog__s[4], &vorlog__d[8], v4); \
            VORLOG__SET(&vorlog__s[5], &vorlog__d[10], v5); \
            VORLOG__SET(&vorlog__s[6], &vorlog__d[12], v6); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 14, vorlog__d); \
        } \
    } while (0)

#define VORLOG__EV18(provider, opcode, name, level, n0, v0, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5, n6, v6, n7, v7) \
    do { \
        if (VorlogProviderStateEnabled(&(provider).State, (level), 0)) { \
            static const char* const vorlog__names[] = {n0, n1, n2, n3, n4, n5, n6, n7}; \
            static const uint8_t vorlog__types[] = {VORLOG__TYPE(v0), VORLOG__TYPE(v1), VORLOG__TYPE(v2), VORLOG__TYPE(v3), VORLOG__TYPE(v4), VORLOG__TYPE(v5), VORLOG__TYPE(v6), VORLOG__TYPE(v7)}; \
            static const VorlogEventSchema vorlog__schema = {(name), 8, vorlog__names, vorlog__types}; \
            static uint32_t vorlog__site; \
            VorlogFieldSlot vorlog__s[8]; \
            VorlogEventDataDescriptor vorlog__d[16]; \
            VORLOG__SET(&vorlog__s[0], &vorlog__d[0], v0); \
            VORLOG__SET(&vorlog__s[1], &vorlog__d[2], v1); \
            VORLOG__SET(&vorlog__s[2], &vorlog__d[4], v2); \
            VORLOG__SET(&vorlog__s[3], &vorlog__d[6], v3); \
            VORLOG__SET(&vorlog__s[4], &vorlog__d[8], v4); \
            VORLOG__SET(&vorlog__s[5], &vorlog__d[10], v5); \
            VORLOG__SET(&vorlog__s[6], &vorlog__d[12], v6); \
            VORLOG__SET(&vorlog__s[7], &vorlog__d[14], v7); \
            VorlogEventWriteSite(&(provider), &vorlog__schema, &vorlog__site, (level), (opcode), 16, vorlog__d); \
        } \
    } while (0)

#endif /* __cplusplus */

#endif /* C99 or later */

#endif /* VORLOG_EVENT_H */
