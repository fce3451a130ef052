// The trace directories of a login session, as the library builds them:
// below the temporary root and below the program-files root.
#pragma once

#include <string>
#include <vector>

#include "vorlog/platform/types.h"

namespace vorlogctl {

struct TraceRoot {
    std::string key;        // "temporary", "program-files"
    std::string label;      // "Temporary root", ...
    std::string directory;  // ends in the path separator; empty with problem set
    std::string problem;    // why the library would not use this root
};

// Both roots, the temporary one first. Nothing is created.
std::vector<TraceRoot> SessionTraceRoots(vorlog::DWORD session);

}  // namespace vorlogctl
