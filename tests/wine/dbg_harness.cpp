// vorlog_dbg_harness: runs a program as the only debuggee and reports what a
// debugger sees, one record per line on stdout, flushed as it happens:
//   PROCESS <pid> <main thread id>
//   THREAD <tid>              a thread was created
//   THREADEXIT <tid> <code>   a thread ended
//   OUT <tid> <hex>           OutputDebugStringA: the exact bytes, without the terminator
//   OUTW <tid> <hex>          OutputDebugStringW: the UTF-16LE bytes
//   EXIT <code>               the process ended (code in hex; 0xC0000005 for a crash)
//
// Usage: vorlog_dbg_harness [--cwd DIR] [--env NAME=VALUE]... -- PROGRAM [ARG]...
// Exit code 0 when the debuggee ran to its end, 2 when it could not be run.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

using vorlog::wine::QuoteArg;

void Emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stdout, fmt, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

void CloseIfSet(HANDLE h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cwd;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string a = argv[first];
        if (a == "--") {
            ++first;
            break;
        }
        if (a == "--cwd" && first + 1 < argc) {
            cwd = argv[++first];
        } else if (a == "--env" && first + 1 < argc) {
            const std::string kv = argv[++first];
            const auto eq = kv.find('=');
            if (eq == std::string::npos) return 2;
            SetEnvironmentVariableA(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: vorlog_dbg_harness [--cwd DIR] [--env N=V]... -- PROGRAM [ARG]...\n");
        return 2;
    }

    std::string cmdline;
    for (int i = first; i < argc; ++i) {
        if (!cmdline.empty()) cmdline += ' ';
        cmdline += QuoteArg(argv[i]);
    }

    STARTUPINFOA si{};
    si.cb = sizeof(si);
    // The debuggee's own output goes to our stderr so that stdout carries only records.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(argv[first], cmdline.data(), nullptr, nullptr, /*bInheritHandles=*/TRUE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
        std::fprintf(stderr, "CreateProcessA(%s) failed: %lu\n", argv[first], GetLastError());
        return 2;
    }

    DWORD exitCode = 0;
    for (;;) {
        DEBUG_EVENT ev{};
        if (!WaitForDebugEvent(&ev, INFINITE)) {
            std::fprintf(stderr, "WaitForDebugEvent failed: %lu\n", GetLastError());
            return 2;
        }
        DWORD continueStatus = DBG_CONTINUE;
        bool done = false;
        switch (ev.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            Emit("PROCESS %lu %lu", ev.dwProcessId, ev.dwThreadId);
            CloseIfSet(ev.u.CreateProcessInfo.hFile);
            break;
        case CREATE_THREAD_DEBUG_EVENT:
            Emit("THREAD %lu", ev.dwThreadId);
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            Emit("THREADEXIT %lu %lu", ev.dwThreadId, ev.u.ExitThread.dwExitCode);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseIfSet(ev.u.LoadDll.hFile);
            break;
        case OUTPUT_DEBUG_STRING_EVENT: {
            const OUTPUT_DEBUG_STRING_INFO& info = ev.u.DebugString;
            const std::size_t unit = info.fUnicode ? 2 : 1;
            // nDebugStringLength counts the terminator.
            const std::size_t count = info.nDebugStringLength > 0 ? info.nDebugStringLength - 1 : 0;
            std::vector<unsigned char> bytes(count * unit);
            SIZE_T read = 0;
            if (!bytes.empty() &&
                !ReadProcessMemory(pi.hProcess, info.lpDebugStringData, bytes.data(), bytes.size(), &read)) {
                read = 0;
            }
            bytes.resize(read);
            Emit("%s %lu %s", info.fUnicode ? "OUTW" : "OUT", ev.dwThreadId, Hex(bytes).c_str());
            break;
        }
        case EXCEPTION_DEBUG_EVENT:
            if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            exitCode = ev.u.ExitProcess.dwExitCode;
            done = true;
            break;
        default:
            break;
        }
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, continueStatus);
        if (done) break;
    }
    Emit("EXIT 0x%08lX", exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}
