// Adoption of a killed host's staging file: the blocks that had not reached
// a trace file when it died are finished as their stored states say
// (stage_ring.h, block_pool.cpp), and the staging file goes.
//   - One process adopts a file: it holds the file's lock throughout, and a
//     file found unlinked once the lock is had was adopted already.
//   - Each block's state is stored back into the staging file as the block
//     goes (writing, with its file and offset, before the write; free after
//     it), so an adopter killed half way, or cut short by a full disk or the
//     file-size limit, leaves a file the next start finishes without writing
//     anything twice.
//   - Bounded: a file claiming more than kStageMaxBlockBytes of blocks is refused; past
//     kAdoptMaxBytes of blocks the rest is counted lost (lost-events
//     records); the session's stop ends an adoption early.
//   - A file cut before its host died: each block whose bytes went is a
//     lost-events record with what its state knows (its thread and first
//     sequence; its events when sealed, the refused ones it carried), in a
//     block of its own that is written as a block is, so that it is there
//     once whatever the kill.
//   - One line on the debugger output for each adoption and each refusal.
//     A file of this user's with a damaged header that no session holds
//     keeps nothing readable: it is removed, and the line says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vorlog::trace {

inline constexpr std::uint64_t kAdoptMaxBytes = std::uint64_t{64} << 20;

struct RecoveryResult {
    std::uint32_t stagingFiles = 0;  // adopted
    std::uint32_t blocks = 0;        // written into trace files
    std::uint64_t eventsLost = 0;    // counted lost (past the bound)
};

// Every staging file in the directory of pattern (a trace file pattern),
// but skip (the caller's own). cancel (may be null) ends it early.
RecoveryResult RecoverStagesBeside(const std::string& pattern, const std::string& skip,
                                   const std::atomic<bool>* cancel = nullptr);

// One staging file; false when it was not adopted (or not to the end).
bool RecoverStage(const std::string& stagePath, RecoveryResult* result, const std::atomic<bool>* cancel = nullptr);

}  // namespace vorlog::trace
