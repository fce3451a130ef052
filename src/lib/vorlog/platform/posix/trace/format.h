// The trace file format, version 1 (docs/trace-format.md is the reference).
// Shared by the writer and the reader so the two cannot drift apart. Every
// integer is little-endian; the writer only builds on little-endian hosts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlog::trace::format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trace format is written little-endian");

inline constexpr char kFileMagic[8] = {'V', 'O', 'R', 'L', 'O', 'G', 'T', 'R'};
inline constexpr std::uint16_t kVersionMajor = 1;
inline constexpr std::uint16_t kVersionMinor = 0;
inline constexpr std::uint32_t kBlockMagic = 0x31424C56u;  // "VLB1"
inline constexpr std::uint32_t kClockMonotonicNs = 1;
inline constexpr std::size_t kAlign = 8;

// At offset 0 of every file.
struct FileHeader {
    char magic[8];
    std::uint16_t versionMajor;
    std::uint16_t versionMinor;
    std::uint32_t headerSize;  // bytes from the start of the file to the first block
    std::uint32_t fileNumber;  // the number that replaced "%d" in the name
    std::uint32_t processId;
    std::uint64_t sessionStartRealtimeNs;   // wall clock at the start, ns since 1970 UTC
    std::uint64_t sessionStartMonotonicNs;  // the event clock at the same instant
    std::uint32_t bufferSize;               // bytes per buffer of the session
    std::uint32_t maxFileSize;              // bytes a file of the session may reach
    std::uint32_t clock;                    // kClockMonotonicNs
    std::uint32_t reserved0;
    char loggerName[32];  // terminated, cut short if longer
    std::uint32_t reserved1;
    std::uint32_t headerCrc;  // CRC-32 of the bytes before this field
};
static_assert(sizeof(FileHeader) == 96);

// One buffer's worth of records, written with one write().
struct BlockHeader {
    std::uint32_t magic;        // kBlockMagic
    std::uint32_t blockSize;    // header + records, a multiple of kAlign
    std::uint32_t threadId;     // the thread that wrote every record of the block
    std::uint32_t recordCount;
    std::uint64_t blockIndex;   // 0, 1, 2, ... within the file
    std::uint64_t firstRecordSeq;  // the thread's sequence number of the first record
    std::uint32_t eventsLost;   // events the session had lost when the block was written
    std::uint32_t payloadCrc;   // CRC-32 of the records
    std::uint32_t reserved;
    std::uint32_t headerCrc;    // CRC-32 of the bytes before this field
};
static_assert(sizeof(BlockHeader) == 48);

// One event; the payload follows, then zero padding to kAlign.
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
    std::uint64_t timestampNs;  // event clock (see FileHeader)
    std::uint8_t provider[16];  // the provider GUID in its in-memory layout
};
static_assert(sizeof(RecordHeader) == 48);

// The largest payload of one event, as on Windows: 64 KB less the headers.
inline constexpr std::uint32_t kMaxRecordSize = 65536 - sizeof(BlockHeader);

constexpr std::uint32_t AlignUp(std::uint32_t n) { return (n + (kAlign - 1)) & ~static_cast<std::uint32_t>(kAlign - 1); }

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace vorlog::trace::format
