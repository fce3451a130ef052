// vorlogctl flush: sets the shared flush event of this login session, so
// that every tracing process of the session flushes its trace buffers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "vorlog/platform/platform.h"

namespace vorlogctl {
namespace {

constexpr const char* kFlushEventName = "Local\\Hvn_Vorlog_Flush_Event";

void PrintHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: vorlogctl flush\n"
                 "\n"
                 "Sets the event \"Local\\Hvn_Vorlog_Flush_Event\" of this user's login session.\n"
                 "Every process of the session whose trace session runs is waiting on it and\n"
                 "flushes its buffers; each resets the event 1000 ms after its flush, so a\n"
                 "second request within that time causes no second flush.\n"
                 "\n"
                 "Prints \"flush requested in session N\", or, when no process of the session\n"
                 "holds the event (none is tracing), \"no tracing process in session N\".\n"
                 "The tool returns at once: the processes that wait on the event hold it\n"
                 "themselves, so it stays set for them after the tool has closed it.\n"
                 "VORLOG_OBJECT_NAMESPACE=NAME uses the namespace NAME of the tests instead of\n"
                 "the login session.\n"
                 "\n"
                 "Exit status: 0 when the request was made (also with no process to receive\n"
                 "it), 1 when the event could not be opened or set, 2 for a usage error.\n");
}

}  // namespace

int RunFlush(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout);
            return 0;
        }
        std::fprintf(stderr, "vorlogctl flush: unknown argument '%s'\n", argv[i]);
        PrintHelp(stderr);
        return 2;
    }
    using namespace vorlog;
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) session = 0;

    // The same call as the listeners make: opens the session's event, or
    // creates it when no process holds it.
    HANDLE event = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kFlushEventName);
    if (event == nullptr) {
        std::fprintf(stderr, "vorlogctl flush: cannot open %s (error %u)\n", kFlushEventName,
                     static_cast<unsigned>(os::GetLastError()));
        return 1;
    }
    const bool listeners = os::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!os::SetEvent(event)) {
        std::fprintf(stderr, "vorlogctl flush: cannot set %s (error %u)\n", kFlushEventName,
                     static_cast<unsigned>(os::GetLastError()));
        os::CloseHandle(event);
        return 1;
    }
    // No need to keep the event alive: every waiting listener holds it, so
    // it stays set for them; when nobody holds it, nobody is waiting.
    os::CloseHandle(event);
    if (listeners) {
        std::printf("flush requested in session %u\n", static_cast<unsigned>(session));
    } else {
        std::printf("no tracing process in session %u\n", static_cast<unsigned>(session));
    }
    return 0;
}

}  // namespace vorlogctl
