// platform_windows_test.cpp - the Win32 platform layer against the real system: bounds, files, children.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

std::wstring ownPath() {
    static wchar_t path[32768];
    DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::wstring(path, length);
}

// The test children are built next to this program.
std::wstring fixturePath(const wchar_t* name) {
    std::wstring own = ownPath();
    return own.substr(0, own.rfind(L'\\') + 1) + name;
}

bool endsWithNoCase(const std::wstring& text, const std::wstring& ending) {
    return text.size() >= ending.size() &&
           _wcsicmp(text.c_str() + text.size() - ending.size(), ending.c_str()) == 0;
}

bool isDriveAbsolute(const std::wstring& path) {
    return path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
}

std::wstring fromHex(const std::string& hex) {
    std::wstring text;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
        text.push_back((wchar_t)std::stoul(hex.substr(i, 4), nullptr, 16));
    }
    return text;
}

// The value of every "<label> <hex>" line of a child's output, in order.
std::vector<std::wstring> valuesOf(const std::string& output, const std::string& label) {
    std::vector<std::wstring> values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (line.compare(0, label.size() + 1, label + " ") == 0) {
            values.push_back(fromHex(line.substr(label.size() + 1)));
        }
        start = end + 1;
    }
    return values;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void collect(void* context, const uint8_t* data, size_t size) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// A fresh directory under the temporary folder for each test, removed afterwards.
class WindowsScratch : public testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        scratch = fs::temp_directory_path() /
                  ("talvir-platform-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(++serial));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    std::wstring path(const wchar_t* name) const { return (scratch / name).wstring(); }

    void writeFile(const wchar_t* name, const std::string& content) const {
        std::ofstream out(scratch / name, std::ios::binary);
        out << content;
    }

    fs::path scratch;
};

// ---- Module file name, folders, paths ------------------------------------------------

TEST(WindowsModuleFileName, FitsWithItsTerminatorOrGivesZeroAndNoCutPath) {
    const std::wstring own = ownPath();
    ASSERT_TRUE(endsWithNoCase(own, L"platform_windows_tests.exe"));
    const size_t length = own.size();
    struct Case {
        size_t capacity;
        size_t expected;
    } cases[] = {{length + 9, length}, {length + 1, length}, {length, 0}, {length - 1, 0}, {5, 0},
                 {1, 0}};
    for (const Case& c : cases) {
        std::vector<wchar_t> buffer(c.capacity + 1, L'#');
        size_t result = platformGetModuleFileName(buffer.data(), c.capacity);
        EXPECT_EQ(result, c.expected) << "capacity " << c.capacity;
        if (c.expected != 0) {
            EXPECT_EQ(std::wstring(buffer.data()), own) << "capacity " << c.capacity;
        } else {
            EXPECT_EQ(buffer[0], L'\0') << "a cut path was left, capacity " << c.capacity;
        }
    }
    EXPECT_EQ(platformGetModuleFileName(nullptr, 0), 0u);
}

TEST(WindowsFolders, ProfileAndLocalAppDataAreAbsoluteAndNeedRoomForTheTerminator) {
    bool (*const folders[])(PathChar*, size_t) = {platformGetProfileFolder,
                                                  platformGetLocalAppDataFolder};
    for (auto folder : folders) {
        WidePath path;
        ASSERT_TRUE(folder(path, kWidePathCapacity));
        const std::wstring found = path;
        EXPECT_TRUE(isDriveAbsolute(found)) << found;
        WidePath exact;
        EXPECT_TRUE(folder(exact, found.size() + 1));
        EXPECT_EQ(std::wstring(exact), found);
        EXPECT_FALSE(folder(exact, found.size())) << found;
    }
}

