// The little that the tool needs beyond the seam, per platform
// (tool_platform_posix.cpp, tool_platform_win32.cpp).
#pragma once

#include <string>

#include "vorlog/platform/types.h"

namespace vorlogctl {

// The root of the default trace directory (the temporary folder, ending in
// the path separator), without creating anything; empty with *pProblem set
// when the library would refuse it.
std::string TemporaryRoot(std::string* pProblem);

// The file a loaded module came from; empty when unknown.
std::string ModuleFilePath(vorlog::HMODULE module);

}  // namespace vorlogctl
