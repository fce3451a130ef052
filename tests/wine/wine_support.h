// Helpers of the Wine integration suite: run the test host under the
// debugger harness and read what it reports, stage host directories, and set
// registry values with the prefix's reg.exe.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlog::wine {

// One OUTPUT_DEBUG_STRING event, in the order the debugger received it.
struct DebugLine {
    std::size_t seq = 0;  // position among all lines of the run
    DWORD tid = 0;
    std::string raw;      // the exact bytes
    std::string message;  // raw without its "LINE <n>|" prefix; raw for lines without one
    bool hasLinePrefix = false;
};

// What the harness saw of one host process.
struct HostRun {
    DWORD pid = 0;
    DWORD mainTid = 0;
    std::vector<DebugLine> lines;
    std::vector<DWORD> exitedThreads;  // in the order they ended
    bool exited = false;
    DWORD exitCode = 0;

    std::vector<std::string> MessagesOf(DWORD tid) const;
    // The thread whose first line is `firstMessage`, or 0.
    DWORD ThreadStartingWith(const std::string& firstMessage) const;
    // The first line with this exact message, or null.
    const DebugLine* Find(const std::string& message) const;
    std::vector<std::string> MessagesWithPrefix(const std::string& prefix) const;
};

// The host running under the harness; records arrive on a reader thread.
class HarnessProcess {
public:
    // hostDir holds the host program (and the DLLs under test); the host
    // runs with `cwd` as its current directory (hostDir when empty).
    HarnessProcess(const std::string& hostDir, const std::vector<std::string>& hostArgs, const std::string& cwd = "",
                   const std::string& program = "vorlog_test_host.exe");
    ~HarnessProcess();
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    // Waits until a line satisfies `pred` (or the host has exited). The
    // timeout only keeps a broken run from hanging the suite.
    bool WaitForLine(const std::function<bool(const DebugLine&)>& pred, DWORD timeoutMs = 30000);
    bool WaitForMessage(const std::string& message, DWORD timeoutMs = 30000);
    // Waits for the host to end and returns everything it reported.
    HostRun Finish(DWORD timeoutMs = 60000);

private:
    void ReadLoop();
    void Parse(const std::string& record);

    HANDLE process_ = nullptr;
    HANDLE readPipe_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    HostRun run_;
    bool harnessDone_ = false;
};

// Runs the host to its end.
HostRun RunHost(const std::string& hostDir, const std::vector<std::string>& hostArgs, const std::string& cwd = "",
                const std::string& program = "vorlog_test_host.exe");

// A manual-reset named event owned by the test ("Local\vorlog_wine_<tag>_<pid>").
class NamedEvent {
public:
    explicit NamedEvent(const std::string& tag);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    const std::string& name() const { return name_; }
    bool Wait(DWORD timeoutMs = 30000) const;
    void Set() const;

private:
    std::string name_;
    HANDLE handle_ = nullptr;
};

// The directory of the running test program, with a trailing backslash:
// the build root, where vorlog.dll, the sibling library and the programs are.
std::string BuildDir();
// A fresh, empty directory below the build root's wine-stage folder.
std::string FreshDir(const std::string& name);
// Copies `file` from the build root into dir; false on failure.
bool CopyFromBuild(const std::string& file, const std::string& dir);
// A host directory: vorlog.dll and vorlog_test_host.exe, nothing else.
std::string StageHost(const std::string& name);
bool WriteTextFile(const std::string& path, const std::string& text);
bool WriteSizedFile(const std::string& path, std::size_t size);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Removes a directory tree; true when it is gone.
bool RemoveTree(const std::string& path);

// Runs reg.exe of the prefix with these arguments; returns its exit code.
DWORD RunReg(const std::string& args);
// reg add KEY /v NAME /t TYPE /d DATA /f. `key` names the hive as reg.exe does ("HKLM\...").
bool RegAdd(const std::string& key, const std::string& name, const std::string& type, const std::string& data);
void RegDeleteKey(const std::string& key);

// The status part that the library appends: "|HRESULT=0x%08X: " and the text.
std::string StatusPart(std::int32_t hr);
std::string WithStatus(const std::string& message, std::int32_t hr);
// The system's message text for a status, as FormatMessageA gives it here.
std::string SystemText(std::int32_t hr);

std::string TempPath();
DWORD SessionId();
// "%f" of bytes / 2^20, as the retention lines print megabytes.
std::string Megabytes(std::uint32_t bytes);

}  // namespace vorlog::wine
