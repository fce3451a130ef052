// vorlog_linked_host: a host linked at build time against the import library
// (libvorlog.dll.a) with the public header, as a Windows developer would
// link it. Starts and stops one session and reports both results.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "vorlog/vorlog.h"

int main() {
    const int32_t started = HvnVorlogStart();
    const int32_t stopped = HvnVorlogStop();
    char line[64];
    std::snprintf(line, sizeof line, "HOST|linked|start=0x%08X|stop=0x%08X", static_cast<unsigned>(started),
                  static_cast<unsigned>(stopped));
    OutputDebugStringA(line);
    return 0;
}
