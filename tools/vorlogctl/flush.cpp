// vorlogctl flush: sets the shared flush event of this login session, so
// that every tracing process of the session flushes its trace buffers.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "vorlog/platform/platform.h"
#ifndef _WIN32
#include "ps.h"
#endif

namespace vorlogctl {
namespace {

constexpr const char* kFlushEventName = "Local\\Hvn_Vorlog_Flush_Event";

#ifndef _WIN32
// The processes whose request this was, as ps finds them.
void ReportTracingProcesses(bool verbose) {
    std::vector<std::string> errors;
    const std::vector<TracingProcess> found = FindTracingProcesses(SessionTraceDirectories(&errors), &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl flush: %s\n", e.c_str());
    Outf("%zu process%s with an active trace file\n", found.size(), found.size() == 1 ? "" : "es");
    if (!verbose) return;
    for (const TracingProcess& p : found) {
        Outf("  pid %u %s %s\n", p.pid, p.executable.empty() ? "-" : p.executable.c_str(), p.file.c_str());
    }
}
#endif

int RunFlush(bool verbose) {
    using namespace vorlog;
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) session = 0;

    // The same call as the flush listeners make. The event exists exactly
    // while a listener holds it, so "already exists" means someone listens.
    HANDLE event = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, kFlushEventName);
    if (event == nullptr) {
        std::fprintf(stderr, "vorlogctl flush: cannot open %s (error %u)\n", kFlushEventName,
                     static_cast<unsigned>(os::GetLastError()));
        return kExitFailure;
    }
    if (os::GetLastError() != ERROR_ALREADY_EXISTS) {
        // Nobody waits. The event is not set, so that a process that starts
        // tracing before it is gone finds no stale request.
        os::CloseHandle(event);
        Outf("no tracing process in session %u\n", static_cast<unsigned>(session));
        return kExitNobodyListening;
    }
    if (!os::SetEvent(event)) {
        std::fprintf(stderr, "vorlogctl flush: cannot set %s (error %u)\n", kFlushEventName,
                     static_cast<unsigned>(os::GetLastError()));
        os::CloseHandle(event);
        return kExitFailure;
    }
    // Every waiting listener holds the event itself, so it stays set for
    // them after this handle is closed.
    os::CloseHandle(event);
    Outf("flush requested in session %u\n", static_cast<unsigned>(session));
#ifndef _WIN32
    ReportTracingProcesses(verbose);
#else
    (void)verbose;
#endif
    return kExitOk;
}

}  // namespace

Command AddFlush(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand("flush", "Ask every tracing process of this login session to flush its buffers");
    const std::string details =
        "Ask every tracing process of this login session to flush its trace buffers to its files.\n"
        "Sets the event \"Local\\Hvn_Vorlog_Flush_Event\", on which the flush listener of every\n"
        "running trace session waits; each listener flushes, then resets the event 1000 ms later,\n"
        "so a second request within that time causes no second flush. Returns at once.\n"
#ifndef _WIN32
        "VORLOG_OBJECT_NAMESPACE=NAME uses the namespace NAME of the tests instead of the session.\n"
#endif
        "\n"
        "Prints \"flush requested in session N\", or \"no tracing process in session N\" when no\n"
        "process of the session listens.\n"
#ifndef _WIN32
        "After a request, a second line counts the processes with an active trace file in the\n"
        "session's trace directory (those that vorlogctl ps lists); --verbose names them.\n"
#endif
        "\n"
        "Exit status: 0 when at least one process was listening, 3 when none was, 1 when the\n"
        "event could not be opened or set, 2 for a usage error.";
    auto verbose = std::make_shared<bool>(false);
#ifndef _WIN32
    app->add_flag("-v,--verbose", *verbose, "Name the processes with an active trace file: pid, executable, file");
#endif
    app->footer(details + "\n\n" "Example:\n  vorlogctl flush && vorlogctl status");
    return {app, [verbose] { return RunFlush(*verbose); }};
}

}  // namespace vorlogctl
