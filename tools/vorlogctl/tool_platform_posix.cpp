#include "tool_platform.h"

#include <sys/stat.h>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/loader_internal.h"
#include "vorlog/platform/posix/files/private_dir.h"
#include "vorlog/platform/posix/files/regular_file.h"

namespace vorlogctl {

std::string TemporaryRoot(std::string* pProblem) {
    // GetTempPathA would create the private folder; this only checks it.
    const std::string dir = vorlog::posix::PrivateTempDirPath();
    // Only ERROR_ACCESS_DENIED counts as a refusal; after any other result the path is still
    // returned.
    if (vorlog::posix::CheckPrivateDir(dir) == vorlog::ERROR_ACCESS_DENIED) {
        *pProblem = dir + "/ is not a private directory of this user; the library refuses it";
        return {};
    }
    return dir + "/";
}

std::uint64_t BytesOnDisk(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool ReadSmallRegularFile(const std::string& path, std::size_t maxBytes, std::string* pText) {
    return vorlog::posix::ReadRegularFile(path, maxBytes, pText).status == vorlog::posix::ReadFileStatus::kOk;
}

std::string ModuleFilePath(vorlog::HMODULE module) { return vorlog::posix::LoadedModulePath(module); }

std::string LoadRefusal() { return vorlog::posix::LastLoadRefusal(); }

}  // namespace vorlogctl
