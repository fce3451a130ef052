// The ledger an exactly-once host keeps in a file mapped shared: for each
// of its writer threads, the thread's id and how many of its writes have
// returned. What a killed host had accepted is read from it.
#pragma once

#include <cstdint>

namespace vorlog::trace::testing {

inline constexpr std::uint32_t kLedgerThreads = 16;

struct LedgerEntry {
    std::uint64_t threadId;  // 0: the thread has not written
    std::uint64_t returned;  // writes that returned: events 0 .. returned - 1
};

}  // namespace vorlog::trace::testing
