// vorlog_test_host: a host of our own for the Wine suite. It loads vorlog.dll
// with LoadLibraryA, resolves the five exports by name and by ordinal, and
// runs the commands of its command line in order. It reports through the
// debugger output as well ("HOST|..."), so that a debugger sees the host's
// steps interleaved with the library's lines.
//
// Commands:
//   load[:PATH]        LoadLibraryA(PATH, default "vorlog.dll") and resolve the exports
//   unload             FreeLibrary
//   start | start2:N | stop | flush | enable:GUID
//                      call the export resolved by name; "#start" etc. call it
//                      through the pointer resolved by ordinal. Reports
//                      "HOST|<command>|0x%08X" with the result.
//   signal:NAME        set the named event (created when missing)
//   wait:NAME          wait for the named event (created when missing), at most 60 s
// Exit code: 0, or 3 when loading/resolving failed, 4 when a wait timed out,
// 5 for a bad command.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vorlog/vorlog.h"

namespace {

using EnableFn = int32_t(__cdecl*)(VorlogGuid);
using VoidFn = int32_t(__cdecl*)(void);
using Start2Fn = int32_t(__cdecl*)(int32_t);

struct Exports {
    EnableFn enable = nullptr;
    VoidFn flush = nullptr;
    VoidFn start = nullptr;
    Start2Fn start2 = nullptr;
    VoidFn stop = nullptr;
};

struct ExportName {
    const char* name;
    WORD ordinal;
};
constexpr ExportName kExports[] = {
    {"HvnVorlogEnableProvider", 1}, {"HvnVorlogFlush", 2}, {"HvnVorlogStart", 3},
    {"HvnVorlogStart2", 4},         {"HvnVorlogStop", 5},
};

void Report(const std::string& text) {
    const std::string line = "HOST|" + text;
    OutputDebugStringA(line.c_str());
}

HMODULE g_module = nullptr;
Exports g_byName;
Exports g_byOrdinal;

template <typename Fn>
void Assign(Fn* slot, FARPROC p) {
    *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

bool Resolve(Exports* byName, Exports* byOrdinal) {
    FARPROC named[5];
    FARPROC ordered[5];
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        named[i] = GetProcAddress(g_module, kExports[i].name);
        ordered[i] = GetProcAddress(g_module, MAKEINTRESOURCEA(kExports[i].ordinal));
        const char* verdict = named[i] == nullptr || ordered[i] == nullptr ? "missing"
                              : named[i] == ordered[i]                     ? "same"
                                                                           : "different";
        if (std::strcmp(verdict, "same") != 0) ok = false;
        Report(std::string("resolve|") + kExports[i].name + "|@" + std::to_string(kExports[i].ordinal) + "|" +
               verdict);
    }
    Assign(&byName->enable, named[0]);
    Assign(&byName->flush, named[1]);
    Assign(&byName->start, named[2]);
    Assign(&byName->start2, named[3]);
    Assign(&byName->stop, named[4]);
    Assign(&byOrdinal->enable, ordered[0]);
    Assign(&byOrdinal->flush, ordered[1]);
    Assign(&byOrdinal->start, ordered[2]);
    Assign(&byOrdinal->start2, ordered[3]);
    Assign(&byOrdinal->stop, ordered[4]);
    return ok;
}

bool Load(const std::string& path) {
    g_module = LoadLibraryA(path.c_str());
    if (g_module == nullptr) {
        Report("load|" + path + "|failed " + std::to_string(GetLastError()));
        return false;
    }
    Report("load|" + path + "|ok");
    return Resolve(&g_byName, &g_byOrdinal);
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
bool ParseGuid(const std::string& s, VorlogGuid* g) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    if (s.size() != 36 ||
        std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7]) != 11) {
        return false;
    }
    g->Data1 = d1;
    g->Data2 = static_cast<uint16_t>(d2);
    g->Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

HANDLE NamedEvent(const std::string& name) {
    return CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const auto colon = cmd.find(':');
        const std::string verb = cmd.substr(0, colon);
        const std::string arg = colon == std::string::npos ? std::string() : cmd.substr(colon + 1);

        if (verb == "load") {
            if (!Load(arg.empty() ? "vorlog.dll" : arg)) return 3;
            continue;
        }
        if (verb == "unload") {
            Report(std::string("unload|") + (FreeLibrary(g_module) ? "ok" : "failed"));
            g_module = nullptr;
            continue;
        }
        if (verb == "signal") {
            HANDLE h = NamedEvent(arg);
            const BOOL ok = h != nullptr && SetEvent(h);
            if (h != nullptr) CloseHandle(h);
            if (!ok) return 5;
            continue;
        }
        if (verb == "wait") {
            HANDLE h = NamedEvent(arg);
            const DWORD r = h == nullptr ? WAIT_FAILED : WaitForSingleObject(h, 60000);
            if (h != nullptr) CloseHandle(h);
            if (r != WAIT_OBJECT_0) return 4;
            continue;
        }

        if (g_module == nullptr && !Load("vorlog.dll")) return 3;
        const bool byOrdinal = !verb.empty() && verb[0] == '#';
        const Exports& e = byOrdinal ? g_byOrdinal : g_byName;
        const std::string name = byOrdinal ? verb.substr(1) : verb;
        int32_t hr = 0;
        if (name == "start") {
            hr = e.start();
        } else if (name == "start2") {
            hr = e.start2(static_cast<int32_t>(std::strtol(arg.c_str(), nullptr, 0)));
        } else if (name == "stop") {
            hr = e.stop();
        } else if (name == "flush") {
            hr = e.flush();
        } else if (name == "enable") {
            VorlogGuid g{};
            if (!ParseGuid(arg, &g)) return 5;
            hr = e.enable(g);
        } else {
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 5;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "|0x%08X", static_cast<unsigned>(hr));
        Report(cmd + buf);
    }
    return 0;
}
