// Win32 back end of the seam: every operation forwards to the Windows
// function of the same name. Our types are layout twins of the Windows ones
// (checked below), so the casts only change the spelling of a type.
#include "vorlog/platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <evntrace.h>
#include <psapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdlib>
#include <ctime>

namespace vorlog::os {
namespace {

// ToWin only reinterprets pointers and converts nothing, so a twin of another size could make
// Windows read or write past the caller's object. These checks turn such a mismatch into a build
// error.
static_assert(sizeof(vorlog::DWORD) == sizeof(::DWORD));
static_assert(sizeof(vorlog::LONG) == sizeof(::LONG));
static_assert(sizeof(vorlog::WCHAR) == sizeof(::WCHAR));
static_assert(sizeof(vorlog::FILETIME) == sizeof(::FILETIME));
static_assert(sizeof(vorlog::SYSTEMTIME) == sizeof(::SYSTEMTIME));
static_assert(sizeof(vorlog::GUID) == sizeof(::GUID));
static_assert(sizeof(vorlog::WIN32_FIND_DATAA) == sizeof(::WIN32_FIND_DATAA));
// Equal total size would not reveal fields that moved inside the struct. Callers read cFileName
// from a record that Windows filled in, so its offset is checked too.
static_assert(offsetof(vorlog::WIN32_FIND_DATAA, cFileName) == offsetof(::WIN32_FIND_DATAA, cFileName));
static_assert(sizeof(vorlog::EVENT_TRACE_PROPERTIES) == sizeof(::EVENT_TRACE_PROPERTIES));
// Windows finds the log file name by adding the value in this field to the start of the block, so
// the field itself must sit where Windows reads it.
static_assert(offsetof(vorlog::EVENT_TRACE_PROPERTIES, LogFileNameOffset) ==
              offsetof(::EVENT_TRACE_PROPERTIES, LogFileNameOffset));
static_assert(offsetof(vorlog::EVENT_TRACE_PROPERTIES, LoggerNameOffset) ==
              offsetof(::EVENT_TRACE_PROPERTIES, LoggerNameOffset));
// SetWaitableTimer passes a pointer to a plain 64-bit number where Windows expects a
// LARGE_INTEGER, a union over the same 64 bits.
static_assert(sizeof(vorlog::LONGLONG) == sizeof(::LARGE_INTEGER));
static_assert(sizeof(std::tm) == sizeof(struct tm));

::HKEY ToWin(vorlog::HKEY h) { return reinterpret_cast<::HKEY>(h); }
::DWORD* ToWin(vorlog::DWORD* p) { return reinterpret_cast<::DWORD*>(p); }
const ::WCHAR* ToWin(const vorlog::WCHAR* p) { return reinterpret_cast<const ::WCHAR*>(p); }
::WIN32_FIND_DATAA* ToWin(vorlog::WIN32_FIND_DATAA* p) { return reinterpret_cast<::WIN32_FIND_DATAA*>(p); }
::EVENT_TRACE_PROPERTIES* ToWin(vorlog::EVENT_TRACE_PROPERTIES* p) {
    // The struct must not be copied here: the caller's block can be longer than the struct, with
    // the file name stored behind it, and Windows reaches that name by offset from this same
    // address.
    return reinterpret_cast<::EVENT_TRACE_PROPERTIES*>(p);
}
const ::FILETIME* ToWin(const vorlog::FILETIME* p) { return reinterpret_cast<const ::FILETIME*>(p); }
::FILETIME* ToWin(vorlog::FILETIME* p) { return reinterpret_cast<::FILETIME*>(p); }

}  // namespace

// The leading :: selects the Windows function; without it the call would find this one and recurse
// without end. The value belongs to the calling thread and later calls may replace it, so read it
// straight after the failure, before tracing.
vorlog::DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(vorlog::DWORD dwErrCode) { ::SetLastError(dwErrCode); }

// Returns null when the allocation fails. Blocks from here go back through os::free, which keeps
// both ends on the same C runtime heap.
void* malloc(std::size_t cb) { return std::malloc(cb); }
// Null is accepted and does nothing; the session start relies on this when there is no earlier
// block to replace.
void free(void* p) { std::free(p); }

// The registry functions return their error code directly, zero for success, instead of reporting
// through GetLastError. A key opened here is released with RegCloseKey, not CloseHandle.
vorlog::LONG RegOpenKeyExW(vorlog::HKEY hKey, const vorlog::WCHAR* lpSubKey, vorlog::DWORD ulOptions,
                           vorlog::REGSAM samDesired, vorlog::HKEY* phkResult) {
    return ::RegOpenKeyExW(ToWin(hKey), ToWin(lpSubKey), ulOptions, samDesired, reinterpret_cast<::HKEY*>(phkResult));
}

// lpcbData goes in as the size of lpData and comes out as the size of the value, both in bytes
// even for wide text: room for 10 WCHARs is 20. A stored string may lack its terminator.
vorlog::LONG RegQueryValueExW(vorlog::HKEY hKey, const vorlog::WCHAR* lpValueName, vorlog::DWORD* lpReserved,
                              vorlog::DWORD* lpType, vorlog::BYTE* lpData, vorlog::DWORD* lpcbData) {
    return ::RegQueryValueExW(ToWin(hKey), ToWin(lpValueName), ToWin(lpReserved), ToWin(lpType), lpData,
                              ToWin(lpcbData));
}

vorlog::LONG RegOpenKeyExA(vorlog::HKEY hKey, const char* lpSubKey, vorlog::DWORD ulOptions,
                           vorlog::REGSAM samDesired, vorlog::HKEY* phkResult) {
    return ::RegOpenKeyExA(ToWin(hKey), lpSubKey, ulOptions, samDesired, reinterpret_cast<::HKEY*>(phkResult));
}

vorlog::LONG RegQueryValueExA(vorlog::HKEY hKey, const char* lpValueName, vorlog::DWORD* lpReserved,
                              vorlog::DWORD* lpType, vorlog::BYTE* lpData, vorlog::DWORD* lpcbData) {
    return ::RegQueryValueExA(ToWin(hKey), lpValueName, ToWin(lpReserved), ToWin(lpType), lpData, ToWin(lpcbData));
}

vorlog::LONG RegCloseKey(vorlog::HKEY hKey) { return ::RegCloseKey(ToWin(hKey)); }

// Failure gives null, not INVALID_HANDLE_VALUE as from CreateFileA. If lpName names an existing
// event, that one is opened and the reset mode and initial state are ignored.
vorlog::HANDLE CreateEventA(void* lpEventAttributes, vorlog::BOOL bManualReset, vorlog::BOOL bInitialState,
                            const char* lpName) {
    return ::CreateEventA(static_cast<LPSECURITY_ATTRIBUTES>(lpEventAttributes), bManualReset, bInitialState, lpName);
}

vorlog::BOOL SetEvent(vorlog::HANDLE hEvent) { return ::SetEvent(hEvent); }
vorlog::BOOL ResetEvent(vorlog::HANDLE hEvent) { return ::ResetEvent(hEvent); }

vorlog::HANDLE CreateWaitableTimerA(void* lpTimerAttributes, vorlog::BOOL bManualReset, const char* lpTimerName) {
    return ::CreateWaitableTimerA(static_cast<LPSECURITY_ATTRIBUTES>(lpTimerAttributes), bManualReset, lpTimerName);
}

// A negative due time is relative, in units of 100 ns, so -10000000 means one second from now; a
// positive one is an absolute UTC time. lPeriod is in milliseconds, and 0 makes the timer fire
// once.
vorlog::BOOL SetWaitableTimer(vorlog::HANDLE hTimer, const vorlog::LONGLONG* lpDueTime, vorlog::LONG lPeriod,
                              void* pfnCompletionRoutine, void* lpArgToCompletionRoutine, vorlog::BOOL fResume) {
    // The void* hides the routine's signature from the compiler, so the caller must pass one that
    // matches PTIMERAPCROUTINE. It runs only during an alertable wait of the thread that set the
    // timer, and the waits and Sleep forwarded here are not alertable.
    return ::SetWaitableTimer(hTimer, reinterpret_cast<const LARGE_INTEGER*>(lpDueTime), lPeriod,
                              reinterpret_cast<PTIMERAPCROUTINE>(pfnCompletionRoutine), lpArgToCompletionRoutine,
                              fResume);
}

vorlog::HANDLE CreateThread(void* lpThreadAttributes, std::size_t dwStackSize,
                            vorlog::LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                            vorlog::DWORD dwCreationFlags, vorlog::DWORD* lpThreadId) {
    // Same calling convention and argument words; only the spelling of DWORD differs.
    return ::CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(lpThreadAttributes), dwStackSize,
                          reinterpret_cast<::LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(lpStartAddress)),
                          lpParameter, dwCreationFlags, ToWin(lpThreadId));
}

