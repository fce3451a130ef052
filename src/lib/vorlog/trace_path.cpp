#include "vorlog/trace_path.h"

#include <cstring>
#include <string>

#include "vorlog/diag_trace.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/strsafe.h"

namespace vorlog {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The system's text for a Windows error in the system's default language,
// without trailing white space.
std::string ErrorText(DWORD error) {
    char text[kDiagLineSize] = {};
    DWORD n = os::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                 LANG_SYSTEM_DEFAULT, text, sizeof text, nullptr);
    std::string s(text, n < sizeof text ? n : 0);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// Creates path and every missing directory above it, component by component,
// so that a relative root works as well as an absolute one. Returns 0 or the
// Windows error of the first directory that could not be created.
DWORD CreateDirectoryTree(const std::string& path) {
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i])) continue;
        std::string prefix = path.substr(0, i);
        // Nothing to create for the root, a drive ("C:") or a doubled separator.
        if (prefix.empty() || IsSeparator(prefix.back()) || prefix.back() == ':') continue;
        if (!os::CreateDirectoryA(prefix.c_str(), nullptr)) {
            DWORD error = os::GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return error;
        }
    }
    return ERROR_SUCCESS;
}

// One level of the trace directory; one that exists already is accepted.
HRESULT CreateTraceDirectoryLevel(const char* pszPath, int line) {
    if (os::CreateDirectoryA(pszPath, nullptr)) return S_OK;
    const DWORD error = os::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return S_OK;
    HRESULT hr = HResultFromWin32(error);
    DiagTrace(&hr, line, "@BuildTraceFilePath|On CreateDirectory");
    return hr;
}

// Frees *ppsz, then stores a fresh block of cb bytes filled by the format.
HRESULT ReplacePathString(char** ppsz, std::size_t cb, const char* pszSuffix, const char* pszDirectory,
                          const char* pszMallocMessage, int line) {
    if (*ppsz != nullptr) os::free(*ppsz);
    *ppsz = static_cast<char*>(os::malloc(cb));
    if (*ppsz == nullptr) {
        HRESULT hr = E_OUTOFMEMORY;
        DiagTrace(&hr, line, "%s", pszMallocMessage);
        return hr;
    }
    HRESULT hr = StringCchPrintfA(*ppsz, cb, "%s%s", pszDirectory, pszSuffix);
    if (hr < 0) DiagTrace(&hr, line, "@BuildTraceFilePath|On StringCchPrintf");
    return hr;
}

}  // namespace

HRESULT BuildTraceFilePath(char* pszTraceFile, DWORD cchTraceFile, int bUseProgramFilesRoot) {
    HRESULT hr = S_OK;
    const char sep = os::PathSeparatorChar();
    std::size_t n = 0;

    if (bUseProgramFilesRoot == 0) {
        DWORD cch = os::GetTempPathA(cchTraceFile, pszTraceFile);
        if (cch == 0) {
            hr = HResultFromWin32(os::GetLastError());
            DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On GetTempPath");
            return hr;
        }
        if (cch >= cchTraceFile) {
            // The count is the size the path would need: nothing usable is in the buffer.
            hr = HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
            DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On GetTempPath");
            return hr;
        }
        n = cch;
    } else {
        char folder[MAX_PATH];
        std::memset(folder, 0, sizeof folder);
        hr = os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, folder);
        if (hr < 0) {
            DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On SHGetFolderPath");
            return hr;
        }
        hr = S_OK;
        folder[MAX_PATH - 1] = '\0';

        std::string root = folder;
        if (!root.empty() && !IsSeparator(root.back())) root += sep;
        root += "Halvane";
        root += sep;
        root += "Logs";
        root += sep;

        DWORD error = CreateDirectoryTree(root);
        if (error != ERROR_SUCCESS) {
            hr = HResultFromWin32(error);
            DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|Failed to create directory: %s", ErrorText(error).c_str());
            return hr;
        }

        char* end = nullptr;
        std::size_t remaining = 0;
        hr = StringCchPrintfExA(pszTraceFile, cchTraceFile, &end, &remaining, 0, "%s", root.c_str());
        if (hr < 0) {
            DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On StringCchPrintfEx");
            return hr;
        }
        n = static_cast<std::size_t>(end - pszTraceFile);
    }

    DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|GetTempPath returned %s", pszTraceFile);

    char* end = pszTraceFile + n;
    std::size_t remaining = cchTraceFile - n;
    hr = StringCchPrintfExA(end, remaining, &end, &remaining, 0, "%s%c", "HVNAmbrelLogs", sep);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On StringCchPrintfEx");
        return hr;
    }

    hr = CreateTraceDirectoryLevel(pszTraceFile, __LINE__);
    if (hr < 0) return hr;

    DWORD processId = os::GetCurrentProcessId();
    DWORD sessionId = 0;
    if (!os::ProcessIdToSessionId(processId, &sessionId)) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On ProcessIdToSessionId");
        return hr;
    }

    hr = StringCchPrintfExA(end, remaining, &end, &remaining, 0, "%u%c", static_cast<unsigned>(sessionId), sep);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On StringCchPrintfEx");
        return hr;
    }

    hr = CreateTraceDirectoryLevel(pszTraceFile, __LINE__);
    if (hr < 0) return hr;

    const std::size_t cchDirectory = cchTraceFile - remaining;
    hr = ReplacePathString(&_pszLogDirectory, cchDirectory + 1, "", pszTraceFile, "@BuildTraceFilePath|On malloc.",
                           __LINE__);
    if (hr < 0) return hr;
    hr = ReplacePathString(&_pszReferenceFile, cchDirectory + 10, "reference", pszTraceFile,
                           "@BuildTraceFilePath|On malloc", __LINE__);
    if (hr < 0) return hr;
    hr = ReplacePathString(&_pszLogFileSearchPattern, cchDirectory + 6, "*.etl", pszTraceFile,
                           "@BuildTraceFilePath|On malloc", __LINE__);
    if (hr < 0) return hr;

    DWORD cchName = os::K32GetModuleBaseNameA(os::GetCurrentProcess(), nullptr, end, static_cast<DWORD>(remaining));
    if (cchName == 0) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On GetModuleBaseName");
        return hr;
    }
    if (cchName > remaining) cchName = static_cast<DWORD>(remaining);
    end += cchName;
    remaining -= cchName;

    std::int64_t now = os::_time64(nullptr);
    // File names have one-second resolution. Where the trace facility replaces
    // a file of the given name, a restart within the second of this process's
    // previous start would overwrite that session's first file: wait for the
    // next second instead.
    if (now != -1 && now == _tLastTraceFileTime && os::TraceFacilityReplacesFiles()) {
        os::Sleep(1000);
        now = os::_time64(nullptr);
    }
    _tLastTraceFileTime = now;
    std::tm* local = os::_localtime64(&now);
    if (local == nullptr) {
        hr = E_INVALIDARG;
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On _localtime64");
        return hr;
    }
    hr = StringCchPrintfExA(end, remaining, &end, &remaining, 0, "-%d%02d%02d-%02d%02d%02d-%u-%u-%%d.etl",
                            local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min,
                            local->tm_sec, static_cast<unsigned>(sessionId), static_cast<unsigned>(processId));
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|On StringCchPrintfEx");
        return hr;
    }

    hr = S_OK;
    DiagTrace(&hr, __LINE__, "@BuildTraceFilePath|Returned");
    return S_OK;
}

}  // namespace vorlog
