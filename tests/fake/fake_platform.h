// The scriptable test platform: a model of the Windows operations behind
// vorlog/platform/platform.h, with a control surface for tests.
//
// Every os:: call is logged (name, arguments as text, calling thread) and
// counted per operation. A test can make the Nth call of an operation fail
// with a chosen Windows error: the call then returns that operation's
// Windows failure form (NULL, FALSE, 0, INVALID_HANDLE_VALUE, WAIT_FAILED,
// the error itself for registry, trace-session and shell-directory calls, a
// negative HRESULT for SHGetFolderPathA) and sets the thread's last error.
//
// Kernel objects are real: events, timers and thread handles signal and wake
// waiters, CreateThread runs a real thread. Nothing uses wall time except a
// finite wait under WaitTimeouts::Real.
//
// Reset() brings everything back to the empty state below; it ends every
// thread that the fake started (their pending waits fail with
// ERROR_INVALID_HANDLE, held sleeps and gates open) and frees every heap
// block still outstanding. Combine it with vorlog::ScopedFreshModuleForTesting.
//
// State after Reset(): process 4242 in Windows session 1, module "hostapp.exe",
// temp path "C:\Temp\", program-files folder "C:\Program Files (x86)" (both
// existing directories), local time 09:15:02 on 5 March 2024 (UTC, offset 0),
// empty registry, no files, no modules, no faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlog/platform/types.h"

