// Decoder of the trace files the engine writes (docs/trace-format.md).
//
// The decoder never trusts its input: every length is checked against the
// bytes at hand, and damage is reported as a problem instead of ending the
// decode where the rest can still be read. It reads format versions 1 and 2.
// A sealed block is delivered whole or not at all; an open block (left by a
// writer that was killed) up to its last committed record, so a torn record
// never yields half an event.
//
// A file is read as a stream, a block at a time (TraceSource): ScanTrace
// checks every block once and lists those that deliver something, and
// DecodeBlock reads one of them again and delivers its records. Memory stays
// bounded by a block, a small entry per block and the file's schemas,
// whatever the file's size. A file is never mapped: another process may
// shorten it at any moment, and a mapping would turn that into a signal.
//
// A file still being written (ScanOptions::live: its writer holds the lock)
// may end in a block that is only partly written. There, the first block
// that is not sealed or does not verify ends what is shown for now: it is
// neither shown nor reported as damage, and a later read finds it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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
    std::uint32_t headerSize = 0;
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
    std::uint64_t timeNs = 0;  // wall clock when the writer recorded the loss, ns since 1970 UTC
    std::uint32_t processId = 0;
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
    std::vector<TraceProblem> problems;  // the first kMaxListedProblems of them
    std::uint64_t unlistedProblems = 0;  // beyond those: counted, not kept
    std::uint64_t schemas = 0;  // distinct schema ids the file defines

    bool clean() const { return (headerOk || noHeaderYet) && problems.empty(); }
};

// Damage is listed up to this many problems per file, so that a file of
// nothing but damage cannot fill the memory with its descriptions.
inline constexpr std::size_t kMaxListedProblems = 1000;
// Distinct schemas kept per file; a typed event of a further one is shown raw.
inline constexpr std::size_t kMaxSchemas = 65536;
// A block slot larger than this is damage (the engine's largest is 1 MiB).
inline constexpr std::uint32_t kMaxBlockBytes = 16u << 20;

// Where a trace is read from: bytes at an offset, copied or in place.
class TraceSource {
public:
    virtual ~TraceSource() = default;
    // Bytes the source held when it was opened; the decoder reads no further.
    virtual std::uint64_t Size() const = 0;
    // The n bytes at offset, or fewer (*got) where the source ends, in place
    // or in *scratch; valid until the next Read into the same scratch. Null
    // with *got = 0 on a read error.
    virtual const std::uint8_t* Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>* scratch,
                                     std::size_t* got) = 0;
    // True when a writer still writes the trace (see the top of this file);
    // a source that forwards to another says what that one says.
    virtual bool live() const { return false; }
};

// Bytes in memory, read in place: the events point into them.
class MemorySource final : public TraceSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    const std::uint8_t* Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>* scratch,
                             std::size_t* got) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A regular file read with pread, a block at a time.
class FileSource final : public TraceSource {
public:
    // Opens a regular file (a FIFO or device is refused without waiting).
    // Null with a message on failure.
    static std::unique_ptr<FileSource> Open(const std::string& path, std::string* error);
    // Takes a descriptor of a regular file (closed with the source).
    static std::unique_ptr<FileSource> Adopt(int fd, std::string* error);
    ~FileSource() override;
    std::uint64_t Size() const override { return size_; }
    const std::uint8_t* Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>* scratch,
                             std::size_t* got) override;
    // True while a writer holds the file's write lock (F_OFD_GETLK): it is
    // still being written. Probed when opened.
    bool live() const override { return live_; }

private:
    FileSource(int fd, std::uint64_t size, bool live) : fd_(fd), size_(size), live_(live) {}
    int fd_;
    std::uint64_t size_;
    bool live_;
};

// True while another process holds the engine's write lock on the file.
bool WriterHoldsLock(int fd);

struct ScanOptions {
    bool live = false;  // the file is still being written (see the top of this file)
};

using SchemaMap = std::unordered_map<std::uint32_t, EventSchema>;

// A block that holds events or lost-events records, as ScanTrace found it.
struct TraceBlock {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;    // bytes to read from offset
    std::uint32_t records = 0;   // records to deliver (of every kind)
    std::uint64_t firstTimeNs = 0;  // wall clock of its first event or lost-events record
    bool sealed = false;         // version 2: sealed and verified; otherwise read as an open block
    bool cut = false;            // version 2: the file ends inside the block
    // Version 2: what names the block wherever a copy of it lies (with the
    // file's process and session start), and its checksum when sealed.
    bool keyed = false;
    std::uint32_t threadId = 0;
    std::uint64_t firstSeq = 0;
    std::uint64_t baseTimeNs = 0;
    std::uint32_t payloadCrc = 0;
};

// Checks every block of a trace and lists those that deliver something, in
// file order, with the file's schemas. Counts and problems as DecodeTrace.
TraceDecodeResult ScanTrace(TraceSource& source, const ScanOptions& options, std::vector<TraceBlock>* blocks,
                            SchemaMap* schemas);

// Delivers the records of one block ScanTrace listed. Events point into
// *scratch (or the source) and into schemas; valid during the callback.
void DecodeBlock(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block, const SchemaMap& schemas,
                 std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent,
                 const std::function<void(const TraceLost&)>& onLost);

// Every event and lost-events record of a trace in memory, in file order.
TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent,
                              const std::function<void(const TraceLost&)>& onLost = {},
                              const ScanOptions& options = {});

// Reads a whole regular file. False with a message on failure.
bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, from the in-memory GUID layout.
std::string FormatGuid(const std::uint8_t guid[16]);

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string FormatUtc(std::uint64_t ns);

const char* ProblemKindName(TraceProblemKind kind);

}  // namespace vorlog::trace
