// console_handler_test.cpp - the console control handler against real child processes.
//
// The handler is called from a second thread while the child runs, as the
// system calls it on an event of its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcher/launcher.h"
#include "platform/windows_hooks.h"
#include "tests/unit/support.h"

namespace {

// A child that sleeps for milliseconds, then ends with status 9.
struct SleepingChild {
    explicit SleepingChild(unsigned milliseconds) {
        SystemErrorCode error = 0;
        std::wstring program = nativePath(TALVIR_SLEEPER_EXE);
        commandLine = L"sleeper " + std::to_wstring(milliseconds) + L" --exit 9";
        started = platformStartProcess(program.c_str(), &commandLine[0], &process, &error);
    }

    PathString commandLine;
    ProcessHandle process = kNoProcess;
    bool started = false;
};

// Runs the handler on a thread of its own and returns its result and the
// seconds it took.
int handleOnAnotherThread(unsigned long type, double* seconds) {
    int result = -1;
    auto start = std::chrono::steady_clock::now();
    std::thread handler([&] { result = consoleControlHandler(type); });
    handler.join();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

void endChild(SleepingChild& child, int* exitCode) {
    childProcessHandle = kNoProcess;
    ASSERT_EQ(platformWaitProcess(child.process, kWaitForever), kWaitEnded);
    ASSERT_TRUE(platformGetExitCode(child.process, exitCode));
    platformCloseProcess(child.process);
}

// How the handler answers an event while the child runs, by the build's choice.
struct RunningChildCase {
    const char* label;
    bool programHandlesInterrupts;
    unsigned long type;
    unsigned childMilliseconds;
    int handlerResult;
    bool childEndedWhenHandlerReturns;
    int childExitCode;  // -1: still running, ended here with 9
};

TEST(ConsoleHandlerWithAChild, GraceOrTheProgramsOwnChoiceByTheBuildAndTheEvent) {
    const RunningChildCase cases[] = {
        {"grace, child ends within it", false, kControlC, 300, 1, true, 9},
        {"grace, child outlives it", false, kControlBreak, 60000, 1, true, (int)0xC000013Au},
        {"program, Ctrl+C is left to it", true, kControlC, 3000, 1, false, -1},
        {"program, Ctrl+Break is left to it", true, kControlBreak, 3000, 1, false, -1},
        {"program, close keeps the grace", true, kControlClose, 60000, 1, true, (int)0xC000013Au},
        {"program, shutdown keeps the grace", true, kControlShutdown, 300, 1, true, 9},
    };
    for (const RunningChildCase& c : cases) {
        SCOPED_TRACE(c.label);
        SleepingChild child(c.childMilliseconds);
        ASSERT_TRUE(child.started);
        childHandlesInterrupts = c.programHandlesInterrupts;
        childProcessHandle = child.process;
        double seconds = 0;
        EXPECT_EQ(handleOnAnotherThread(c.type, &seconds), c.handlerResult);
        EXPECT_EQ(platformWaitProcess(child.process, 0) == kWaitEnded, c.childEndedWhenHandlerReturns);
        if (!c.childEndedWhenHandlerReturns) platformTerminateProcess(child.process, 9);
        int exitCode = -1;
        endChild(child, &exitCode);
        EXPECT_EQ(exitCode, c.childExitCode == -1 ? 9 : c.childExitCode);
        childHandlesInterrupts = false;
    }
}

TEST(ConsoleHandlerWithAChild, OtherControlTypesDoNotWaitForTheChild) {
    SleepingChild child(3000);
    ASSERT_TRUE(child.started);
    childProcessHandle = child.process;
    for (unsigned long type : {3ul, 4ul, 7ul}) {
        double seconds = 0;
        EXPECT_EQ(handleOnAnotherThread(type, &seconds), 0) << type;
        EXPECT_EQ(platformWaitProcess(child.process, 0), kWaitTimedOut) << "type " << type << " ended the child";
    }
    int exitCode = -1;
    endChild(child, &exitCode);
    EXPECT_EQ(exitCode, 9);
}

// Before the child runs (while the launcher unpacks) the default handling
// ends the launcher, in either mode.
TEST(ConsoleControlHandler, BeforeTheChildRunsEveryEventIsPassedOn) {
    ASSERT_EQ(childProcessHandle, kNoProcess);
    for (bool programHandles : {false, true}) {
        childHandlesInterrupts = programHandles;
        for (unsigned long type = 0; type <= 7; ++type) EXPECT_EQ(consoleControlHandler(type), 0) << type;
    }
    childHandlesInterrupts = false;
}

}  // namespace
