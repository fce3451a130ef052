// VorlogTraceQuerySession of include/vorlog/reader.h: where the running
// session writes, so a host need not look for its trace file itself.
#include <cstring>
#include <string>

#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/reader.h"

namespace {

// The terminator counts, so "abc" needs 4 bytes; a text that doesn't fit is not copied even in
// part.
bool CopyOut(const std::string& s, char* out, size_t size) {
    if (out == nullptr) return size == 0;
    if (s.size() + 1 > size) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

// A null buffer skips that output. Directory may already be filled when ActiveFile proves too
// small.
extern "C" uint32_t VorlogTraceQuerySession(char* Directory, size_t DirectorySize, char* ActiveFile,
                                            size_t ActiveFileSize) {
    std::string file;
    if (!vorlog::trace::SessionActiveFile(&file)) return VORLOG_ERROR_FILE_NOT_FOUND;
    // "/a/b" gives "/a", "/b" keeps the root as "/", and a bare "b" gives ".".
    const std::size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    if ((Directory != nullptr && !CopyOut(dir, Directory, DirectorySize)) ||
        (ActiveFile != nullptr && !CopyOut(file, ActiveFile, ActiveFileSize))) {
        return VORLOG_ERROR_INSUFFICIENT_BUFFER;
    }
    return 0;
}
