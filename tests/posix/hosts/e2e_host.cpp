// vorlog_e2e_host: a host process for the end-to-end tests. It links the
// shipped libvorlog.so and runs the calls named on its command line, in
// order, on its main thread:
//
//   start          HvnVorlogStart()
//   start2:N       HvnVorlogStart2(N)
//   enable         HvnVorlogEnableProvider with the host's own provider
//   events:N       registers the host's provider and writes N small events
//   flush          HvnVorlogFlush()
//   stop           HvnVorlogStop()
//   pause          prints "paused" and waits for one line on standard input
//   fsize:N        sets the soft file-size limit (RLIMIT_FSIZE) to N bytes
//   fork ... endfork
//                  forks; the child runs the steps in between and exits,
//                  its lines starting "child "; the parent waits for it,
//                  prints "child=<exit code>" and goes on after "endfork"
//
// Every export's result is printed as "<export>=0x%08X", one line each, so
// that the test can hold it against the status in the debugger-output line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlog/provider.h"
#include "vorlog/vorlog.h"

namespace {

// {6f1d3c2a-8b47-4e0f-9a55-0c7e2b1d4f60}
constexpr VorlogGuid kProvider = {0x6f1d3c2a, 0x8b47, 0x4e0f, {0x9a, 0x55, 0x0c, 0x7e, 0x2b, 0x1d, 0x4f, 0x60}};

// In front of every line of a forked child's output.
const char* g_prefix = "";

void PrintResult(const char* name, int32_t hr) {
    std::printf("%s%s=0x%08X\n", g_prefix, name, static_cast<unsigned>(hr));
    std::fflush(stdout);
}

bool WriteEvents(long count) {
    VorlogRegHandle provider = 0;
    if (VorlogEventRegister(&kProvider, nullptr, nullptr, &provider) != 0) return false;
    VorlogEventDescriptor d{};
    d.Id = 1;
    d.Level = VORLOG_LEVEL_INFORMATION;
    bool ok = true;
    for (long i = 0; i < count; ++i) {
        const std::uint64_t payload[2] = {static_cast<std::uint64_t>(i), 0x5644524f4c524f56ull};
        VorlogEventDataDescriptor data;
        VorlogEventDataDescCreate(&data, payload, sizeof payload);
        ok = VorlogEventWrite(provider, &d, 1, &data) == 0 && ok;
    }
    VorlogEventUnregister(provider);
    return ok;
}

}  // namespace

namespace {

int RunSteps(int first, int last, char** argv) {
    for (int i = first; i < last; ++i) {
        const std::string step = argv[i];
        if (step == "start") {
            PrintResult("HvnVorlogStart", HvnVorlogStart());
        } else if (step.rfind("start2:", 0) == 0) {
            PrintResult("HvnVorlogStart2", HvnVorlogStart2(std::atoi(step.c_str() + 7)));
        } else if (step == "enable") {
            PrintResult("HvnVorlogEnableProvider", HvnVorlogEnableProvider(kProvider));
        } else if (step.rfind("events:", 0) == 0) {
            std::printf("%sevents=%s\n", g_prefix, WriteEvents(std::atol(step.c_str() + 7)) ? "ok" : "failed");
            std::fflush(stdout);
        } else if (step == "flush") {
            PrintResult("HvnVorlogFlush", HvnVorlogFlush());
        } else if (step == "stop") {
            PrintResult("HvnVorlogStop", HvnVorlogStop());
        } else if (step.rfind("fsize:", 0) == 0) {
            struct rlimit rl {};
            getrlimit(RLIMIT_FSIZE, &rl);
            rl.rlim_cur = static_cast<rlim_t>(std::strtoull(step.c_str() + 6, nullptr, 10));
            std::printf("%sRLIMIT_FSIZE=%s\n", g_prefix, setrlimit(RLIMIT_FSIZE, &rl) == 0 ? step.c_str() + 6 : "failed");
            std::fflush(stdout);
        } else if (step == "pause") {
            std::printf("%spaused\n", g_prefix);
            std::fflush(stdout);
            char line[64];
            if (std::fgets(line, sizeof line, stdin) == nullptr) return 3;
        } else if (step == "fork") {
            int end = i + 1;
            while (end < last && std::string(argv[end]) != "endfork") ++end;
            if (end == last) {
                std::fprintf(stderr, "vorlog_e2e_host: fork without endfork\n");
                return 2;
            }
            const pid_t pid = fork();
            if (pid < 0) return 4;
            if (pid == 0) {
                g_prefix = "child ";
                const int rc = RunSteps(i + 1, end, argv);
                std::fflush(stdout);
                _exit(rc);  // the parent's atexit work is not the child's
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) return 4;
            std::printf("%schild=%d\n", g_prefix, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            std::fflush(stdout);
            i = end;
        } else {
            std::fprintf(stderr, "vorlog_e2e_host: unknown step '%s'\n", step.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return RunSteps(1, argc, argv); }
