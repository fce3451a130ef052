#include "default_dir.h"

#include "tool_platform.h"
#include "vorlog/platform/platform.h"

namespace vorlogctl {

std::string DefaultTraceDirectory(std::string* pProblem) {
    using namespace vorlog;
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) {
        *pProblem = "the login session cannot be read (error " + std::to_string(os::GetLastError()) + ")";
        return {};
    }
    const std::string root = TemporaryRoot(pProblem);
    if (root.empty()) return {};
    const char sep = os::PathSeparatorChar();
    return root + "HVNAmbrelLogs" + sep + std::to_string(session) + sep;
}

}  // namespace vorlogctl
