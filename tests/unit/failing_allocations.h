// Makes large allocations on the calling thread fail with std::bad_alloc
// while an instance lives, so that a test can make a growing container fail.
// Without one, the replaced allocation functions behave as the standard ones.
#pragma once

#include <cstddef>

namespace vorlog::testing {

class ScopedFailingAllocations {
public:
    // Allocations of `fromBytes` bytes or more fail.
    explicit ScopedFailingAllocations(std::size_t fromBytes);
    ~ScopedFailingAllocations();
    ScopedFailingAllocations(const ScopedFailingAllocations&) = delete;
    ScopedFailingAllocations& operator=(const ScopedFailingAllocations&) = delete;
};

}  // namespace vorlog::testing
