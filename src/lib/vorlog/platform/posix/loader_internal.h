#pragma once

#include <string>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

// The file a module handle of LoadLibraryA/LoadLibraryExA was loaded from;
// empty for a value that is not a loaded module.
std::string LoadedModulePath(HMODULE hModule);

// The fixed system directory of the bare-name search: where the install puts
// the sibling library, fixed when the library is built.
#ifndef VORLOG_SYSTEM_LIBRARY_DIR
#define VORLOG_SYSTEM_LIBRARY_DIR "/usr/lib/vorlog"
#endif
inline constexpr const char* kSystemLibraryDir = VORLOG_SYSTEM_LIBRARY_DIR;

}  // namespace vorlog::posix
