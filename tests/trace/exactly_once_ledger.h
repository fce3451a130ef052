// The ledger an exactly-once host keeps in a file mapped shared: for each
// of its writer threads, the thread's id, how many of its writes have
// returned and how many of those the session refused. What a killed host
// had written is read from it.
#pragma once

#include <cstdint>

namespace vorlog::trace::testing {

inline constexpr std::uint32_t kLedgerThreads = 16;

struct LedgerEntry {
    std::uint64_t threadId;  // 0: the thread has not written
    std::uint64_t returned;  // writes that returned: events 0 .. returned - 1
    std::uint64_t refused;   // of them, refused (no block free): counted lost, not accepted
};

}  // namespace vorlog::trace::testing