TEST(WindowsTempPath, EndsInASeparatorAndWritesNothingWithoutRoom) {
    WidePath path;
    const size_t length = platformGetTempPath(path, kWidePathCapacity);
    ASSERT_GT(length, 0u);
    const std::wstring found = path;
    EXPECT_EQ(found.size(), length);
    EXPECT_EQ(found.back(), L'\\');
    EXPECT_TRUE(isDriveAbsolute(found)) << found;

    WidePath exact;
    EXPECT_EQ(platformGetTempPath(exact, length + 1), length);
    EXPECT_EQ(std::wstring(exact), found);
    WidePath tight;
    tight[0] = L'#';
    EXPECT_EQ(platformGetTempPath(tight, length), 0u);
    EXPECT_EQ(tight[0], L'\0');
}

TEST_F(WindowsScratch, FullPathResolvesAgainstTheCurrentDirectoryAndReportsTheNeededSize) {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.wstring().c_str()));
    WidePath full;
    size_t length = platformGetFullPath(L"a\\b\\..\\.\\c", full, kWidePathCapacity);
    std::wstring current(MAX_PATH, L'\0');
    current.resize(GetCurrentDirectoryW(MAX_PATH, &current[0]));
    SetCurrentDirectoryW(saved);

    const std::wstring expected = current + L"\\a\\c";
    EXPECT_EQ(std::wstring(full), expected);
    EXPECT_EQ(length, expected.size());
    // Too small: the size it needs, which is more than the capacity can hold.
    WidePath small;
    EXPECT_GT(platformGetFullPath(full, small, length), length - 1);
    EXPECT_EQ(platformGetFullPath(full, small, length + 1), length);
    EXPECT_EQ(platformGetFullPath(L"", small, kWidePathCapacity), 0u);
}

// ---- Environment, time, errors ---------------------------------------------------------

TEST(WindowsEnvironment, ReadsWithinCapacityAndTreatsEmptyAsUnset) {
    const PathChar* name = L"TALVIR_PLATFORM_TEST_VALUE";
    PathChar buffer[8];
    platformSetEnvironment(name, L"abc");
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 3u);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    EXPECT_EQ(platformGetEnvironment(name, buffer, 4), 3u);
    EXPECT_GE(platformGetEnvironment(name, buffer, 3), 3u) << "a value that does not fit";

    platformSetEnvironment(name, L"");
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 0u);
    platformSetEnvironment(name, nullptr);
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 0u);
    EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);

    // A value longer than a path buffer comes whole into a buffer that holds it.
    std::wstring longValue(5000, L'v');
    platformSetEnvironment(name, longValue.c_str());
    std::vector<PathChar> large(32768);
    EXPECT_EQ(platformGetEnvironment(name, large.data(), large.size()), 5000u);
    EXPECT_EQ(std::wstring(large.data()), longValue);
    platformSetEnvironment(name, nullptr);
}

TEST(WindowsTime, SystemTimeCountsHundredNanosecondsSince1601) {
    // 2020-01-01 and 2200-01-01 in 100-ns intervals since 1601-01-01.
    EXPECT_GT(platformSystemTime(), 132223104000000000LL);
    EXPECT_LT(platformSystemTime(), 189031968000000000LL);
    int64_t first = platformPerformanceCounter();
    EXPECT_GE(platformPerformanceCounter(), first);
}

TEST(WindowsSystemErrorText, KnownCodeHasTextAndUnknownCodeHasNone) {
    const char* text = platformSystemErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 4u) << text;
    EXPECT_EQ(platformSystemErrorText(0x2FFFFFFF), nullptr);
}

// ---- Files and directories -------------------------------------------------------------

TEST_F(WindowsScratch, WrittenFileScansBackWhole) {
    const std::wstring file = path(L"written.bin");
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 131 + (i >> 11));
    FileHandle handle = platformOpenForWriting(file.c_str(), true);
    ASSERT_NE(handle, kInvalidFile);
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformWriteFile(handle, content.data(), 100, &error));
    EXPECT_TRUE(platformWriteFile(handle, content.data() + 100, content.size() - 100, &error));
    EXPECT_TRUE(platformCloseWrittenFile(handle, &error));

    std::string scanned;
    uint8_t scratchBuffer[16];
    EXPECT_TRUE(
        platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer, collect, &scanned));
    EXPECT_EQ(scanned.size(), content.size());
    EXPECT_TRUE(scanned == content);
}

