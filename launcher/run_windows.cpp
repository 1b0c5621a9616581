// run_windows.cpp - the program as a child: started, waited for, and given its grace on console events.
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "core/build_constants.h"
#include "launcher/launcher.h"
#include "launcher/tree.h"
#include "platform/windows_hooks.h"

namespace {

constexpr unsigned long kChildGraceMilliseconds = 5000;

// The code Windows gives a process ended by Ctrl+C (STATUS_CONTROL_C_EXIT):
// a program ended after its grace has not succeeded, whatever it was doing.
constexpr unsigned kEndedAfterGrace = 0xC000013Au;

// Guards the three below between the main thread and the handler threads.
// The main thread alone closes the handle, after the handler that may be using
// it has finished, so it is closed exactly once and never used afterwards.
std::mutex childProcessLock;
// The program has run and ended: the launcher is about to end with its code.
bool childHasEnded;
// A handler ended the program after its grace.
bool childEndedByLauncher;

bool isInterrupt(unsigned long controlType) {
    return controlType == kControlC || controlType == kControlBreak;
}

bool endsTheSession(unsigned long controlType) {
    return controlType == kControlClose || controlType == kControlLogoff || controlType == kControlShutdown;
}

}  // namespace

bool installConsoleControl() {
    childHandlesInterrupts = buildCtrlCProgram();
    return platformInstallConsoleHandler(consoleControlHandler);
}

int runChild() {
    buildChildCommandLine();
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    if (!platformStartProcess(childExecutablePath, childCommandLine, &process, &error)) {
        reportFailureWithSystemError(kFailureLaunch, error, childExecutablePath);
    }
    {
        std::lock_guard<std::mutex> guard(childProcessLock);
        childProcessHandle = process;
    }
    // Copies moved aside by an earlier start while in use go now, while the
    // launcher only waits: no start pays for the walk.
    platformRemoveAsideFiles(targetDirectory);
    platformWaitProcess(process, kWaitForever);
    std::lock_guard<std::mutex> guard(childProcessLock);
    int exitCode = 1;
    if (!platformGetExitCode(childProcessHandle, &exitCode)) exitCode = 1;
    // What a program that ended by itself left running (an updater, a
    // server) is its own business; only the launcher's own end before the
    // program's takes everything with it.
    if (!childEndedByLauncher) platformLetChildrenOutliveLauncher();
    platformCloseProcess(childProcessHandle);
    childProcessHandle = kNoProcess;
    childHasEnded = true;
    return exitCode;
}

// Before the program runs, every event goes on to the default handling, which
// ends the launcher: nothing is in place half-written, as every file is
// renamed into place only once it is complete. While it runs, an interrupt
// that the program handles itself is left to it; otherwise the program has
// its grace and the launcher then ends with the program's code, which is
// STATUS_CONTROL_C_EXIT when it had to be ended. Once the program has ended,
// the launcher is ending with its code and the event changes nothing.
int consoleControlHandler(unsigned long controlType) {
    if (!isInterrupt(controlType) && !endsTheSession(controlType)) return 0;
    std::lock_guard<std::mutex> guard(childProcessLock);
    if (childProcessHandle == kNoProcess) return childHasEnded ? 1 : 0;
    if (isInterrupt(controlType) && childHandlesInterrupts) return 1;
    if (platformWaitProcess(childProcessHandle, kChildGraceMilliseconds) != kWaitEnded) {
        platformTerminateProcess(childProcessHandle, kEndedAfterGrace);
        childEndedByLauncher = true;
        platformWaitProcess(childProcessHandle, kWaitForever);
    }
    return 1;
}
