// The processes that trace now, found by their active trace files: a file
// that its writer holds locked is still being written, and its header names
// the writer's process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlogctl {

struct TracingProcess {
    std::uint32_t pid = 0;         // from the file header
    std::string executable;        // from /proc; empty when the process is gone or hidden
    std::uint64_t sessionStartNs = 0;  // ns since 1970 UTC, from the file header
    std::string file;              // the active trace file
    std::uint64_t size = 0;        // its size in bytes
};

// The active trace files of the directories (their *.etl files), one entry
// each, by pid then file. A locked file whose header cannot be read is
// reported in *errors, as is a directory that cannot be read; a directory
// that does not exist is no error (nothing traced there yet).
std::vector<TracingProcess> FindTracingProcesses(const std::vector<std::string>& dirs,
                                                 std::vector<std::string>* errors);

// The trace directories of this login session that exist; a problem with
// one is added to *errors.
std::vector<std::string> SessionTraceDirectories(std::vector<std::string>* errors);

}  // namespace vorlogctl
