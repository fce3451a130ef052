// vorlogctl status: the trace directory of this login session under both
// roots, its active and completed trace files against the quota, and the
// content of the "reference" file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "settings_report.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/filetime.h"
#include "vorlog/platform/posix/private_dir.h"
#include "vorlog/platform/posix/regular_file.h"

namespace vorlogctl {
namespace {

using namespace vorlog;

void PrintHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: vorlogctl status\n"
                 "\n"
                 "Shows the trace directory of this login session under both roots (the private\n"
                 "temporary folder $TMPDIR/vorlog-<uid>/ and the program-files folder\n"
                 "/opt/Halvane/Logs/, or VORLOG_PROGRAM_FILES_DIR): every trace file (*.etl)\n"
                 "with its size and last-write time, marked active (creation time equals\n"
                 "last-write time: still being written) or completed; the totals against\n"
                 "QuotaInMB as the library loads it; and the content of the \"reference\" file,\n"
                 "the time of the newest file that the last retention run deleted.\n");
}

std::string LocalTime(const FILETIME& ft) {
    FILETIME local{};
    SYSTEMTIME st{};
    if (!os::FileTimeToLocalFileTime(&ft, &local) || !os::FileTimeToSystemTime(&local, &st)) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond);
    return buf;
}

double Megabytes(DWORD bytes) { return static_cast<double>(bytes) / (1 << 20); }

void ShowDirectory(const char* label, const std::string& dir, DWORD quotaInMB) {
    std::printf("%s: %s\n", label, dir.c_str());
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("  (not present)\n\n");
        return;
    }
    DWORD active = 0, completed = 0;
    int nActive = 0, nCompleted = 0;
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA((dir + "*.etl").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // The library's rule, with the same 32-bit sums of the low size words.
            const bool isActive = os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime) == 0;
            (isActive ? active : completed) += fd.nFileSizeLow;
            ++(isActive ? nActive : nCompleted);
            std::printf("  %-9s %10u  %s  %s\n", isActive ? "active" : "completed", fd.nFileSizeLow,
                        LocalTime(fd.ftLastWriteTime).c_str(), fd.cFileName);
        } while (os::FindNextFileA(h, &fd));
        os::FindClose(h);
    }
    const DWORD total = active + completed;
    std::printf("  %d active file(s), %u bytes (%f MB); %d completed file(s), %u bytes (%f MB)\n", nActive, active,
                Megabytes(active), nCompleted, completed, Megabytes(completed));
    std::printf("  total %u bytes (%f MB) of the quota of %u MB: %s\n", total, Megabytes(total), quotaInMB,
                nCompleted == 0             ? "nothing to trim (no completed files)"
                : (total >> 20) >= quotaInMB ? "reached, the next retention run trims"
                                             : "not reached");
    // The library writes a time of about 25 characters.
    std::string text;
    if (posix::ReadRegularFile(dir + "reference", 4096, &text).status == posix::ReadFileStatus::kOk) {
        std::printf("  reference: %s\n\n", text.c_str());
    } else {
        std::printf("  reference: (none)\n\n");
    }
}

}  // namespace

int RunStatus(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout);
            return 0;
        }
        std::fprintf(stderr, "vorlogctl status: unknown option '%s'\n", argv[i]);
        PrintHelp(stderr);
        return 2;
    }
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) {
        std::fprintf(stderr, "vorlogctl status: cannot read the login session (error %u)\n", os::GetLastError());
        return 1;
    }
    const SettingsReport settings = EvaluateSettings();
    std::printf("Login session %u; QuotaInMB %u (%s)\n\n", session, settings.cfg.QuotaInMB, settings.source[1].c_str());

    const std::string sessionPart = "HVNAmbrelLogs/" + std::to_string(session) + "/";
    // Read-only: the temporary folder is not created here, only checked.
    const std::string tempDir = posix::PrivateTempDirPath();
    if (posix::CheckPrivateDir(tempDir) == ERROR_ACCESS_DENIED) {
        std::printf("Temporary root: %s/ is not a private directory of this user; the library refuses it\n\n",
                    tempDir.c_str());
    } else {
        ShowDirectory("Temporary root", tempDir + "/" + sessionPart, settings.cfg.QuotaInMB);
    }
    char folder[MAX_PATH] = {};
    if (os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, folder) >= 0) {
        std::string root = folder;
        if (root.empty() || root.back() != '/') root += '/';
        ShowDirectory("Program-files root", root + "Halvane/Logs/" + sessionPart, settings.cfg.QuotaInMB);
    }
    return 0;
}

}  // namespace vorlogctl
