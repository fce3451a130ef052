#include "vorlog/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/loader_internal.h"

namespace vorlog::os {
namespace {

// What the kernel reports for a process outside any login session.
constexpr unsigned long kNoAuditSession = 4294967295ul;

HANDLE const kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

// The login session is the kernel's audit session id. A process outside any
// login session (a service, a container's init) counts as session 0, as a
// Windows service does. A kernel without audit support has no sessionid
// files at all; every process then runs in session 0.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (pSessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string proc = "/proc/" + std::to_string(dwProcessId);
    struct stat st {};
    if (dwProcessId == 0 || stat(proc.c_str(), &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::FILE* f = std::fopen((proc + "/sessionid").c_str(), "re");
    if (f == nullptr) {
        if (errno != ENOENT) {
            posix::SetLastErrorFromErrno(errno);
            return FALSE;
        }
        *pSessionId = 0;
        return TRUE;
    }
    char buf[32] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(buf, &end, 10);
    if (n == 0 || end == buf || errno != 0 || id > kNoAuditSession) {
        SetLastError(posix::kErrorInvalidData);
        return FALSE;
    }
    *pSessionId = id == kNoAuditSession ? 0 : static_cast<DWORD>(id);
    return TRUE;
}

// Copies at most nSize - 1 characters and always terminates; returns the
// number of characters copied (0 with the last error on failure). A name cut
// short sets ERROR_INSUFFICIENT_BUFFER, so that a result of 0 from a buffer
// of one character still explains itself.
DWORD K32GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char* lpBaseName, DWORD nSize) {
    // Only this process is supported: another one's modules are not ours to read.
    if (hProcess != kCurrentProcessPseudoHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lpBaseName == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    if (hModule == nullptr) {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
            posix::SetLastErrorFromErrno(n < 0 ? errno : ENAMETOOLONG);
            return 0;
        }
        path.assign(buf, static_cast<std::size_t>(n));
    } else {
        path = posix::LoadedModulePath(hModule);
        if (path.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const DWORD n = static_cast<DWORD>(base.size() < nSize - 1 ? base.size() : nSize - 1);
    std::memcpy(lpBaseName, base.data(), n);
    lpBaseName[n] = '\0';
    if (n < base.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
}

}  // namespace vorlog::os
