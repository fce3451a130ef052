/*
 * Starts a test host under the debugger harness, turns the harness's text records into a
 * `HostRun`, and supplies the files, registry values and expected strings that tests compare
 * against. Records travel from the harness's stdout through a pipe to a reader thread, where
 * `ReadLoop` cuts them at newlines and `Parse` stores them in `run_`. The reader thread and the
 * waiting test thread share `run_` and `harnessDone_` under `mutex_`, and `changed_` wakes the
 * waiters after each record and at the end of the pipe. Directory strings carry a trailing
 * backslash, because file names are simply appended to them.
 */
#include "wine_support.h"

#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "command_line.h"

namespace vorlog::wine {
namespace {

// Decodes two hex digits per byte, so "4869" becomes "Hi". The `i + 1` bound leaves out an
// unpaired last digit.
std::string FromHex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// "LINE <digits>|" as DiagTrace writes it.
bool SplitLinePrefix(const std::string& raw, std::string* message) {
    if (raw.rfind("LINE ", 0) != 0) return false;
    std::size_t i = 5;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
    if (i == 5 || i >= raw.size() || raw[i] != '|') return false;
    *message = raw.substr(i + 1);
    return true;
}

// Runs a command line quietly and waits for it; returns its exit code, or ~0u.
DWORD RunAndWait(std::string cmdline) {
    // The NUL handle must be inheritable, since the child receives it as all three standard
    // handles; this keeps the child's output out of the test log.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!created) return ~0u;
    // The wait ends after 60 seconds at the latest. A child still running then reports
    // STILL_ACTIVE (259), which is nonzero and so counts as failure in `RegAdd`.
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace

std::vector<std::string> HostRun::MessagesOf(DWORD tid) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.tid == tid) out.push_back(l.message);
    return out;
}

DWORD HostRun::ThreadStartingWith(const std::string& firstMessage) const {
    // Threads already met are skipped, so only the first line of each thread is compared. With
    // lines (7,"a"), (9,"b"), (7,"b"), a search for "b" returns 9, and a search for "c" returns 0.
    std::vector<DWORD> seen;
    for (const auto& l : lines) {
        bool known = false;
        for (DWORD t : seen) known = known || t == l.tid;
        if (known) continue;
        seen.push_back(l.tid);
        if (l.message == firstMessage) return l.tid;
    }
    return 0;
}

// The pointer refers into `lines`, so it is valid only while this `HostRun` lives and its vector
// is unchanged.
const DebugLine* HostRun::Find(const std::string& message) const {
    for (const auto& l : lines)
        if (l.message == message) return &l;
    return nullptr;
}

std::vector<std::string> HostRun::MessagesWithPrefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
    return out;
}

HarnessProcess::HarnessProcess(const std::string& hostDir, const std::vector<std::string>& hostArgs,
                               const std::string& cwd, const std::string& program) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE writePipe = nullptr;
    if (!CreatePipe(&readPipe_, &writePipe, &sa, 0)) return;
    // Only the write end may reach the child; the read end stays private to this process.
    SetHandleInformation(readPipe_, HANDLE_FLAG_INHERIT, 0);

    std::string cmdline = QuoteArg(BuildDir() + "vorlog_dbg_harness.exe");
    cmdline += " --cwd " + QuoteArg(cwd.empty() ? hostDir : cwd) + " -- ";
    // `hostDir` and `program` are joined without a separator, so `hostDir` must end in a
    // backslash.
    cmdline += QuoteArg(hostDir + program);
    for (const auto& a : hostArgs) cmdline += " " + QuoteArg(a);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writePipe;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        // The process handle is kept for `started()`, `Finish` and the destructor, while the
        // thread handle has no further use.
        process_ = pi.hProcess;
        CloseHandle(pi.hThread);
    }
    CloseHandle(writePipe);  // the reader sees the end once the harness is gone
    if (process_ == nullptr) {
        harnessDone_ = true;
        return;
    }
    // The thread starts last, once the pipe and process are known to exist. After an early return
    // `reader_` is not joinable, which the destructor checks.
    reader_ = std::thread([this] { ReadLoop(); });
}

