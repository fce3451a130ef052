#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int, char**);
    const char* summary;
};

constexpr Command kCommands[] = {
    {"dbgview", vorlogctl::RunDbgview, "print the debugger-output lines of every tracing process, with process ids"},
    {"flush", vorlogctl::RunFlush, "ask every tracing process of this login session to flush its buffers"},
    {"config", vorlogctl::RunConfig, "show the settings as the library would load them, with their sources"},
    {"status", vorlogctl::RunStatus, "show the trace directory: active and completed files, quota, reference time"},
    {"dump", vorlogctl::RunDump, "decode trace files as text or JSON Lines"},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: vorlogctl <command> [options]\n\ncommands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\n'vorlogctl <command> --help' describes a command.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "vorlogctl: unknown command '%s'\n", argv[1]);
    PrintUsage(stderr);
    return 2;
}
