// console_handler_test.cpp - the console control handler against real child processes.
//
// The handler is called from a second thread while the child runs, as the
// system calls it on an event of its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcher/launcher.h"
#include "tests/unit/support.h"

namespace {

// A child that sleeps for milliseconds, then ends with status 9.
struct SleepingChild {
    explicit SleepingChild(unsigned milliseconds) {
        SystemErrorCode error = 0;
#if defined(_WIN32)
        std::wstring program = nativePath(TALVIR_SLEEPER_EXE);
        commandLine = L"sleeper " + std::to_wstring(milliseconds) + L" --exit 9";
        started = platformStartProcess(program.c_str(), &commandLine[0], nullptr, &process, &error);
#else
        script = "sleep " + std::to_string(milliseconds / 1000.0) + "; exit 9";
        char* arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &script[0], nullptr};
        started = platformStartProcess("/bin/sh", nullptr, arguments, &process, &error);
#endif
    }

    PathString commandLine;
    std::string script;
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

TEST(ConsoleHandlerWithAChild, AChildThatEndsWithinItsGraceIsLeftAlone) {
    SleepingChild child(300);
    ASSERT_TRUE(child.started);
    childProcessHandle = child.process;
    double seconds = 0;
    EXPECT_EQ(handleOnAnotherThread(kControlC, &seconds), 0) << "the event is always passed on";
    int exitCode = -1;
    endChild(child, &exitCode);
    EXPECT_EQ(exitCode, 9) << "the child ran to its own end";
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

#if defined(_WIN32)
// On POSIX the handler's kill makes the launcher end by the signal itself;
// the end-to-end tests show that through a real launcher.
TEST(ConsoleHandlerWithAChild, AChildStillRunningAfterItsGraceIsTerminatedWithCodeZero) {
    SleepingChild child(60000);
    ASSERT_TRUE(child.started);
    childProcessHandle = child.process;
    double seconds = 0;
    EXPECT_EQ(handleOnAnotherThread(kControlBreak, &seconds), 0);
    EXPECT_GE(seconds, 4.5) << "the child is given 5000 ms";
    EXPECT_EQ(platformWaitProcess(child.process, 0), kWaitEnded);
    int exitCode = -1;
    endChild(child, &exitCode);
    EXPECT_EQ(exitCode, 0);
}
#endif

TEST(ConsoleControlHandler, WithoutAChildEveryEventIsPassedOn) {
    ASSERT_EQ(childProcessHandle, kNoProcess);
    for (unsigned long type = 0; type <= 7; ++type) EXPECT_EQ(consoleControlHandler(type), 0) << type;
}

}  // namespace
