#include "tool_platform.h"

#include "vorlog/platform/platform.h"
#include "win32_native.h"

namespace vorlogctl {

std::string TemporaryRoot(std::string* pProblem) {
    char path[vorlog::MAX_PATH + 1] = {};
    const vorlog::DWORD n = vorlog::os::GetTempPathA(sizeof path, path);
    if (n == 0 || n > vorlog::MAX_PATH) {
        *pProblem = "the temporary folder is not known (error " + std::to_string(vorlog::os::GetLastError()) + ")";
        return {};
    }
    return std::string(path, n);
}

std::string ModuleFilePath(vorlog::HMODULE module) { return win32::ModuleFileName(module); }

}  // namespace vorlogctl
