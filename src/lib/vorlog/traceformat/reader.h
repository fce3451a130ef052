// Decoder of the trace files the engine writes (docs/trace-format.md).
//
// DecodeTrace never trusts its input: every length is checked against the
// bytes at hand, and damage is reported as a problem instead of ending the
// decode where the rest can still be read. It reads format versions 1 and 2.
// A sealed block is delivered whole or not at all; an open block (one being
// written, or left by a writer that was killed) up to its last committed
// record, so a torn record never yields half an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlog/traceformat/fields.h"

namespace vorlog::trace {

struct TraceFileInfo {
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::uint32_t fileNumber = 0;
    std::uint32_t processId = 0;
    std::uint32_t bufferSize = 0;
    std::uint32_t maxFileSize = 0;
    std::uint64_t startRealtimeNs = 0;
    std::uint64_t startMonotonicNs = 0;
    std::string loggerName;
};

struct TraceEvent {
    std::uint64_t timeNs = 0;       // wall clock, ns since 1970 UTC
    std::uint64_t timestampNs = 0;  // the raw event clock
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::uint64_t sequence = 0;  // per thread: 0, 1, 2, ... with gaps where events were lost
    std::uint8_t provider[16] = {};
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t level = 0;
    std::uint8_t opcode = 0;
    std::uint8_t channel = 0;
    std::uint16_t task = 0;
    std::uint64_t keyword = 0;
    const std::uint8_t* payload = nullptr;  // valid during the callback; of a typed event: its fields
    std::uint32_t payloadSize = 0;
    // Format 2.1: a typed event names the schema of its fields. schema is
    // null when the file holds no schema record of that id (its block was
    // damaged); the payload is then shown raw.
    bool typed = false;
    std::uint32_t schemaId = 0;
    const EventSchema* schema = nullptr;  // valid during the callback
};

// Events of one thread that the session could not record (version 2).
struct TraceLost {
    std::uint32_t threadId = 0;
    std::uint64_t firstSequence = 0;  // the missing events are firstSequence .. firstSequence + count - 1
    std::uint32_t count = 0;
    std::uint64_t offset = 0;  // of the record in the file
};

enum class TraceProblemKind {
    kNotATrace,           // no trace file header: nothing decoded
    kUnsupportedVersion,  // a format this decoder does not read: nothing decoded
    kCorruptHeader,       // the file header fails its checksum: nothing decoded
    kTruncated,           // the file ends inside the header or inside a buffer
    kCorruptBlock,        // a buffer fails its checks; decoding goes on after it
};

struct TraceProblem {
    TraceProblemKind kind;
    std::uint64_t offset;  // where in the file
    std::string message;   // a sentence without the file name
};

struct TraceDecodeResult {
    bool headerOk = false;
    // No header yet: the file is empty or holds only zeros, as a file does
    // between its creation and its first bytes (for example when the writer
    // was killed in that moment). An expected state, not a problem.
    bool noHeaderYet = false;
    TraceFileInfo info;
    std::uint64_t events = 0;
    std::uint64_t blocks = 0;
    std::uint64_t openBlocks = 0;         // version 2: blocks not sealed (being written, or the writer died)
    // Version 2: events the file's lost-events records say are missing.
    // Version 1: the session's count in the last buffer.
    std::uint32_t eventsLost = 0;
    std::uint64_t missingSequences = 0;   // events absent between blocks of a thread and not accounted for
    std::vector<TraceProblem> problems;
    std::uint64_t schemas = 0;  // distinct schema ids the file defines

    bool clean() const { return (headerOk || noHeaderYet) && problems.empty(); }
};

TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent,
                              const std::function<void(const TraceLost&)>& onLost = {});

// Reads a whole regular file. False with a message on failure.
bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, from the in-memory GUID layout.
std::string FormatGuid(const std::uint8_t guid[16]);

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string FormatUtc(std::uint64_t ns);

const char* ProblemKindName(TraceProblemKind kind);

}  // namespace vorlog::trace
