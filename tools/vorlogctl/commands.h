// Sub-commands of vorlogctl. Each takes the arguments after its own name and
// returns the process exit code: 0 success, 1 failure, 2 usage error.
#pragma once

namespace vorlogctl {

int RunDbgview(int argc, char** argv);  // dbgview.cpp
int RunFlush(int argc, char** argv);    // flush.cpp
int RunConfig(int argc, char** argv);   // config.cpp
int RunStatus(int argc, char** argv);   // status.cpp
int RunDump(int argc, char** argv);     // dump.cpp

}  // namespace vorlogctl
