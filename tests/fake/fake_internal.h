// Shared state of the test platform. One lock guards everything; hooks and
// thread routines run without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fake_platform.h"
#include "vorlog/platform/platform.h"

namespace vorlog::fake::detail {

struct Object {
    ObjectKind kind = ObjectKind::Event;
    std::string name;
    bool manualReset = true;
    bool signalled = false;
    // Timer.
    TimerSchedule schedule;
    int fireCount = 0;
    // Thread.
    DWORD exitCode = 0;
    // File.
    std::string path;
    // Find.
    std::string dirKey;
    std::string pattern;
    std::size_t next = 0;
};

struct RegValue {
    std::string name;
    DWORD type = REG_NONE;
    bool isText = false;
    std::string text;
    std::vector<BYTE> data;
};

struct RegKey {
    std::string path;
    std::map<std::string, RegValue> values;  // by lower-case name
};

struct Listing {
    std::vector<FileEntry> entries;
    std::vector<bool> deleted;
    std::unordered_map<std::string, std::size_t> byName;  // lower-case name -> index
};

struct Module {
    std::string key;
    HMODULE handle = nullptr;
    std::map<std::string, FARPROC> exports;
    int refs = 0;
    int loads = 0;
    int unloads = 0;
};

struct Fault {
    DWORD error;
};

struct ScriptedWait {
    DWORD result;
    DWORD lastError;
};

struct State {
    // Log, counters, faults, hooks.
    bool logEnabled = true;
    std::vector<Call> calls;
    std::map<std::string, int, std::less<>> counts;
    std::map<std::pair<std::string, int>, Fault> faultAt;
    std::map<std::string, Fault, std::less<>> faultAlways;
    std::map<std::string, std::function<void()>, std::less<>> hooks;
    std::map<std::pair<std::string, int>, ScriptedWait> scriptedWaits;

    // Heap.
    std::unordered_map<void*, std::size_t> blocks;
    int mallocs = 0;
    int frees = 0;
    int badFrees = 0;
    int badPropertiesBlocks = 0;
    std::set<int> failMallocAt;

    // Process facts and time.
    DWORD pid = 4242;
    DWORD sessionId = 1;
    std::string moduleName = "hostapp.exe";
    std::string tempPath = "C:\\Temp\\";
    std::string programFiles = "C:\\Program Files (x86)";
    std::optional<HRESULT> folderUnwritten;
    std::int64_t time = 0;
    std::int64_t localOffset = 0;
    std::int64_t fileTimeOffset = 0;

    // Registry.
    std::map<std::string, RegKey> regKeys;  // by lower-case full path
    std::unordered_map<std::uintptr_t, std::string> openKeys;  // handle -> lower-case full path
    std::vector<RegOpen> regOpens;

    // Files.
    std::set<std::string> directories;  // normalised keys
    std::vector<std::string> createdDirectories;
    std::unordered_map<std::string, Listing> listings;  // by directory key
    std::vector<std::string> deletedFiles;
    std::map<std::string, DWORD> failDelete;  // lower-case file name -> error
    std::map<std::string, std::string> fileContents;  // by normalised path
    std::map<std::string, int> fileCreates;

    // Debugger output and texts.
    std::vector<DebugLine> debugLines;
    std::map<DWORD, std::string> messageTexts;

    // Trace sessions.
    StartTraceBehaviour startTrace;
    std::map<ULONG, ULONG> controlTraceResults;
    ULONG enableTraceResult = ERROR_SUCCESS;

    // Kernel objects.
    std::uintptr_t nextHandle = 0x1000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> handles;
    std::map<std::string, std::weak_ptr<Object>> named;
    std::vector<std::thread> threads;
    int runningThreads = 0;
    bool shuttingDown = false;
    WaitTimeouts waitTimeouts = WaitTimeouts::Real;
    bool sleepsHeld = false;
    bool traceFacilityReplacesFiles = false;
    int sleepersWaiting = 0;
    std::vector<DWORD> sleeps;

    // Modules.
    std::vector<Module> modules;
    std::vector<DWORD> loadFlags;

    // Gates alive (opened by Reset).
    std::set<Gate*> gates;
};

std::mutex& Lock();
// Notified on every change that a waiter may be waiting for.
std::condition_variable& Changed();
State& S();  // only with Lock() held

// Entry of every os:: operation: runs the hook, counts and logs the call,
// and returns the scripted fault, if any, for this call.
struct Entered {
    int callNumber = 0;
    std::optional<DWORD> fault;
};
Entered Enter(std::string_view op, std::vector<std::string> args, std::vector<BYTE> block = {}, bool log = true);

// Records the failure of an operation on this thread.
void SetError(DWORD error);

// Text forms for the call log.
std::string Quote(const char* s);
std::string Quote(const WCHAR* s);
std::string Hex(std::uint64_t v);
std::string Dec(std::int64_t v);
std::string HandleText(const void* h);

std::string Lower(std::string_view s);
std::string Narrow(const WCHAR* s);

HANDLE NewHandleLocked(std::shared_ptr<Object> object);
std::shared_ptr<Object> ObjectLocked(HANDLE h);

// Reset parts, each with the lock held.
void ResetRegistryLocked();
void ResetFilesLocked();
void ResetObjectsLocked();
// Opens every gate; the lock is held.
void OpenAllGatesLocked();

// Thread ids: the id CreateThread hands out, and its adoption by the new thread.
DWORD NextThreadId();
void AssignThreadId(DWORD id);

// Normalised directory key: lower case, backslashes, no trailing separator.
std::string DirKeyOf(std::string_view path);

// Calendar math shared by the time and file-time operations.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d);

}  // namespace vorlog::fake::detail
