/*
 * Forwards to the C runtime heap, so failure returns null.
 */
#include <cstdlib>

#include "vorlog/platform/platform.h"

namespace vorlog::os {

void* malloc(std::size_t cb) { return std::malloc(cb); }

// Null does nothing.
void free(void* p) { std::free(p); }

}  // namespace vorlog::os
