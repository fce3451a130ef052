/*
 * Replaces the program's global allocation functions with malloc-backed ones that first check a
 * per-thread size threshold, which a ScopedFailingAllocations sets on construction and clears on
 * destruction.
 */
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_failFrom = 0;  // 0: never
}

namespace vorlog::testing {
ScopedFailingAllocations::ScopedFailingAllocations(std::size_t fromBytes) { t_failFrom = fromBytes; }
ScopedFailingAllocations::~ScopedFailingAllocations() { t_failFrom = 0; }
}  // namespace vorlog::testing

void* operator new(std::size_t n) {
    if (t_failFrom != 0 && n >= t_failFrom) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion, so a zero-byte request asks for
    // one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
