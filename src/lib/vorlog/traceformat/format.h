// The trace file format (docs/trace-format.md is the reference). Shared by
// the writer and the reader so the two cannot drift apart. Every integer is
// little-endian; the writer only builds on little-endian hosts.
//
// Version 2 is what the engine writes; version 1 is kept for the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlog::trace::format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trace format is written little-endian");

inline constexpr char kFileMagic[8] = {'V', 'O', 'R', 'L', 'O', 'G', 'T', 'R'};
inline constexpr std::uint16_t kVersionMajor = 2;
inline constexpr std::uint16_t kVersionMinor = 1;  // 2.1: typed events and their schemas
inline constexpr std::uint16_t kVersion1 = 1;
// 3.0: the blocks of version 2.1, packed: each block is as long as its
// capacity says and the next one follows it; every block is sealed.
inline constexpr std::uint16_t kVersionPacked = 3;
inline constexpr std::uint16_t kVersionPackedMinor = 0;
inline constexpr std::uint32_t kClockMonotonicNs = 1;
inline constexpr std::size_t kAlign = 8;

// At offset 0 of every file, in both versions. In version 2, bufferSize is
// the size of a block slot: block k starts at headerSize + k * bufferSize.
struct FileHeader {
    char magic[8];
    std::uint16_t versionMajor;
    std::uint16_t versionMinor;
    std::uint32_t headerSize;  // bytes from the start of the file to the first block
    std::uint32_t fileNumber;  // the number that replaced "%d" in the name
    std::uint32_t processId;
    std::uint64_t sessionStartRealtimeNs;   // wall clock at the start, ns since 1970 UTC
    std::uint64_t sessionStartMonotonicNs;  // the event clock at the same instant
    std::uint32_t bufferSize;               // bytes per buffer (v1) or block slot (v2)
    std::uint32_t maxFileSize;              // bytes a file of the session may reach
    std::uint32_t clock;                    // kClockMonotonicNs
    std::uint32_t reserved0;
    char loggerName[32];  // terminated, cut short if longer
    std::uint32_t reserved1;
    std::uint32_t headerCrc;  // v1: CRC-32, v2: CRC-32C of the bytes before this field
};
static_assert(sizeof(FileHeader) == 96);

// ---- Version 2 ---------------------------------------------------------------

inline constexpr std::uint32_t kBlockMagic2 = 0x32424C56u;  // "VLB2"
inline constexpr std::size_t kAlign2 = 4;

// The head of a block slot. The first part is written when a thread takes
// the slot; usedBytes, payloadCrc and sealCrc when it seals the block, with
// sealCrc stored last. A block without a valid seal is open: its records
// count up to the first one not yet committed.
struct BlockHeader2 {
    std::uint32_t magic;     // kBlockMagic2
    std::uint32_t capacity;  // bytes of the slot, header included
    std::uint32_t threadId;  // the thread that wrote every record of the block
    std::uint32_t reserved;
    std::uint64_t firstSeq;     // the thread's sequence number of the block's first event
    std::uint64_t baseTimeNs;   // event clock the first record's delta counts from
    std::uint32_t headerCrc;    // CRC-32C of the 32 bytes above
    std::uint32_t usedBytes;    // record bytes after the header; 0 while open
    std::uint32_t payloadCrc;   // CRC-32C of those bytes
    std::uint32_t sealCrc;      // CRC-32C of usedBytes and payloadCrc
};
static_assert(sizeof(BlockHeader2) == 48);

// Every record starts with a head word and a time delta; the head word is
// stored last, so a record with a zero head was never committed. Records
// are padded with zeros to kAlign2.
enum RecordKind : std::uint8_t {
    kRecordEvent = 1,       // payload follows; index names a definition of this block
    kRecordDefinition = 2,  // DefinitionBody; index is the one it defines
    kRecordLost = 3,        // LostBody: events a thread could not record
    kRecordTime = 4,        // TimeBody: the running time, when a delta does not fit 32 bits
    // 2.1
    kRecordTypedEvent = 5,  // u32 schema id, then the fields; index names a definition of this block
    kRecordSchema = 6,      // SchemaHead and its names; once per file for each schema its events use
};

// A schema record: an event's name and its fields' names and types. The ids
// are the writing process's; every file carries the schemas its events use.
struct SchemaHead {
    std::uint32_t id;          // not 0
    std::uint8_t fieldCount;   // at most kMaxSchemaFields
    std::uint8_t nameLength;   // then the name, then per field: u8 type, u8 name length, the name
    std::uint16_t reserved;
};
static_assert(sizeof(SchemaHead) == 8);

// Field types; a field's bytes in a typed event follow its type.
enum FieldType : std::uint8_t {
    kFieldInt8 = 1, kFieldUInt8, kFieldInt16, kFieldUInt16, kFieldInt32, kFieldUInt32, kFieldInt64, kFieldUInt64,
    kFieldDouble,   // 8 bytes, IEEE 754
    kFieldBool,     // 1 byte, 0 or 1
    kFieldString,   // u16 length, then that many bytes of UTF-8, no terminator
    kFieldBytes,    // u16 length, then the bytes
    kFieldGuid,     // 16 bytes in the GUID's in-memory layout
    kFieldPointer,  // 8 bytes, whatever the writer's pointer size
};
inline constexpr std::uint8_t kFieldTypeLast = kFieldPointer;
inline constexpr std::uint32_t kMaxSchemaFields = 32;