// Sizes of the pieces handed out, without touching the (sparse) content.
void recordPieceSize(void* context, const uint8_t*, size_t size) {
    static_cast<std::vector<size_t>*>(context)->push_back(size);
}

TEST_F(WindowsScratch, ScanCoversFilesOfFourGigabytesAndMoreInPiecesOfAtMostOne) {
    const uint64_t gigabyte = (uint64_t)1 << 30;
    const uint64_t size = 4 * gigabyte + 3;  // a 32-bit size would see 3 bytes
    const std::wstring file = path(L"sparse.bin");
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG)size;
    DWORD ignored = 0;
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    ASSERT_TRUE(SetFilePointerEx(handle, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(handle));
    CloseHandle(handle);

    uint64_t reported = 0;
    EXPECT_TRUE(platformGetFileSize(file.c_str(), &reported));
    EXPECT_EQ(reported, size);
    std::vector<size_t> pieces;
    uint8_t scratchBuffer[16];
    EXPECT_TRUE(platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer,
                                 recordPieceSize, &pieces));
    const std::vector<size_t> expected = {gigabyte, gigabyte, gigabyte, gigabyte, 3};
    EXPECT_EQ(pieces, expected);
}

TEST_F(WindowsScratch, FileSizeIsThatOfARegularFileOnly) {
    writeFile(L"five.txt", "12345");
    writeFile(L"empty.txt", "");
    fs::create_directory(scratch / L"directory");
    // A file held without any sharing still tells its size.
    HANDLE holder = CreateFileW(path(L"five.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    struct Case {
        const wchar_t* name;
        bool found;
        uint64_t size;
    } cases[] = {{L"five.txt", true, 5}, {L"empty.txt", true, 0}, {L"directory", false, 0},
                 {L"absent.txt", false, 0}};
    for (const Case& c : cases) {
        uint64_t size = 77;
        EXPECT_EQ(platformGetFileSize(path(c.name).c_str(), &size), c.found)
            << fs::path(c.name).string();
        if (c.found) EXPECT_EQ(size, c.size) << fs::path(c.name).string();
    }
    CloseHandle(holder);
}

TEST_F(WindowsScratch, OpeningForWritingTruncatesAnExistingFile) {
    writeFile(L"long.txt", "a longer earlier content");
    const std::wstring file = path(L"long.txt");
    FileHandle handle = platformOpenForWriting(file.c_str(), false);
    ASSERT_NE(handle, kInvalidFile);
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformWriteFile(handle, "new", 3, &error));
    EXPECT_TRUE(platformCloseWrittenFile(handle, &error));
    EXPECT_EQ(readAll(scratch / L"long.txt"), "new");
}

TEST_F(WindowsScratch, OpeningForWritingFailsWhereNoFileCanBe) {
    fs::create_directory(scratch / L"directory");
    const std::wstring places[] = {path(L"missing\\file.txt"), path(L"directory")};
    for (const std::wstring& place : places) {
        EXPECT_EQ(platformOpenForWriting(place.c_str(), false), kInvalidFile)
            << fs::path(place).string();
    }
}

TEST(WindowsFiles, WriteAndCloseReportTheSystemCodeOfABadHandle) {
    const FileHandle bogus = (FileHandle)0x3FFFFFFC;
    SystemErrorCode error = 0;
    EXPECT_FALSE(platformWriteFile(bogus, "x", 1, &error));
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    error = 0;
    EXPECT_FALSE(platformCloseWrittenFile(bogus, &error));
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(WindowsScratch, ScanGivesFalseWithoutContentAndNeverCallsTheVisitor) {
    writeFile(L"empty.txt", "");
    fs::create_directory(scratch / L"directory");
    writeFile(L"busy.txt", "being written");
    // A file that the launcher is writing shares only writing: it cannot be read meanwhile.
    const std::wstring busy = path(L"busy.txt");
    FileHandle writer = platformOpenForWriting(busy.c_str(), false);
    ASSERT_NE(writer, kInvalidFile);
    const std::wstring cases[] = {path(L"empty.txt"), path(L"absent.txt"), path(L"directory"),
                                  busy};
    for (const std::wstring& file : cases) {
        std::string scanned;
        uint8_t scratchBuffer[16];
        EXPECT_FALSE(platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer, collect,
                                      &scanned))
            << fs::path(file).string();
        EXPECT_TRUE(scanned.empty());
    }
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformCloseWrittenFile(writer, &error));
}

