// How large a timeline the trace viewers open: they read a file into one
// JavaScript string, and V8 refuses a string longer than 2^29 - 24 characters
// ("Cannot create a string longer than ...").
#pragma once

#include <cstdint>
#include <string>

#include "output.h"

namespace vorlogctl {

constexpr std::uint64_t kViewerMaxBytes = (std::uint64_t{1} << 29) - 24;

// What to tell the user about an export of `bytes`; empty when it fits.
inline std::string ViewerSizeWarning(std::uint64_t bytes) {
    if (bytes <= kViewerMaxBytes) return {};
    return "the file is " + HumanSize(bytes) + ", more than the " + HumanSize(kViewerMaxBytes) +
           " that Perfetto UI, chrome://tracing and Chrome DevTools read; export less of the trace with "
           "--since/--until (-S/-U), --pid or --tid";
}

}  // namespace vorlogctl