struct RecordHead {
    std::uint16_t size;   // head + body, without the padding
    std::uint8_t kind;    // RecordKind
    std::uint8_t index;   // definition index (events, definitions)
    std::uint32_t deltaNs;  // event clock minus the previous record's (or the block's base)
};
static_assert(sizeof(RecordHead) == 8);

constexpr std::uint32_t PackHead(std::uint32_t size, std::uint8_t kind, std::uint8_t index) {
    return size | (static_cast<std::uint32_t>(kind) << 16) | (static_cast<std::uint32_t>(index) << 24);
}

// An event's provider and descriptor, written once per block before the
// first event that uses it.
struct DefinitionBody {
    std::uint8_t provider[16];  // the provider GUID in its in-memory layout
    std::uint16_t id;
    std::uint8_t version;
    std::uint8_t level;
    std::uint8_t opcode;
    std::uint8_t channel;
    std::uint16_t task;
    std::uint64_t keyword;
};
static_assert(sizeof(DefinitionBody) == 32);

struct LostBody {
    std::uint32_t threadId;  // whose events are missing
    std::uint32_t count;     // how many, with sequence numbers firstSeq ..
    std::uint64_t firstSeq;
};
static_assert(sizeof(LostBody) == 16);

struct TimeBody {
    std::uint64_t timeNs;
};

inline constexpr std::uint32_t kMaxDefinitions = 255;
// The largest record: 64 KB less a version-1 block header, as before.
inline constexpr std::uint32_t kMaxRecordSize = 65536 - 48;
// The largest trace file a session writes and a reader accepts.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

constexpr std::uint32_t AlignUp(std::uint32_t n) { return (n + (kAlign - 1)) & ~static_cast<std::uint32_t>(kAlign - 1); }
constexpr std::uint32_t AlignUp2(std::uint32_t n) { return (n + (kAlign2 - 1)) & ~static_cast<std::uint32_t>(kAlign2 - 1); }

// ---- The seal of a block ---------------------------------------------------------

// Makes h the header of a whole packed block of usedBytes record bytes
// (payload): capacity, usedBytes and the three checksums (header, payload,
// seal). The writer, the lost-events blocks and recovery seal with it.
void SealBlock(BlockHeader2* h, const void* payload, std::uint32_t usedBytes);

// What a block's header says of its seal: kOpen when the seal is missing or
// does not check (its records count up to the first one not committed),
// kSealed when usedBytes and payloadCrc agree with sealCrc. PayloadMatches
// then checks the records against payloadCrc.
enum class SealState { kOpen, kSealed };
SealState SealOf(const BlockHeader2& h);
bool PayloadMatches(const BlockHeader2& h, const void* payload);
// The header checksum and magic.
bool HeaderValid(const BlockHeader2& h);

// ---- Version 1 (read only) -----------------------------------------------------

inline constexpr std::uint32_t kBlockMagic = 0x31424C56u;  // "VLB1"

struct BlockHeader {
    std::uint32_t magic;        // kBlockMagic
    std::uint32_t blockSize;    // header + records, a multiple of kAlign
    std::uint32_t threadId;
    std::uint32_t recordCount;
    std::uint64_t blockIndex;
    std::uint64_t firstRecordSeq;
    std::uint32_t eventsLost;   // events the session had lost when the block was written
    std::uint32_t payloadCrc;   // CRC-32 of the records
    std::uint32_t reserved;
    std::uint32_t headerCrc;    // CRC-32 of the bytes before this field
};
static_assert(sizeof(BlockHeader) == 48);

struct RecordHeader {
    std::uint32_t size;  // header + payload, without the padding
    std::uint16_t id;
    std::uint8_t version;
    std::uint8_t level;
    std::uint8_t opcode;
    std::uint8_t channel;
    std::uint16_t task;
    std::uint32_t reserved;
    std::uint64_t keyword;
    std::uint64_t timestampNs;
    std::uint8_t provider[16];
};
static_assert(sizeof(RecordHeader) == 48);

// The most data one event may carry, and of a typed event's fields (after
// its schema's id): a larger write is refused with ERROR_ARITHMETIC_OVERFLOW.
inline constexpr std::uint32_t kMaxEventPayload = kMaxRecordSize - sizeof(RecordHeader);
inline constexpr std::uint32_t kTypedSchemaIdBytes = 4;
inline constexpr std::uint32_t kMaxTypedFieldBytes = kMaxEventPayload - kTypedSchemaIdBytes;
static_assert(kMaxEventPayload == 65440);

// ---- Checksums ---------------------------------------------------------------

// CRC-32 (IEEE 802.3, reflected, as zlib computes it): version 1.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

// CRC-32C (Castagnoli, reflected, init and final XOR 0xFFFFFFFF): version 2.
// Uses the processor's CRC instruction where it has one, chosen once.
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);

// True when Crc32c runs on the processor's instruction.
bool Crc32cAccelerated();

// The table-driven CRC-32C that Crc32c falls back on where the processor has
// no CRC instruction; the same result, exposed so that it can be checked on
// processors that have one.
std::uint32_t Crc32cPortable(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace vorlog::trace::format