TEST_F(WindowsScratch, CreateDirectoryTellsCreatedExistingAndFailed) {
    writeFile(L"file", "x");
    struct Case {
        const wchar_t* name;
        DirectoryResult expected;
    } cases[] = {
        {L"new", kDirectoryCreated},
        {L"new", kDirectoryExists},
        // A file in the way answers as an existing directory; the open after it fails.
        {L"file", kDirectoryExists},
        {L"missing\\child", kDirectoryFailed},
        {L"file\\child", kDirectoryFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platformCreateDirectory(path(c.name).c_str()), c.expected)
            << fs::path(c.name).string();
    }
    EXPECT_TRUE(fs::is_directory(scratch / L"new"));
}

TEST_F(WindowsScratch, ReplaceMovesTheFileOverTheTargetOrReportsWhyNot) {
    writeFile(L"new", "new content");
    writeFile(L"old", "old content");
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformReplaceFile(path(L"new").c_str(), path(L"old").c_str(), &error));
    EXPECT_EQ(readAll(scratch / L"old"), "new content");
    EXPECT_FALSE(fs::exists(scratch / L"new"));

    writeFile(L"second", "second");
    EXPECT_TRUE(platformReplaceFile(path(L"second").c_str(), path(L"absent").c_str(), &error));
    EXPECT_EQ(readAll(scratch / L"absent"), "second");

    // A target that another process holds without delete sharing stays as it is.
    writeFile(L"third", "third");
    HANDLE holder = CreateFileW(path(L"absent").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    error = 0;
    EXPECT_FALSE(platformReplaceFile(path(L"third").c_str(), path(L"absent").c_str(), &error));
    EXPECT_NE(error, 0);
    CloseHandle(holder);
    EXPECT_EQ(readAll(scratch / L"absent"), "second");
    EXPECT_FALSE(platformReplaceFile(path(L"gone").c_str(), path(L"absent").c_str(), &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(WindowsScratch, ReplacingAProgramThatRunsLeavesItRunningFromItsOldFile) {
    const std::string program = readAll(fixturePath(L"sleeper.exe"));
    const std::wstring running = path(L"running.exe");
    writeFile(L"running.exe", program);
    // Each round starts a program from the file and then replaces the file with
    // another copy, marked by bytes after the image; the second round finds the
    // first round's aside file still in use as well.
    std::vector<ProcessHandle> processes;
    for (int round = 0; round < 2; ++round) {
        std::wstring commandLine = L"running 60000";
        ProcessHandle process = kNoProcess;
        SystemErrorCode error = 0;
        ASSERT_TRUE(
            platformStartProcess(running.c_str(), &commandLine[0], nullptr, &process, &error));
        processes.push_back(process);
        const std::string replacement = program + "round " + std::to_string(round);
        writeFile(L"new.exe", replacement);
        EXPECT_TRUE(platformReplaceFile(path(L"new.exe").c_str(), running.c_str(), &error))
            << "round " << round << ", error " << error;
        EXPECT_TRUE(readAll(scratch / L"running.exe") == replacement) << "round " << round;
    }
    EXPECT_TRUE(fs::exists(scratch / L"running.exe.talvir-old"));
    EXPECT_TRUE(fs::exists(scratch / ("running.exe.talvir-old-" +
                                      std::to_string(GetCurrentProcessId()))));
    for (ProcessHandle process : processes) {
        EXPECT_EQ(platformWaitProcess(process, 0), kWaitTimedOut) << "still running";
        platformTerminateProcess(process, 0);
        platformWaitProcess(process, kWaitForever);
        platformCloseProcess(process);
    }
}

// Whether another handle could take the lock right now.
bool lockIsFree(const std::wstring& file) {
    HANDLE other = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED whole = {};
    bool taken =
        LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
    if (taken) UnlockFileEx(other, 0, 1, 0, &whole);
    CloseHandle(other);
    return taken;
}

TEST_F(WindowsScratch, LockIsHeldExclusivelyUntilReleased) {
    const std::wstring file = path(L"target.lock");
    FileHandle lock = platformOpenLock(file.c_str(), kLockExclusive, true);
    ASSERT_NE(lock, kInvalidFile);
    EXPECT_TRUE(fs::exists(scratch / L"target.lock")) << "the lock file is created";
    EXPECT_FALSE(lockIsFree(file));
    platformReleaseLock(lock);
    EXPECT_TRUE(lockIsFree(file));
    // An existing lock file is taken as it is; a held one is busy for a try.
    lock = platformOpenLock(file.c_str(), kLockExclusive, true);
    ASSERT_NE(lock, kInvalidFile);
    EXPECT_FALSE(lockIsFree(file));
    EXPECT_EQ(platformOpenLock(file.c_str(), kLockShared, false), kLockBusy);
    platformReleaseLock(lock);
    EXPECT_EQ(platformOpenLock(path(L"missing\\target.lock").c_str(), kLockExclusive, true), kInvalidFile);
}

// ---- Processes ---------------------------------------------------------------------------

struct ChildRun {
    bool started;
    SystemErrorCode error;
    int exitCode;
    std::string output;
};

// Starts application through the platform layer with this process's standard
// output sent to a file, so that the child, sharing it, writes there.
ChildRun runChildCapturing(const fs::path& outputFile, const std::wstring& application,
                           std::wstring commandLine) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE output = CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ChildRun run = {false, 0, -1, ""};
    if (output == INVALID_HANDLE_VALUE) return run;
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    ProcessHandle process = kNoProcess;
    run.started = platformStartProcess(application.c_str(), &commandLine[0], nullptr, &process,
                                       &run.error);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(output);
    if (!run.started) return run;
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    EXPECT_TRUE(platformGetExitCode(process, &run.exitCode));
    platformCloseProcess(process);
    run.output = readAll(outputFile);
    return run;
}

ProcessHandle startChild(const std::wstring& application, std::wstring commandLine) {
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    bool started =
        platformStartProcess(application.c_str(), &commandLine[0], nullptr, &process, &error);
    EXPECT_TRUE(started) << "error " << error;
    return process;
}

TEST(WindowsProcesses, ExitCodesComeBackAsTheFull32Bits) {
    const std::wstring exe = fixturePath(L"exitcode.exe");
    const unsigned long codes[] = {0, 7, 255, 256, 3221225477ul};
    for (unsigned long code : codes) {
        ProcessHandle process = startChild(exe, L"exitcode " + std::to_wstring(code));
        ASSERT_NE(process, kNoProcess);
        EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
        int exitCode = -1;
        EXPECT_TRUE(platformGetExitCode(process, &exitCode));
        EXPECT_EQ((unsigned long)(unsigned)exitCode, code);
        platformCloseProcess(process);
    }
}

TEST(WindowsProcesses, WaitTimesOutOnARunningChildAndTerminateEndsItWithTheGivenCode) {
    ProcessHandle process = startChild(fixturePath(L"sleeper.exe"), L"sleeper 60000 --exit 9");
    ASSERT_NE(process, kNoProcess);
    EXPECT_EQ(platformWaitProcess(process, 0), kWaitTimedOut);
    EXPECT_EQ(platformWaitProcess(process, 20), kWaitTimedOut);
    platformTerminateProcess(process, 0);
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    int exitCode = -1;
    EXPECT_TRUE(platformGetExitCode(process, &exitCode));
    EXPECT_EQ(exitCode, 0);
    platformCloseProcess(process);
}

TEST(WindowsProcesses, AChildThatEndsByItselfGivesItsOwnCode) {
    ProcessHandle process = startChild(fixturePath(L"sleeper.exe"), L"sleeper 0 --exit 5");
    ASSERT_NE(process, kNoProcess);
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    int exitCode = -1;
    EXPECT_TRUE(platformGetExitCode(process, &exitCode));
    EXPECT_EQ(exitCode, 5);
    platformCloseProcess(process);
}

TEST(WindowsProcesses, StartFailureGivesTheSystemCode) {
    const std::wstring missing = fixturePath(L"no-such-child.exe");
    std::wstring commandLine = L"no-such-child";
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    EXPECT_FALSE(platformStartProcess(missing.c_str(), &commandLine[0], nullptr, &process, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(process, kNoProcess);
}

TEST_F(WindowsScratch, ChildGetsTheCommandLineAsWrittenAndSharesStandardOutput) {
    const std::wstring exe = fixturePath(L"argdump.exe");
    // Quoted the standard way; each argument as the system splits it back.
    const std::wstring commandLine = L"\"" + exe +
                                     L"\" \"a b\" \"\" x\\\\ \"q\\\"uote\" \"c:\\dir with space\\\\\" "
                                     L"\x00e9\x6f22 \xd83d\xde00";
    const std::vector<std::wstring> expected = {
        exe, L"a b", L"", L"x\\\\", L"q\"uote", L"c:\\dir with space\\", L"\x00e9\x6f22",
        L"\xd83d\xde00"};
    ChildRun run = runChildCapturing(scratch / L"out.txt", exe, commandLine);
    ASSERT_TRUE(run.started) << "error " << run.error;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(valuesOf(run.output, "line"), std::vector<std::wstring>{commandLine});
    EXPECT_EQ(valuesOf(run.output, "arg"), expected);
}

TEST_F(WindowsScratch, ChildInheritsTheEnvironmentAndTheCurrentDirectory) {
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_SET", L"v=1 \x00e9");
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_GONE", L"x");
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_GONE", nullptr);
    fs::create_directory(scratch / L"work dir");
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW((scratch / L"work dir").wstring().c_str()));
    std::wstring current(MAX_PATH, L'\0');
    current.resize(GetCurrentDirectoryW(MAX_PATH, &current[0]));
    ChildRun run = runChildCapturing(scratch / L"out.txt", fixturePath(L"envdump.exe"),
                                     L"envdump TALVIR_PLATFORM_TEST_SET TALVIR_PLATFORM_TEST_GONE");
    SetCurrentDirectoryW(saved);
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_SET", nullptr);

    ASSERT_TRUE(run.started) << "error " << run.error;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(valuesOf(run.output, "cwd"), std::vector<std::wstring>{current});
    EXPECT_EQ(valuesOf(run.output, "TALVIR_PLATFORM_TEST_SET"),
              std::vector<std::wstring>{L"v=1 \x00e9"});
    EXPECT_NE(run.output.find("TALVIR_PLATFORM_TEST_GONE unset\n"), std::string::npos)
        << run.output;
}

TEST(WindowsCommandLine, TheSystemSplitAndTheRunTimeAgreeOnTheProgramName) {
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    ASSERT_NE(arguments, nullptr);
    ASSERT_GE(count, 1);
    EXPECT_TRUE(endsWithNoCase(arguments[0], L"platform_windows_tests.exe") ||
                endsWithNoCase(arguments[0], L"platform_windows_tests"))
        << fs::path(arguments[0]).string();
    ASSERT_NE(platformProgramName(), nullptr);
    EXPECT_EQ(std::wstring(platformProgramName()), std::wstring(arguments[0]));
}

// ---- Abnormal end ------------------------------------------------------------------------

TEST(WindowsAbortDeathTest, EndsWithStatus3AndPrintsNothing) {
    EXPECT_EXIT(platformAbort(), testing::ExitedWithCode(3), "^$");
}

TEST(WindowsAbortDeathTest, KeepsWhatWasWrittenToStandardErrorBefore) {
    // A report written just before the abnormal end must reach a redirected stderr.
    EXPECT_EXIT(
        {
            fputs("Error, last words.\n", stderr);
            platformAbort();
        },
        testing::ExitedWithCode(3), "Error, last words\\.");
}

}  // namespace
