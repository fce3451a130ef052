// Trace files made byte by byte for the reader's tests: a file header and
// sealed (or open, or torn) version-2 blocks of raw events, lost-events
// records and definitions, as the engine lays them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vorlog/traceformat/format.h"

namespace vorlog::trace::testing {

inline constexpr std::uint64_t kBuiltStartRealtimeNs = 1'700'000'000'000'000'000ull;
inline constexpr std::uint64_t kBuiltStartMonotonicNs = 1'000'000;

struct BuiltBlock {
    std::uint32_t threadId = 1;
    std::uint64_t firstSeq = 0;
    std::uint64_t baseTimeNs = kBuiltStartMonotonicNs;  // event clock
    std::uint16_t eventId = 1;
    std::uint32_t events = 1;
    std::uint32_t payloadBytes = 8;
    std::uint32_t deltaNs = 10;  // between records
    std::uint32_t lost = 0;      // a lost-events record of the block's thread before the events
    std::uint64_t lostFirstSeq = 0;
    bool sealed = true;
};

inline std::vector<std::uint8_t> BuiltHeader(std::uint32_t processId, std::uint32_t slot, std::uint32_t fileNumber = 1) {
    format::FileHeader fh{};
    std::memcpy(fh.magic, format::kFileMagic, sizeof fh.magic);
    fh.versionMajor = format::kVersionMajor;
    fh.versionMinor = format::kVersionMinor;
    fh.headerSize = sizeof fh;
    fh.fileNumber = fileNumber;
    fh.processId = processId;
    fh.sessionStartRealtimeNs = kBuiltStartRealtimeNs;
    fh.sessionStartMonotonicNs = kBuiltStartMonotonicNs;
    fh.bufferSize = slot;
    fh.maxFileSize = 1u << 30;
    fh.clock = format::kClockMonotonicNs;
    std::strcpy(fh.loggerName, "Built");
    fh.headerCrc = format::Crc32c(&fh, offsetof(format::FileHeader, headerCrc));
    std::vector<std::uint8_t> out(sizeof fh);
    std::memcpy(out.data(), &fh, sizeof fh);
    return out;
}

// One slot of `slot` bytes holding the block.
inline std::vector<std::uint8_t> BuiltBlockBytes(const BuiltBlock& b, std::uint32_t slot) {
    std::vector<std::uint8_t> rec;
    auto record = [&](std::uint8_t kind, std::uint32_t delta, const void* body, std::size_t size) {
        format::RecordHead h{static_cast<std::uint16_t>(sizeof h + size), kind, 0, delta};
        const std::size_t at = rec.size();
        rec.resize(at + format::AlignUp2(static_cast<std::uint32_t>(sizeof h + size)), 0);
        std::memcpy(rec.data() + at, &h, sizeof h);
        if (size != 0) std::memcpy(rec.data() + at + sizeof h, body, size);
    };
    format::DefinitionBody d{};
    for (int i = 0; i < 16; ++i) d.provider[i] = static_cast<std::uint8_t>(0xB0 + i);
    d.id = b.eventId;
    d.level = 4;
    record(format::kRecordDefinition, 0, &d, sizeof d);
    if (b.lost != 0) {
        const format::LostBody l{b.threadId, b.lost, b.lostFirstSeq};
        record(format::kRecordLost, 0, &l, sizeof l);
    }
    std::vector<std::uint8_t> payload(b.payloadBytes);
    for (std::uint32_t i = 0; i < b.events; ++i) {
        for (std::uint32_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i + k);
        record(format::kRecordEvent, i == 0 ? 0 : b.deltaNs, payload.data(), payload.size());
    }
    format::BlockHeader2 h{};
    h.magic = format::kBlockMagic2;
    h.capacity = slot;
    h.threadId = b.threadId;
    h.firstSeq = b.firstSeq;
    h.baseTimeNs = b.baseTimeNs;
    h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
    if (b.sealed) {
        h.usedBytes = static_cast<std::uint32_t>(rec.size());
        h.payloadCrc = format::Crc32c(rec.data(), rec.size());
        const std::uint32_t seal[2] = {h.usedBytes, h.payloadCrc};
        h.sealCrc = format::Crc32c(seal, sizeof seal);
    }
    std::vector<std::uint8_t> out(slot, 0);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, rec.data(), std::min<std::size_t>(rec.size(), slot - sizeof h));
    return out;
}

// A whole file at path: BuiltHeader(processId, slot), then the blocks in order.
inline void WriteBuiltFile(const std::string& path, std::uint32_t processId, std::uint32_t slot,
                           const std::vector<BuiltBlock>& blocks) {
    std::vector<std::uint8_t> file = BuiltHeader(processId, slot);
    for (const BuiltBlock& b : blocks) {
        const std::vector<std::uint8_t> bytes = BuiltBlockBytes(b, slot);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                 static_cast<std::streamsize>(file.size()));
}

// The wall-clock time of an event-clock value of a built file.
inline std::uint64_t BuiltWallTime(std::uint64_t clock) {
    return kBuiltStartRealtimeNs + (clock - kBuiltStartMonotonicNs);
}

}  // namespace vorlog::trace::testing
