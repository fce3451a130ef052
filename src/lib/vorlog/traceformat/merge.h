// The events and lost-events records of several trace files, merged in time
// order with memory bounded by the files open at once and a block each.
//
// Each input is scanned once up front (its problems, counts and the time of
// its first record). The merge then opens a file only when its first record
// is due, loads a block only when its first record is due, and lets both go
// once delivered: what is held at any moment is the blocks whose time spans
// reach the record being delivered, with the index and schemas of their files.
//
// A block can lie in more than one place: a writer killed between appending
// a block and recording that it did leaves the block to be written again by
// whoever adopts its session. The merge delivers each block once. A copy is
// known by its session (process and session start of its file) and its
// thread, first sequence and base time; its records are the same as the
// first copy's, or a part of them (a copy the kill cut short). A later copy
// delivers only the records past those already delivered. Copies of a block
// share their first record's time, so the merge keeps the names of the blocks
// it delivered at the current time only: bounded by the blocks that start at
// one instant, not by the length of the trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlog/traceformat/reader.h"

namespace vorlog::trace {

// A record of the merge: an event or a lost-events record.
struct MergedRecord {
    const TraceEvent* event = nullptr;  // one of the two is set
    const TraceLost* lost = nullptr;
    std::size_t input = 0;
    std::uint64_t timeNs() const { return event != nullptr ? event->timeNs : lost->timeNs; }
};

class TraceMerge {
public:
    // Opens input i for reading (again), or null with a message.
    using Opener = std::function<std::unique_ptr<TraceSource>(std::size_t input, std::string* error)>;
    // Which records to keep; unset: all events, no lost-events records.
    struct Filters {
        std::function<bool(const TraceEvent&, std::size_t input)> event;
        std::function<bool(const TraceLost&, std::size_t input)> lost;
    };
    struct Input {
        bool readable = false;
        std::string readError;
        bool live = false;  // a writer held the file when it was scanned
        TraceDecodeResult result;
    };

    TraceMerge(std::size_t inputs, Opener opener, Filters filters);
    ~TraceMerge();
    TraceMerge(const TraceMerge&) = delete;
    TraceMerge& operator=(const TraceMerge&) = delete;

    // Scans every input (once; Next does it when not done yet).
    void Scan();
    const Input& input(std::size_t i) const;
    std::size_t inputs() const;

    // The next record in time order (ties: input order, then file order);
    // false after the last. Valid until the next call.
    bool Next(MergedRecord* out);

    // Blocks found a second time and the records of them not delivered again.
    std::uint64_t duplicateBlocks() const;
    std::uint64_t duplicateRecords() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace vorlog::trace