// With bWaitAll false, a signalled handle is reported as WAIT_OBJECT_0 plus its index, the lowest
// one if several are set: with handles 0 and 1 both signalled the result is index 0. The array
// order is therefore a priority order.
vorlog::DWORD WaitForMultipleObjects(vorlog::DWORD nCount, const vorlog::HANDLE* lpHandles, vorlog::BOOL bWaitAll,
                                     vorlog::DWORD dwMilliseconds) {
    return ::WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

// A timeout of 0 tests the state without blocking; ReapListenerThread uses this to see whether a
// listener has ended.
vorlog::DWORD WaitForSingleObject(vorlog::HANDLE hHandle, vorlog::DWORD dwMilliseconds) {
    return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

void Sleep(vorlog::DWORD dwMilliseconds) { ::Sleep(dwMilliseconds); }
vorlog::BOOL CloseHandle(vorlog::HANDLE hObject) { return ::CloseHandle(hObject); }
// This is a pseudo handle that means "the calling process" wherever it is used. It needs no
// CloseHandle.
vorlog::HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

vorlog::BOOL DuplicateHandle(vorlog::HANDLE hSourceProcessHandle, vorlog::HANDLE hSourceHandle,
                             vorlog::HANDLE hTargetProcessHandle, vorlog::HANDLE* lpTargetHandle,
                             vorlog::DWORD dwDesiredAccess, vorlog::BOOL bInheritHandle, vorlog::DWORD dwOptions) {
    return ::DuplicateHandle(hSourceProcessHandle, hSourceHandle, hTargetProcessHandle, lpTargetHandle,
                             dwDesiredAccess, bInheritHandle, dwOptions);
}

vorlog::DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }
vorlog::DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

vorlog::BOOL ProcessIdToSessionId(vorlog::DWORD dwProcessId, vorlog::DWORD* pSessionId) {
    return ::ProcessIdToSessionId(dwProcessId, ToWin(pSessionId));
}

vorlog::DWORD K32GetModuleBaseNameA(vorlog::HANDLE hProcess, vorlog::HMODULE hModule, char* lpBaseName,
                                    vorlog::DWORD nSize) {
    return ::K32GetModuleBaseNameA(hProcess, reinterpret_cast<::HMODULE>(hModule), lpBaseName, nSize);
}

// The result must be compared with nBufferLength. For an 8-character path, a buffer of 9 returns
// 8, without the terminator; a buffer of 8 is too small and returns 9, the size needed.
vorlog::DWORD GetTempPathA(vorlog::DWORD nBufferLength, char* lpBuffer) {
    return ::GetTempPathA(nBufferLength, lpBuffer);
}

// No buffer size is passed, so pszPath must have room for MAX_PATH characters. Failure is in the
// returned HRESULT.
vorlog::HRESULT SHGetFolderPathA(void* hwnd, int csidl, vorlog::HANDLE hToken, vorlog::DWORD dwFlags,
                                 char* pszPath) {
    return ::SHGetFolderPathA(static_cast<HWND>(hwnd), csidl, hToken, dwFlags, pszPath);
}

vorlog::BOOL PathIsRelativeA(const char* pszPath) { return ::PathIsRelativeA(pszPath); }

char PathSeparatorChar() { return '\\'; }

bool TraceFacilityReplacesFiles() { return true; }

vorlog::BOOL CreateDirectoryA(const char* lpPathName, void* lpSecurityAttributes) {
    return ::CreateDirectoryA(lpPathName, static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes));
}

