#pragma once

#include <string>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

// The file a module handle of LoadLibraryA/LoadLibraryExA was loaded from;
// empty for a value that is not a loaded module.
std::string LoadedModulePath(HMODULE hModule);

// The fixed system directory of the bare-name search.
inline constexpr const char* kSystemLibraryDir = "/usr/lib/vorlog";

}  // namespace vorlog::posix