HarnessProcess::~HarnessProcess() {
    if (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        // A broken run: end the harness, which takes its debuggee with it.
        TerminateProcess(process_, 99);
    }
    // The order matters: the reader sits in `ReadFile` until the write end is closed, so a running
    // harness has to be ended before the join. The pipe handle is closed only after the join
    // because the reader uses it until then.
    if (reader_.joinable()) reader_.join();
    if (process_ != nullptr) CloseHandle(process_);
    if (readPipe_ != nullptr) CloseHandle(readPipe_);
}

void HarnessProcess::ReadLoop() {
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readPipe_, buf, sizeof buf, &n, nullptr) && n > 0) {
        // A read may end in the middle of a record or hold several, so the unfinished tail waits
        // in `pending` for the next read.
        pending.append(buf, n);
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string record = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!record.empty() && record.back() == '\r') record.pop_back();
            Parse(record);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    harnessDone_ = true;
    changed_.notify_all();
}

void HarnessProcess::Parse(const std::string& record) {
    // The width 15 in the scan below leaves room for the terminating null. The scan counts the
    // kind as one field, so "THREADEXIT 312" gives 2 and is accepted with `b` still 0.
    char kind[16] = {};
    unsigned long a = 0, b = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.rfind("OUT ", 0) == 0) {
        const auto space = record.find(' ', 4);
        DebugLine line;
        line.seq = run_.lines.size();
        // If there is no second space, the length wraps to a huge value and `substr` takes the
        // rest of the record as the thread id; the text is then empty.
        line.tid = std::stoul(record.substr(4, space - 4));
        line.raw = space == std::string::npos ? std::string() : FromHex(record.substr(space + 1));
        line.hasLinePrefix = SplitLinePrefix(line.raw, &line.message);
        if (!line.hasLinePrefix) line.message = line.raw;
        run_.lines.push_back(std::move(line));
    } else if (std::sscanf(record.c_str(), "%15s %lu %lu", kind, &a, &b) >= 2) {
        const std::string k = kind;
        if (k == "PROCESS") {
            run_.pid = a;
            run_.mainTid = b;
        } else if (k == "THREADEXIT") {
            run_.exitedThreads.push_back(a);
        } else if (k == "EXIT") {
            run_.exited = true;
            // The code is hexadecimal, so the decimal value in `a` is not used: "EXIT 10" means
            // 16. The offset 5 skips "EXIT ".
            run_.exitCode = std::strtoul(record.c_str() + 5, nullptr, 16);
        }
    } else if (record.rfind("EXIT ", 0) == 0) {
        // Reached when the code begins with a letter: for "EXIT C0000005" the decimal scan stops
        // at the C and returns 1, so the branch above does not take it.
        run_.exited = true;
        run_.exitCode = std::strtoul(record.c_str() + 5, nullptr, 16);
    }
    changed_.notify_all();
}

bool HarnessProcess::WaitForLine(const std::function<bool(const DebugLine&)>& pred, DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `checked` survives between wake-ups, so each line is tested once per call, starting with
    // those that arrived before it. A match leaves `checked` below the size, while the end of the
    // harness leaves it equal to the size and gives false. `pred` runs with `mutex_` held and must
    // not call back into this object.
    std::size_t checked = 0;
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (; checked < run_.lines.size(); ++checked)
            if (pred(run_.lines[checked])) return true;
        return harnessDone_;
    }) && checked < run_.lines.size();
}

bool HarnessProcess::WaitForMessage(const std::string& message, DWORD timeoutMs) {
    return WaitForLine([&](const DebugLine& l) { return l.message == message; }, timeoutMs);
}

HostRun HarnessProcess::Finish(DWORD timeoutMs) {
    if (process_ != nullptr) WaitForSingleObject(process_, timeoutMs);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The process can end before the reader has drained the pipe, so this second wait lets the
        // last records arrive. On a timeout the result holds whatever was parsed so far.
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return harnessDone_; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return run_;
}

HostRun RunHost(const std::string& hostDir, const std::vector<std::string>& hostArgs, const std::string& cwd,
                const std::string& program) {
    HarnessProcess p(hostDir, hostArgs, cwd, program);
    // The result is copied out before `p` is destroyed; a harness still running after the timeout
    // is then ended by the destructor.
    return p.Finish();
}

