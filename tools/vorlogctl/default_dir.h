// Where the commands that read traces look when no input is given: the trace
// directory that a host of this login session writes to by default.
#pragma once

#include <string>

namespace vorlogctl {

// How the help names the default directory, the same on every machine.
inline constexpr const char* kDefaultTraceDirText = "$TMPDIR/vorlog-<uid>/HVNAmbrelLogs/<session>/";

// This login session's trace directory under the temporary root, ending in
// the path separator; nothing is created. Empty with *pProblem set when the
// session cannot be read or the library would refuse the root.
std::string DefaultTraceDirectory(std::string* pProblem);

}  // namespace vorlogctl
