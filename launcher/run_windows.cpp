// run_windows.cpp - the program as a child: started, waited for, and given its grace on console events.
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "launcher/launcher.h"
#include "launcher/tree.h"

ProcessHandle childProcessHandle = kNoProcess;

namespace {

constexpr unsigned long kChildGraceMilliseconds = 5000;

// Guards childProcessHandle between the main thread and the handler threads.
// The main thread alone closes the handle, after the handler that may be using
// it has finished, so it is closed exactly once and never used afterwards.
std::mutex childProcessLock;

}  // namespace

bool installConsoleControl() { return platformInstallConsoleHandler(consoleControlHandler); }

int runChild() {
    buildChildCommandLine();
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    if (!platformStartProcess(childExecutablePath, childCommandLine, nullptr, &process, &error)) {
        reportSystemError("Error, couldn't launch child", error);
        exit(2);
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
    platformCloseProcess(childProcessHandle);
    childProcessHandle = kNoProcess;
    return exitCode;
}

int consoleControlHandler(unsigned long controlType) {
    switch (controlType) {
        case kControlC:
        case kControlBreak:
        case kControlClose:
        case kControlLogoff:
        case kControlShutdown: {
            std::lock_guard<std::mutex> guard(childProcessLock);
            if (childProcessHandle != kNoProcess &&
                platformWaitProcess(childProcessHandle, kChildGraceMilliseconds) != kWaitEnded) {
                platformTerminateProcess(childProcessHandle, 0);
            }
            break;
        }
        default: break;
    }
    return 0;
}
