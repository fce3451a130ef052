// The one seam below the core: every platform operation the library uses,
// by its Windows name and with the Windows contract (results, last error,
// out-parameters). Exactly one back end defines these functions in a link:
// win32/ forwards to Windows, posix/ reproduces the behaviour on Linux, and
// the test platform scripts it. The core never knows which one runs.
//
// Back ends that include system headers must include this header first: the
// Windows headers define many of the constant names below as macros.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

#include "vorlog/platform/types.h"

namespace vorlog::os {

// ---- Errors -------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// ---- Heap (the properties block and the path strings) ---------------------
void* malloc(std::size_t cb);
void free(void* p);

// ---- Registry -------------------------------------------------------------
LONG RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData);
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData);
LONG RegCloseKey(HKEY hKey);

// ---- Kernel objects, threads and waits --------------------------------------
// lpEventAttributes / lpTimerAttributes / lpThreadAttributes: always null here.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const char* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
HANDLE CreateWaitableTimerA(void* lpTimerAttributes, BOOL bManualReset, const char* lpTimerName);
// lpDueTime in 100-ns units, negative for relative; lPeriod in milliseconds.
BOOL SetWaitableTimer(HANDLE hTimer, const LONGLONG* lpDueTime, LONG lPeriod, void* pfnCompletionRoutine,
                      void* lpArgToCompletionRoutine, BOOL fResume);
HANDLE CreateThread(void* lpThreadAttributes, std::size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// ---- Process facts --------------------------------------------------------
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
DWORD K32GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char* lpBaseName, DWORD nSize);

// ---- Folders, files and directories -----------------------------------------
DWORD GetTempPathA(DWORD nBufferLength, char* lpBuffer);
HRESULT SHGetFolderPathA(void* hwnd, int csidl, HANDLE hToken, DWORD dwFlags, char* pszPath);
BOOL PathIsRelativeA(const char* pszPath);
// The platform's directory separator: '\\' on Windows, '/' on POSIX. Not a
// Windows call; the one path property the core cannot hard-code.
char PathSeparatorChar();
// True where the trace facility creates each trace file afresh under the name
// it is given, replacing a file of that name (Windows); false where it goes on
// to a free name instead (POSIX). Not a Windows call.
bool TraceFacilityReplacesFiles();
BOOL CreateDirectoryA(const char* lpPathName, void* lpSecurityAttributes);
HANDLE FindFirstFileA(const char* lpFileName, WIN32_FIND_DATAA* lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
BOOL DeleteFileA(const char* lpFileName);
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped);
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);

// ---- Time (runtime library) -------------------------------------------------
std::int64_t _time64(std::int64_t* timer);
// Returns a pointer to storage owned by the back end, or null on failure.
std::tm* _localtime64(const std::int64_t* timer);

// ---- Dynamic loading -------------------------------------------------------
HMODULE LoadLibraryA(const char* lpLibFileName);
HMODULE LoadLibraryExA(const char* lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, lpModuleName is an address
// inside the module; with GET_MODULE_HANDLE_EX_FLAG_PIN the module stays
// loaded until the process ends, whatever FreeLibrary calls follow.
BOOL GetModuleHandleExW(DWORD dwFlags, const WCHAR* lpModuleName, HMODULE* phModule);

// ---- Debugger output and message texts ---------------------------------------
void OutputDebugStringA(const char* lpOutputString);
DWORD FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char* lpBuffer,
                     DWORD nSize, std::va_list* Arguments);

// ---- Trace sessions -----------------------------------------------------------
ULONG StartTraceA(TRACEHANDLE* TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties);
ULONG ControlTraceA(TRACEHANDLE TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties,
                    ULONG ControlCode);
ULONG EnableTraceEx2(TRACEHANDLE TraceHandle, const GUID* ProviderId, ULONG ControlCode, UCHAR Level,
                     ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG Timeout, void* EnableParameters);

}  // namespace vorlog::os