// On success the first match is already in lpFindFileData, so callers process it before asking for
// the next. Failure, including no match at all, gives INVALID_HANDLE_VALUE rather than null.
vorlog::HANDLE FindFirstFileA(const char* lpFileName, vorlog::WIN32_FIND_DATAA* lpFindFileData) {
    return ::FindFirstFileA(lpFileName, ToWin(lpFindFileData));
}

// FALSE also marks the normal end of the search; only GetLastError tells ERROR_NO_MORE_FILES from
// a real failure.
vorlog::BOOL FindNextFileA(vorlog::HANDLE hFindFile, vorlog::WIN32_FIND_DATAA* lpFindFileData) {
    return ::FindNextFileA(hFindFile, ToWin(lpFindFileData));
}

// Search handles need this function; CloseHandle is not valid for them.
vorlog::BOOL FindClose(vorlog::HANDLE hFindFile) { return ::FindClose(hFindFile); }
vorlog::BOOL DeleteFileA(const char* lpFileName) { return ::DeleteFileA(lpFileName); }

vorlog::HANDLE CreateFileA(const char* lpFileName, vorlog::DWORD dwDesiredAccess, vorlog::DWORD dwShareMode,
                           void* lpSecurityAttributes, vorlog::DWORD dwCreationDisposition,
                           vorlog::DWORD dwFlagsAndAttributes, vorlog::HANDLE hTemplateFile) {
    return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                         static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                         dwFlagsAndAttributes, hTemplateFile);
}

