#include "trace_dirs.h"

#include "tool_platform.h"
#include "vorlog/platform/platform.h"

namespace vorlogctl {

std::vector<TraceRoot> SessionTraceRoots(vorlog::DWORD session) {
    using namespace vorlog;
    const std::string sep(1, os::PathSeparatorChar());
    const std::string sessionPart = "HVNAmbrelLogs" + sep + std::to_string(session) + sep;
    std::vector<TraceRoot> roots(2);
    roots[0].key = "temporary";
    roots[0].label = "Temporary root";
    const std::string temp = TemporaryRoot(&roots[0].problem);
    if (roots[0].problem.empty()) roots[0].directory = temp + sessionPart;
    roots[1].key = "program-files";
    roots[1].label = "Program-files root";
    char folder[MAX_PATH] = {};
    if (os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, folder) >= 0) {
        std::string root = folder;
        if (root.empty() || root.back() != sep[0]) root += sep;
        roots[1].directory = root + "Halvane" + sep + "Logs" + sep + sessionPart;
    } else {
        roots[1].problem = "the program-files folder is not known";
    }
    return roots;
}

}  // namespace vorlogctl
