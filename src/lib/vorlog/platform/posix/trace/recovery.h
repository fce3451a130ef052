// Adoption of a killed host's staging file: the blocks that had not reached
// a trace file when it died (open ones up to their last committed record)
// are written, sealed, into a new trace file of that session, and the
// staging file goes. A staging file whose session still runs is locked by it
// and left alone; one that does not check out is left as it is.
#pragma once

#include <cstdint>
#include <string>

namespace vorlog::trace {

struct RecoveryResult {
    std::uint32_t stagingFiles = 0;  // adopted
    std::uint32_t blocks = 0;        // written into trace files
};

// Every staging file in the directory of pattern (a trace file pattern),
// but skip (the caller's own).
RecoveryResult RecoverStagesBeside(const std::string& pattern, const std::string& skip);

// One staging file; false when it was not adopted.
bool RecoverStage(const std::string& stagePath, RecoveryResult* result);

}  // namespace vorlog::trace