NamedEvent::NamedEvent(const std::string& tag) {
    static int counter = 0;
    // The counter keeps two events with the same tag apart within one process: tag "flush" in
    // process 120 gives "Local\vorlog_wine_flush_120_1" if it is the first event.
    name_ = "Local\\vorlog_wine_" + tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++counter);
    handle_ = CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, name_.c_str());
}

NamedEvent::~NamedEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

bool NamedEvent::Wait(DWORD timeoutMs) const { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }
void NamedEvent::Set() const { SetEvent(handle_); }

std::string BuildDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    // Erasing after the last backslash keeps the backslash itself. Without one, `npos + 1` wraps
    // to 0 and the result is empty.
    dir.erase(dir.find_last_of('\\') + 1);
    return dir;
}

std::string FreshDir(const std::string& name) {
    const std::string dir = BuildDir() + "wine-stage\\" + name + "\\";
    // Removing first keeps files of an earlier run out of the test. The shell call then also
    // creates missing parents such as wine-stage.
    RemoveTree(dir);
    SHCreateDirectoryExA(nullptr, dir.c_str(), nullptr);
    return dir;
}

bool CopyFromBuild(const std::string& file, const std::string& dir) {
    return CopyFileA((BuildDir() + file).c_str(), (dir + file).c_str(), FALSE) != 0;
}

std::string StageHost(const std::string& name) {
    const std::string dir = FreshDir(name);
    CopyFromBuild("vorlog.dll", dir);
    CopyFromBuild("vorlog_test_host.exe", dir);
    return dir;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == text.size();
}

bool WriteSizedFile(const std::string& path, std::size_t size) { return WriteTextFile(path, std::string(size, 'x')); }

bool FileExists(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool RemoveTree(const std::string& path) {
    std::string dir = path;
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = fd.cFileName;
            // `continue` in a do-while jumps to the `FindNextFileA` test, so the search still
            // advances. Skipping ".." keeps the recursion from climbing into the parent.
            if (name == "." || name == "..") continue;
            const std::string child = dir + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
            else DeleteFileA(child.c_str());
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    // A directory can be removed only when empty, so any child that could not be deleted shows up
    // in the final test. A path that never existed also gives true.
    RemoveDirectoryA(dir.c_str());
    return GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES;
}

DWORD RunReg(const std::string& args) { return RunAndWait("reg.exe " + args); }

bool RegAdd(const std::string& key, const std::string& name, const std::string& type, const std::string& data) {
    return RunReg("add " + QuoteArg(key) + " /v " + QuoteArg(name) + " /t " + type + " /d " + QuoteArg(data) +
                  " /f") == 0;
}

void RegDeleteKey(const std::string& key) { RunReg("delete " + QuoteArg(key) + " /f"); }

std::string SystemText(std::int32_t hr) {
    char buf[256] = {};
    // Inserts are ignored because no arguments are passed for them. An unknown status gives length
    // 0 and thus an empty text.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(hr), 0x0400, buf, sizeof buf, nullptr);
    return std::string(buf, n);
}

std::string StatusPart(std::int32_t hr) {
    char head[32];
    std::snprintf(head, sizeof head, "|HRESULT=0x%08X: ", static_cast<unsigned>(hr));
    return head + (hr == 0x20040001 ? std::string("Vorwake Logging feature is disabled.") : SystemText(hr));
}

std::string WithStatus(const std::string& message, std::int32_t hr) { return message + StatusPart(hr); }

std::string TempPath() {
    char buf[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof buf, buf);
    // When the buffer is too small the call returns the size it needs, which is above `MAX_PATH`;
    // that case and a failure (0) both give an empty string.
    return std::string(buf, n <= MAX_PATH ? n : 0);
}

DWORD SessionId() {
    DWORD id = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &id);
    return id;
}

std::string Megabytes(std::uint32_t bytes) {
    char buf[64];
    // The factor is an exact power of two, so the product is not rounded: 1572864 bytes print as
    // "1.500000".
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(bytes) * (1.0 / 1048576.0));
    return buf;
}

}  // namespace vorlog::wine