vorlog::BOOL WriteFile(vorlog::HANDLE hFile, const void* lpBuffer, vorlog::DWORD nNumberOfBytesToWrite,
                       vorlog::DWORD* lpNumberOfBytesWritten, void* lpOverlapped) {
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, ToWin(lpNumberOfBytesWritten),
                       static_cast<LPOVERLAPPED>(lpOverlapped));
}

vorlog::LONG CompareFileTime(const vorlog::FILETIME* lpFileTime1, const vorlog::FILETIME* lpFileTime2) {
    return ::CompareFileTime(ToWin(lpFileTime1), ToWin(lpFileTime2));
}

vorlog::BOOL FileTimeToLocalFileTime(const vorlog::FILETIME* lpFileTime, vorlog::FILETIME* lpLocalFileTime) {
    return ::FileTimeToLocalFileTime(ToWin(lpFileTime), ToWin(lpLocalFileTime));
}

vorlog::BOOL FileTimeToSystemTime(const vorlog::FILETIME* lpFileTime, vorlog::SYSTEMTIME* lpSystemTime) {
    return ::FileTimeToSystemTime(ToWin(lpFileTime), reinterpret_cast<::SYSTEMTIME*>(lpSystemTime));
}

std::int64_t _time64(std::int64_t* timer) { return ::_time64(timer); }
// The result points to a buffer owned by the C runtime and reused by later calls on the same
// thread. Copy it to keep it, and do not free it.
std::tm* _localtime64(const std::int64_t* timer) { return ::_localtime64(timer); }

vorlog::HMODULE LoadLibraryA(const char* lpLibFileName) {
    return reinterpret_cast<vorlog::HMODULE>(::LoadLibraryA(lpLibFileName));
}