namespace vorlog::fake {

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr std::chrono::milliseconds kDefaultWaitTimeout{30000};

void Reset();

// ---- Call log ----------------------------------------------------------------
struct Call {
    std::string name;
    std::vector<std::string> args;  // each argument as text (strings quoted as they are, numbers in decimal or 0x hex)
    std::vector<BYTE> block;        // StartTraceA / ControlTraceA: the properties block (Wnode.BufferSize bytes) at entry
    DWORD threadId = 0;
    std::string Text() const;       // "Name(arg, arg, ...)"
};
std::vector<Call> Calls();
std::vector<Call> CallsTo(std::string_view name);
std::size_t CountCalls(std::string_view name);
// Names of all logged calls, in order, optionally only those in `only`.
std::vector<std::string> CallNames(const std::vector<std::string>& only = {});
// The same, of the calls made on thread threadId only.
std::vector<std::string> CallNamesOf(DWORD threadId, const std::vector<std::string>& only = {});
void ClearCallLog();
// The benchmarks turn the log off; counters and faults still work.
void SetCallLogEnabled(bool enabled);

// ---- Faults and hooks --------------------------------------------------------
// Fails call number `nth` (1-based, counted since Reset) of `op`.
void FailCall(std::string_view op, int nth, DWORD error);
// Fails the next call of `op`.
void FailNextCall(std::string_view op, DWORD error);
// Fails every call of `op` from now on.
void FailEveryCall(std::string_view op, DWORD error);
void ClearFaults();
// Number of calls of `op` since Reset (logged or not).
int CallCount(std::string_view op);
// Runs `hook` on the calling thread at the entry of every call of `op`,
// before the call does anything, without the fake's lock held.
void SetHook(std::string_view op, std::function<void()> hook);
void ClearHook(std::string_view op);

// A one-shot barrier for holding a thread inside a hook:
//   gate.ArriveAndWait() in the hook, gate.WaitArrived() and gate.Open() in the test.
// Reset() opens every gate that still exists.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void ArriveAndWait();
    bool WaitArrived(std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    void Open();
    int Arrivals() const;

private:
    struct State;
    State* m_state;
};

// ---- Last error ----------------------------------------------------------------
// os::GetLastError / os::SetLastError are per thread.

// ---- Heap ------------------------------------------------------------------
std::size_t OutstandingBlocks();
std::size_t OutstandingBytes();
std::vector<std::size_t> OutstandingBlockSizes();
int MallocCount();
int FreeCount();
// os::free of a pointer the fake did not hand out (or freed twice).
int BadFreeCount();
// Every byte of a fresh os::malloc block holds this until the caller fills it.
inline constexpr BYTE kFreshBlockByte = 0xBE;
// StartTraceA / ControlTraceA calls whose properties block is one of the
// fake's heap blocks but states another size in Wnode.BufferSize: a block
// read before it was filled, or torn.
int BadPropertiesBlockCount();
// Makes the Nth os::malloc since Reset (1-based) return null.
void FailMalloc(int nth);
void FailNextMalloc();
bool IsOutstanding(const void* p);
std::size_t BlockSize(const void* p);  // 0 when not outstanding

// ---- Process facts and time ------------------------------------------------------
void SetProcessId(DWORD pid);
void SetSessionId(DWORD sessionId);
void SetModuleBaseName(std::string_view name);
// Also makes the directory exist (without its trailing separator).
void SetTempPath(std::string_view path);
void SetProgramFilesPath(std::string_view path);
// SHGetFolderPathA returns `result` (non-negative) without writing the path.
void SetFolderPathUnwritten(HRESULT result);
// _time64 returns t; _localtime64 maps t + offset to calendar fields (UTC rules).
void SetTime(std::int64_t t);
// What os::TraceFacilityReplacesFiles answers (false after Reset).
void SetTraceFacilityReplacesFiles(bool replaces);
void SetLocalTimeOffsetSeconds(std::int64_t offset);
// Sets the time so that _localtime64 yields exactly these local fields.
void SetLocalTime(int year, int month, int day, int hour, int minute, int second);
// FileTimeToLocalFileTime adds this offset (100-ns units).
void SetLocalFileTimeOffset(std::int64_t offset100ns);
DWORD ThreadIdOfCaller();  // the fake thread id os::GetCurrentThreadId gives this thread

// ---- Registry ------------------------------------------------------------------
// Keys are case-insensitive. Values: binary data of any length with a type;
// strings set with SetRegString are stored as text and returned as UTF-16 by
// the W functions and as narrow text by the A functions, terminator included.
void CreateRegKey(HKEY hive, std::string_view key);
void SetRegDword(HKEY hive, std::string_view key, std::string_view name, DWORD value);
void SetRegString(HKEY hive, std::string_view key, std::string_view name, std::string_view value, DWORD type = REG_SZ);
void SetRegValue(HKEY hive, std::string_view key, std::string_view name, DWORD type, std::vector<BYTE> data);
void DeleteRegValue(HKEY hive, std::string_view key, std::string_view name);
void DeleteRegKey(HKEY hive, std::string_view key);
std::size_t OpenRegKeyCount();
struct RegOpen {
    std::string path;  // "HKEY_LOCAL_MACHINE\<sub key>"
    REGSAM sam;
    bool wide;
};
std::vector<RegOpen> RegOpens();

// ---- Directories and files --------------------------------------------------------
struct FileEntry {
    std::string name;
    FILETIME creationTime{};
    FILETIME lastWriteTime{};
    DWORD sizeLow = 0;
    DWORD sizeHigh = 0;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
};
void AddDirectory(std::string_view path);
void RemoveDirectory(std::string_view path);
bool DirectoryExists(std::string_view path);
std::vector<std::string> CreatedDirectories();  // by CreateDirectoryA, in order
// Adds an entry to the directory listing (the directory is made to exist).
// Entries are listed in the order added.
void AddFile(std::string_view directory, const FileEntry& entry);
void AddFiles(std::string_view directory, std::vector<FileEntry> entries);
std::vector<std::string> ListedFiles(std::string_view directory);  // names still present, in listing order
std::vector<std::string> DeletedFiles();                          // full paths, in the order deleted
// DeleteFileA of this file name (in any directory) fails with `error`.
void FailDeleteOf(std::string_view name, DWORD error);
// Contents written with CreateFileA/WriteFile, or nullopt when the file was never created.
std::optional<std::string> FileContents(std::string_view path);
void SetFileContents(std::string_view path, std::string_view contents);
int FileCreateCount(std::string_view path);
// 100-ns units since 1601-01-01 UTC, from calendar fields (real calendar).
FILETIME MakeFileTime(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);
FILETIME FileTimeFromTicks(std::uint64_t ticks);
std::uint64_t TicksOf(const FILETIME& ft);

// ---- Debugger output -------------------------------------------------------------
struct DebugLine {
    std::string text;  // as passed to OutputDebugStringA
    DWORD threadId;
};
std::vector<DebugLine> DebugLines();
// The messages with their "LINE <n>|" prefix removed (lines without it stay whole).
std::vector<std::string> Messages();
std::vector<std::string> MessagesOfThread(DWORD threadId);
std::string StripLinePrefix(const std::string& line);
void ClearDebugLines();
// Waits until a captured line (prefix stripped) satisfies pred; true when one did.
bool WaitForMessage(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout = kDefaultWaitTimeout);
bool WaitForMessageStartingWith(std::string_view prefix, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
// Number of messages (prefix stripped) starting with prefix.
std::size_t CountMessagesStartingWith(std::string_view prefix);

// ---- Message texts ------------------------------------------------------------------
// FormatMessageA's table; 0x8007xxxx codes find the text of xxxx as on Windows.
void SetMessageText(DWORD code, std::string_view text);
void RemoveMessageText(DWORD code);
std::string MessageText(DWORD code);  // "" when none

// ---- Trace sessions ---------------------------------------------------------------
struct StartTraceBehaviour {
    ULONG result = ERROR_SUCCESS;
    TRACEHANDLE handle = 0x00000000C0DE0001ull;  // stored into *TraceHandle on success
    std::optional<TRACEHANDLE> handleOnFailure;  // stored into *TraceHandle when result != 0
    std::optional<ULONG> bufferSize;             // written back into the block on success
    std::optional<ULONG> minimumBuffers;
    std::optional<ULONG> maximumBuffers;
};
void SetStartTrace(const StartTraceBehaviour& behaviour);
void SetControlTraceResult(ULONG controlCode, ULONG result);
void SetEnableTraceResult(ULONG result);

// ---- Kernel objects, threads and waits ------------------------------------------------
enum class ObjectKind { Event, Timer, Thread, File, Find, Any };
std::size_t OpenHandleCount(ObjectKind kind = ObjectKind::Any);
bool NamedObjectExists(std::string_view name);
// Signals the named event / fires the named timer as another process would.
// False when no object of that name exists.
bool SetNamedEvent(std::string_view name);
bool FireTimer(std::string_view name);
bool IsNamedObjectSignalled(std::string_view name);
struct TimerSchedule {
    bool armed = false;
    LONGLONG dueTime = 0;
    LONG period = 0;
};
std::optional<TimerSchedule> TimerScheduleOf(std::string_view name);
// Threads the fake started and that have not returned yet.
int RunningThreadCount();
// Waits until every thread the fake started has returned.
bool WaitForThreadsToEnd(std::chrono::milliseconds timeout = kDefaultWaitTimeout);

enum class WaitTimeouts {
    Real,       // a finite wait waits that long, in real time (default)
    Immediate,  // a finite wait whose objects are not signalled returns WAIT_TIMEOUT at once
};
void SetWaitTimeouts(WaitTimeouts mode);
// Call number `nth` of op ("WaitForSingleObject" / "WaitForMultipleObjects")
// returns `result` without waiting, with `lastError` set.
void ScriptWaitResult(std::string_view op, int nth, DWORD result, DWORD lastError = ERROR_SUCCESS);

// Sleep returns at once unless held: while held, every Sleep blocks until released.
void HoldSleeps();
void ReleaseSleeps();
int SleepersWaiting();
bool WaitForSleeper(std::chrono::milliseconds timeout = kDefaultWaitTimeout);
std::vector<DWORD> SleepDurations();

// ---- Modules ------------------------------------------------------------------------
// What GetModuleHandleExW hands back, for any module asked for: the
// library's own. Each call is in the call log with its flags.
inline const HMODULE kOwnModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x10000000));
// A module that LoadLibraryA/LoadLibraryExA find when given exactly `nameOrPath`
// (case-insensitive): a bare name or a full path.
HMODULE AddModule(std::string_view nameOrPath, std::map<std::string, FARPROC> exports);
int LoadCount(std::string_view nameOrPath);
int UnloadCount(std::string_view nameOrPath);
int LoadedReferences(std::string_view nameOrPath);
std::vector<DWORD> LoadFlags();  // dwFlags of each LoadLibraryExA call (LoadLibraryA records 0)

}  // namespace vorlog::fake
