// entry_windows.cpp - the program entry on Windows: wWinMain hands over to the launcher.
#include <windows.h>

#include "core/build_constants.h"
#include "launcher/launcher.h"
#include "platform/windows_hooks.h"

// The run time has parsed the command line into its wide argument vector by
// now; the four parameters carry nothing the launcher uses. The same entry
// serves the console and the GUI launcher.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    windowsPrepareFailureReports();
    windowsPortableTarget = buildPortable();
    return launcherMain();
}

// MinGW's start-up code calls wmain, and the runtime's own wmain, the one that
// calls wWinMain, lies in libmingw32.a, which the compiler driver links after
// every library on the command line. It would ask for wWinMain only once the
// launcher library had been passed, so a launcher linked against that library
// would lack its entry point. The start-up code's first reference to wmain
// finds this one in the launcher library instead, and with it wWinMain.
int wmain(int, wchar_t**) {
    return wWinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOWDEFAULT);
}