vorlog::HMODULE LoadLibraryExA(const char* lpLibFileName, vorlog::HANDLE hFile, vorlog::DWORD dwFlags) {
    return reinterpret_cast<vorlog::HMODULE>(::LoadLibraryExA(lpLibFileName, hFile, dwFlags));
}

// The result carries no real signature: the caller must cast it to the exact type of the export
// before calling. It is valid only while the module stays loaded.
vorlog::FARPROC GetProcAddress(vorlog::HMODULE hModule, const char* lpProcName) {
    return reinterpret_cast<vorlog::FARPROC>(::GetProcAddress(reinterpret_cast<::HMODULE>(hModule), lpProcName));
}

vorlog::BOOL FreeLibrary(vorlog::HMODULE hLibModule) {
    return ::FreeLibrary(reinterpret_cast<::HMODULE>(hLibModule));
}

vorlog::BOOL GetModuleHandleExW(vorlog::DWORD dwFlags, const vorlog::WCHAR* lpModuleName, vorlog::HMODULE* phModule) {
    // Our flag values are the Windows ones (whose names are macros here).
    static_assert(GET_MODULE_HANDLE_EX_FLAG_PIN == 0x1 && GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS == 0x4);
    // With the FROM_ADDRESS flag, lpModuleName is not text but an address inside the wanted
    // module, so the pointer must pass through unchanged. PIN keeps that module loaded until the
    // process ends, whatever FreeLibrary calls follow.
    return ::GetModuleHandleExW(dwFlags, ToWin(lpModuleName), reinterpret_cast<::HMODULE*>(phModule));
}

void OutputDebugStringA(const char* lpOutputString) { ::OutputDebugStringA(lpOutputString); }

vorlog::DWORD FormatMessageA(vorlog::DWORD dwFlags, const void* lpSource, vorlog::DWORD dwMessageId,
                             vorlog::DWORD dwLanguageId, char* lpBuffer, vorlog::DWORD nSize,
                             std::va_list* Arguments) {
    return ::FormatMessageA(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                            reinterpret_cast<va_list*>(Arguments));
}

// The trace functions return a Win32 error code, which callers turn into an HRESULT without
// GetLastError. Properties must have room behind the struct for the names, because Windows copies
// the session name to LoggerNameOffset.
vorlog::ULONG StartTraceA(vorlog::TRACEHANDLE* TraceHandle, const char* InstanceName,
                          vorlog::EVENT_TRACE_PROPERTIES* Properties) {
    return ::StartTraceA(reinterpret_cast<PTRACEHANDLE>(TraceHandle), InstanceName, ToWin(Properties));
}

// A null InstanceName leaves the handle to identify the session. Properties is also an output that
// Windows fills with the session's figures, so callers sharing one block must hold a lock across
// the call.
vorlog::ULONG ControlTraceA(vorlog::TRACEHANDLE TraceHandle, const char* InstanceName,
                            vorlog::EVENT_TRACE_PROPERTIES* Properties, vorlog::ULONG ControlCode) {
    return ::ControlTraceA(TraceHandle, InstanceName, ToWin(Properties), ControlCode);
}

vorlog::ULONG EnableTraceEx2(vorlog::TRACEHANDLE TraceHandle, const vorlog::GUID* ProviderId,
                             vorlog::ULONG ControlCode, vorlog::UCHAR Level, vorlog::ULONGLONG MatchAnyKeyword,
                             vorlog::ULONGLONG MatchAllKeyword, vorlog::ULONG Timeout, void* EnableParameters) {
    // A Timeout of 0 makes the call return without waiting for the provider to handle the request.
    // EnableParameters may be null.
    return ::EnableTraceEx2(TraceHandle, reinterpret_cast<const ::GUID*>(ProviderId), ControlCode, Level,
                            MatchAnyKeyword, MatchAllKeyword, Timeout,
                            static_cast<PENABLE_TRACE_PARAMETERS>(EnableParameters));
}

}  // namespace vorlog::os
