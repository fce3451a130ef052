// Sub-commands of vorlogctl. Each adds itself to the application and hands
// back what runs it once the command line has been parsed; the result is the
// exit code.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace vorlogctl {

// Exit codes shared by the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not do its work, or found what it checks for
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNobodyListening = 3;  // flush: no process of the session waits for a request

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

Command AddFlush(CLI::App& parent);   // flush.cpp
Command AddStatus(CLI::App& parent);  // status.cpp
Command AddConfig(CLI::App& parent);  // config.cpp
#ifndef _WIN32
Command AddDbgview(CLI::App& parent);  // dbgview.cpp
Command AddDump(CLI::App& parent);     // dump.cpp
Command AddExport(CLI::App& parent);   // export_chrome.cpp
Command AddPs(CLI::App& parent);       // ps.cpp
Command AddStats(CLI::App& parent);    // stats.cpp
#endif

}  // namespace vorlogctl
