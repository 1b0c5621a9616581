// run_posix.cpp - the launcher becomes its program: same process, same signals, the program's own exit.
#include "core/build_constants.h"
#include "launcher/launcher.h"
#include "platform/posix_entry.h"
#include "platform/posix_launch.h"

// Nothing to register: with no child to guard, every signal is the program's
// own, as if it had been started directly.
bool installConsoleControl() { return true; }

int runChild() {
    fillLauncherModulePath();
    PathChar** arguments = buildChildArguments();
    // An interpreter that finds its home from argv[0] gets its own path.
    if (buildArgv0Program()) arguments[0] = childExecutablePath;
    SystemErrorCode error = 0;
    platformBecomeProgram(childExecutablePath, arguments, &error);
    describeLaunchFailure(childExecutablePath, error);
    reportFailureWithSystemError(kFailureLaunch, error, nullptr);
}
