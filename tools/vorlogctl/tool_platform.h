// The little that the tool needs beyond the seam, per platform
// (tool_platform_posix.cpp, tool_platform_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorlog/platform/types.h"

namespace vorlogctl {

// The root of the default trace directory (the temporary folder, ending in
// the path separator), without creating anything; empty with *pProblem set
// when the library would refuse it.
std::string TemporaryRoot(std::string* pProblem);

// Reads a small file that anyone may have put in a shared directory: true
// with *pText set when it is a regular file of at most maxBytes; never
// waits on a FIFO or a device.
bool ReadSmallRegularFile(const std::string& path, std::size_t maxBytes, std::string* pText);

// The space a file takes on disk (allocated blocks where the platform counts
// them, else its size); 0 when it cannot be read (gone meanwhile).
std::uint64_t BytesOnDisk(const std::string& path);

// The file a loaded module came from; empty when unknown.
std::string ModuleFilePath(vorlog::HMODULE module);

// Why the last load of this thread refused a library that another user
// could have written or placed; empty when it did not.
std::string LoadRefusal();

}  // namespace vorlogctl
