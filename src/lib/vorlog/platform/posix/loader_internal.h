#pragma once

#include <string>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

// The file a module handle of LoadLibraryA/LoadLibraryExA was loaded from;
// empty for a value that is not a loaded module.
std::string LoadedModulePath(HMODULE hModule);

// Why the last LoadLibraryA/LoadLibraryExA of this thread refused a file that
// another user could have written or placed (ERROR_ACCESS_DENIED); empty
// when that call refused nothing for this reason.
const std::string& LastLoadRefusal();

// The fixed system directory of the bare-name search: where the install puts
// the sibling library, fixed when the library is built.
#ifndef VORLOG_SYSTEM_LIBRARY_DIR
#define VORLOG_SYSTEM_LIBRARY_DIR "/usr/lib/vorlog"
#endif
inline constexpr const char* kSystemLibraryDir = VORLOG_SYSTEM_LIBRARY_DIR;

}  // namespace vorlog::posix
