// The trace inputs of dump and export: files, directories (their *.etl
// files), glob patterns and standard input ("-"), decoded and merged into
// one list in time order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

// One decoded input file; its bytes and schemas outlive its events.
struct TraceInput {
    std::string path;  // as given or found; "-" for standard input
    std::vector<std::uint8_t> bytes;
    std::unordered_map<std::uint32_t, vorlog::trace::EventSchema> schemas;
    vorlog::trace::TraceDecodeResult result;
    bool readable = false;
    std::string readError;
};

// An event of a TraceInput, its pointers into the input's bytes and schemas.
struct MergedEvent {
    vorlog::trace::TraceEvent event;
    std::size_t input = 0;  // index into the inputs
};

struct TraceSet {
    std::deque<TraceInput> inputs;
    std::vector<MergedEvent> events;  // by time; ties by input order, then per thread by sequence
};

// Expands the arguments into file paths. A directory gives its *.etl files
// and a pattern its matches, both sorted; a pattern without a match and a
// directory without trace files are reported in *errors.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, std::vector<std::string>* errors);

// Reads and decodes every path, keeps the events that `keep` accepts (all
// when empty) and sorts them by time.
void LoadTraceSet(const std::vector<std::string>& paths, TraceSet* set,
                  const std::function<bool(const vorlog::trace::TraceEvent&, const TraceInput&)>& keep = {});

// Reads all of a descriptor (standard input) up to the limit of a trace file.
bool ReadAll(int fd, std::vector<std::uint8_t>* bytes, std::string* error);

// Prints the problems of an input on stderr ("vorlogctl CMD: PATH: ...");
// true when it decoded cleanly.
bool ReportInput(const char* command, const TraceInput& in, bool summary);

}  // namespace vorlogctl
