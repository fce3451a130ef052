// Where the trace files go and what they are called.
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog {

// Builds "<root>HVNAmbrelLogs<sep><session><sep><exe>-YYYYMMDD-HHMMSS-<session>-<pid>-%d.etl"
// into pszTraceFile (cchTraceFile characters), creating the directories, and
// replaces _pszLogDirectory, _pszReferenceFile and _pszLogFileSearchPattern.
// bUseProgramFilesRoot != 0 puts the root below the 32-bit program-files
// folder. Returns S_OK or a failure HRESULT, each failure reported once.
HRESULT BuildTraceFilePath(char* pszTraceFile, DWORD cchTraceFile, int bUseProgramFilesRoot);

}  // namespace vorlog
