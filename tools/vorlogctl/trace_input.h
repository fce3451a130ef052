// The trace inputs of dump, export and stats: files, directories (their
// *.etl files), glob patterns and standard input ("-"), read a block at a
// time and merged in time order (vorlog/traceformat/merge.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "progress.h"
#include "vorlog/traceformat/merge.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

// Expands the arguments into file paths. A directory gives its *.etl files
// and those of the directories below it, a pattern its matches, both sorted;
// a pattern without a match and a directory without trace files are
// reported in *errors.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, std::vector<std::string>* errors);

// The paths of the programs --comm asks for (all without --comm); when
// none is left of some, says so in *errors.
std::vector<std::string> KeepPrograms(std::vector<std::string> paths, const EventFilter& filter,
                                      std::vector<std::string>* errors);

// The records of the files at `paths`, in time order. Standard input is
// first copied to an unlinked temporary file, so that it too is read a
// block at a time.
class TraceInputs {
public:
    TraceInputs(std::vector<std::string> paths, vorlog::trace::TraceMerge::Filters filters);
    ~TraceInputs();

    std::size_t size() const { return paths_.size(); }
    const std::string& path(std::size_t i) const { return paths_[i]; }
    const vorlog::trace::TraceMerge::Input& input(std::size_t i) { return merge_.input(i); }
    // Bytes of the inputs as they are now (0 when one is standard input,
    // whose size is not known before it is read): a total for Progress.
    std::uint64_t TotalBytes() const;
    // Shows the reading of the inputs in *progress, in bytes of the inputs,
    // from the next record on. progress outlives the reading.
    void CountInto(Progress* progress) { progress_ = progress; }
    // Scans every input: their problems and counts are known after it.
    void Scan() { merge_.Scan(); }
    bool Next(vorlog::trace::MergedRecord* out) { return merge_.Next(out); }

private:
    class CountingSource;
    std::unique_ptr<vorlog::trace::TraceSource> Open(std::size_t i, std::string* error);
    std::unique_ptr<vorlog::trace::TraceSource> OpenUncounted(std::size_t i, std::string* error);
    void Count(std::size_t bytes);

    std::vector<std::string> paths_;
    int stdinCopy_ = -1;          // the temporary file standard input went to
    std::string stdinError_;
    bool stdinRead_ = false;
    Progress* progress_ = nullptr;
    std::uint64_t bytesRead_ = 0, bytesShown_ = 0;
    vorlog::trace::TraceMerge merge_;
};

// The filters of a lost-events record: its process, thread and time. The
// events it counts could have been of any provider, name or level, so those
// filters do not hide it.
bool AcceptsLost(const EventFilter& filter, const vorlog::trace::TraceLost& lost);

// Prints the problems of an input on stderr ("vorlogctl CMD: PATH: ...");
// true when it decoded cleanly.
bool ReportInput(const char* command, const std::string& path, const vorlog::trace::TraceMerge::Input& in,
                 bool summary);

}  // namespace vorlogctl
