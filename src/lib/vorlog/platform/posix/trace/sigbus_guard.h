// Writers store into shared mappings of the session's staging file. Any
// process of the user may shorten that file, and a store into a page past
// its end raises SIGBUS. The guard turns such a fault inside a guarded range
// into a loss: the range is replaced by anonymous pages and the faulting
// store goes on there. Faults anywhere else go to the handler the process had
// before (its default action when it had none), so a host keeps its own
// SIGBUS behaviour; a handler the host installs later without chaining is
// chained to instead, once the guard is renewed (GuardRenew).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlog::trace {

inline constexpr int kMaxGuardedRanges = 64;

// Puts the handler in place (again, when the host installed another since)
// and guards the range. Returns the range's index, or -1 when every range
// is taken (the caller then maps nothing it cannot guard).
int GuardRange(void* base, std::size_t bytes);

// Puts the handler back in place, chaining to the host's, when the host
// installed another SIGBUS handler since the last check and a range is
// guarded. A handler installed between two checks takes the faults of the
// guarded ranges until the next one.
void GuardRenew();

// Stops guarding; the caller unmaps afterwards.
void UnguardRange(int index);

// Times the range was replaced since it was guarded; a block started before
// the last replacement holds zeros where its records were.
std::uint32_t GuardLosses(int index);

// Replaces the range with anonymous pages now, as a fault would (for a
// reader of the mapping that found it cut short without a fault: EFAULT).
void GuardReplace(int index);

// In a forked child: the parent's ranges are not ours to guard.
void GuardForgetInChild();

}  // namespace vorlog::trace
