// Whether the sibling shared-configuration library decides EnableTracing,
// found and asked as the library does it, with each step for the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlogctl {

struct SharedConfigDecision {
    bool found = false;                // a file was found by the library's search
    std::string path;                  // where, when found
    std::string how;                   // which step of the search found it
    std::vector<std::string> searched; // each step of the search and its outcome
    bool loaded = false;               // loaded with all its exports
    bool flagQueried = false;
    std::int32_t flagResult = 0, flag = 0;
    bool settingQueried = false;
    std::int32_t settingResult = 0, setting = 0;
    bool decides = false;              // true: EnableTracing comes from here and the registry is not read
    std::uint32_t enableTracing = 1;   // when it decides
    std::string summary;               // one sentence for the text output
};

// Runs the search of the library (application directory, system directory,
// registry value "X86"), then the feature flag and the setting
// "Analytics/vorwakeTracing" through the library's own client.
SharedConfigDecision EvaluateSharedConfig();

}  // namespace vorlogctl
