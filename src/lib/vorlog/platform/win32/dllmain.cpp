// Entry point of vorlog.dll. Loading and unloading start and stop nothing:
// a session ends only through HvnVorlogStop.
#include "vorlog/platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID /*lpvReserved*/) {
    if (fdwReason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(hinstDLL);
    }
    return TRUE;
}
