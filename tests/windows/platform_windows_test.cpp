// platform_windows_test.cpp - the Win32 platform layer against the real system: bounds, files, children.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_hooks.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// The buffer is static, which keeps 64 KB off the stack, and the text is copied out by the
// returned length, which leaves out the terminator. A later call may therefore overwrite the
// buffer.
std::wstring ownPath() {
    static wchar_t path[32768];
    DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::wstring(path, length);
}

// The test children are built next to this program.
std::wstring fixturePath(const wchar_t* name) {
    std::wstring own = ownPath();
    // The cut falls behind the last backslash, so the separator stays: C:\t\a.exe with sleeper.exe
    // gives C:\t\sleeper.exe. Without a backslash, npos + 1 wraps to 0 and the bare name comes
    // back.
    return own.substr(0, own.rfind(L'\\') + 1) + name;
}

// The size test must come first, since the subtraction after it would wrap for a text shorter than
// the ending. The tail is then compared up to its terminator, ignoring case.
bool endsWithNoCase(const std::wstring& text, const std::wstring& ending) {
    return text.size() >= ending.size() &&
           _wcsicmp(text.c_str() + text.size() - ending.size(), ending.c_str()) == 0;
}

bool isDriveAbsolute(const std::wstring& path) {
    return path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// Four hex digits make one UTF-16 unit, so 00610062 gives "ab", and a surrogate pair arrives as
// two units. A tail of fewer than four characters is dropped, which also makes a carriage return
// at the end of a line harmless.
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
        // A last line without a newline still counts: end becomes the size, and start then moves
        // past it and ends the loop.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // The space belongs to the comparison, so the label "arg" does not match a line that
        // starts with "args". A line with nothing after the space gives an empty value, which is
        // kept: that is how an empty argument shows up.
        if (line.compare(0, label.size() + 1, label + " ") == 0) {
            values.push_back(fromHex(line.substr(label.size() + 1)));
        }
        start = end + 1;
    }
    return values;
}

// Visitor for platformScanFile; context is the std::string that the test passed along. Appending
// by size and not by terminator keeps zero bytes, so the pieces add up to the exact file content.
void collect(void* context, const uint8_t* data, size_t size) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// A fresh directory under the temporary folder for each test, removed afterwards.
class WindowsScratch : public testing::Test {
protected:
    // Returns a string by value: a test that needs the pointer for longer than one call has to
    // keep the string in a variable first.
    std::wstring path(const wchar_t* name) const { return (scratch / name).wstring(); }

    void writeFile(const wchar_t* name, const std::string& content) const {
        talvir_test::writeFile(scratch / name, content);
    }

    // Must stay above scratch, whose initializer calls dir_.path(): members are initialised in the
    // order in which they are declared.
    talvir_test::ScratchDir dir_{"platform"};
    const fs::path& scratch = dir_.path();
};

// ---- Module file name, folders, paths ------------------------------------------------

TEST(WindowsModuleFileName, FitsWithItsTerminatorOrGivesZeroAndNoCutPath) {
    const std::wstring own = ownPath();
    ASSERT_TRUE(endsWithNoCase(own, L"platform_windows_tests.exe"));
    const size_t length = own.size();
    // The capacity counts the terminator, the result does not. For a path of 40 units, capacities
    // 49 and 41 give 40, while 40, 39, 5 and 1 give 0.
    struct Case {
        size_t capacity;
        size_t expected;
    } cases[] = {{length + 9, length}, {length + 1, length}, {length, 0}, {length - 1, 0}, {5, 0},
                 {1, 0}};
    for (const Case& c : cases) {
        // The # filling makes the check of buffer[0] meaningful: a zero there can only have been
        // written by the call. The buffer is one unit larger than the capacity that the call is
        // told.
        std::vector<wchar_t> buffer(c.capacity + 1, L'#');
        size_t result = platformGetModuleFileName(buffer.data(), c.capacity);
        EXPECT_EQ(result, c.expected) << "capacity " << c.capacity;
        if (c.expected != 0) {
            EXPECT_EQ(std::wstring(buffer.data()), own) << "capacity " << c.capacity;
        } else {
            EXPECT_EQ(buffer[0], L'\0') << "a cut path was left, capacity " << c.capacity;
        }
    }
    // With capacity 0 there is no room even for a terminator, so the call has to return 0 without
    // writing through the null pointer.
    EXPECT_EQ(platformGetModuleFileName(nullptr, 0), 0u);
}

TEST(WindowsFolders, ProfileAndLocalAppDataAreAbsoluteAndNeedRoomForTheTerminator) {
    // Both functions have the same signature and the same contract, so one loop over function
    // pointers puts them through the same checks.
    bool (*const folders[])(PathChar*, size_t) = {platformGetProfileFolder,
                                                  platformGetLocalAppDataFolder};
    for (auto folder : folders) {
        WidePath path;
        ASSERT_TRUE(folder(path, kWidePathCapacity));
        const std::wstring found = path;
        EXPECT_TRUE(isDriveAbsolute(found)) << found;
        WidePath exact;
        // The exact limit from both sides: the length plus one for the terminator is enough, and
        // one unit less must be refused, not answered with a cut path.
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
    // The smallest capacity that works is the length plus one. The result stays the length without
    // the terminator, the same as with a large buffer.
    EXPECT_EQ(platformGetTempPath(exact, length + 1), length);
    EXPECT_EQ(std::wstring(exact), found);
    WidePath tight;
    // A mark to be overwritten: the call that lacks room for the terminator must return 0 and also
    // leave an empty string, so that a caller who ignores the result finds no partial path.
    tight[0] = L'#';
    EXPECT_EQ(platformGetTempPath(tight, length), 0u);
    EXPECT_EQ(tight[0], L'\0');
}

TEST_F(WindowsScratch, FullPathResolvesAgainstTheCurrentDirectoryAndReportsTheNeededSize) {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    // The current directory belongs to the whole process, so from here to the restoring call below
    // no check may leave the test.
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.wstring().c_str()));
    WidePath full;
    // The step b\.. cancels out and the single dot drops away, so a\c remains below the current
    // directory. The path need not exist for this.
    size_t length = platformGetFullPath(L"a\\b\\..\\.\\c", full, kWidePathCapacity);
    std::wstring current(MAX_PATH, L'\0');
    // The expected text is built from what the system reports, not from scratch, so that another
    // spelling of the same folder cannot matter. The returned length has no terminator and trims
    // the string to size.
    current.resize(GetCurrentDirectoryW(MAX_PATH, &current[0]));
    // Restored before the first expectation, and before the fixture removes the folder: Windows
    // does not delete a directory that is the current one of a process.
    SetCurrentDirectoryW(saved);

    const std::wstring expected = current + L"\\a\\c";
    EXPECT_EQ(std::wstring(full), expected);
    EXPECT_EQ(length, expected.size());
    // Too small: the size it needs, which is more than the capacity can hold.
    WidePath small;
    EXPECT_GT(platformGetFullPath(full, small, length), length - 1);
    // One unit above the capacity that failed, there is room for the terminator, and the result
    // changes its meaning from the size needed to the length written.
    EXPECT_EQ(platformGetFullPath(full, small, length + 1), length);
    // An empty path is an error and gives 0; it does not stand for the current directory.
    EXPECT_EQ(platformGetFullPath(L"", small, kWidePathCapacity), 0u);
}

// ---- Environment, time, errors ---------------------------------------------------------

TEST(WindowsEnvironment, ReadsWithinCapacityAndTreatsEmptyAsUnset) {
    const PathChar* name = L"TALVIR_PLATFORM_TEST_VALUE";
    PathChar buffer[8];
    platformSetEnvironment(name, L"abc");
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 3u);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    // A result below the capacity means that the value fits. With "abc", capacity 4 gives 3, which
    // is below 4; capacity 3 gives at least 3, which tells the caller that the buffer was too
    // small.
    EXPECT_EQ(platformGetEnvironment(name, buffer, 4), 3u);
    EXPECT_GE(platformGetEnvironment(name, buffer, 3), 3u) << "a value that does not fit";

    // An empty value and a removed one both read as 0, so callers of platformGetEnvironment cannot
    // tell them apart, and need not.
    platformSetEnvironment(name, L"");
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 0u);
    platformSetEnvironment(name, nullptr);
    EXPECT_EQ(platformGetEnvironment(name, buffer, 8), 0u);
    // Asks the system directly, since the platform call gives 0 for an empty variable as well. A
    // null value must really remove the name.
    EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 0u);
    // The last error has to be read right after the call, before another system call can change
    // it. This code is what tells a missing variable from an empty one.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);

    // A value longer than a path buffer comes whole into a buffer that holds it.
    std::wstring longValue(5000, L'v');
    platformSetEnvironment(name, longValue.c_str());
    std::vector<PathChar> large(32768);
    EXPECT_EQ(platformGetEnvironment(name, large.data(), large.size()), 5000u);
    EXPECT_EQ(std::wstring(large.data()), longValue);
    // The environment is shared by the whole test process and inherited by the children that later
    // tests start, so the value is taken out again.
    platformSetEnvironment(name, nullptr);
}

// The lower bound worked out: 153036 days from 1601-01-01 to 2020-01-01, times 864000000000
// intervals a day, is 132223104000000000. A count that started in 1970 would fall far short of it.
TEST(WindowsTime, SystemTimeCountsHundredNanosecondsSince1601) {
    // 2020-01-01 and 2200-01-01 in 100-ns intervals since 1601-01-01.
    EXPECT_GT(platformSystemTime(), 132223104000000000LL);
    EXPECT_LT(platformSystemTime(), 189031968000000000LL);
    // Read in a statement of its own, so that it surely comes before the second reading. Equal
    // values are allowed, as two readings may fall on the same tick.
    int64_t first = platformPerformanceCounter();
    EXPECT_GE(platformPerformanceCounter(), first);
}

TEST(WindowsSystemErrorText, KnownCodeHasTextAndUnknownCodeHasNone) {
    // The wording depends on the language of the system, so only the presence of a real text is
    // checked, not its content.
    const wchar_t* text = platformSystemErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(wcslen(text), 4u);
    // A code without a message gives null and no substitute text, so callers have to be ready to
    // print the bare number.
    EXPECT_EQ(platformSystemErrorText(0x2FFFFFFF), nullptr);
}

// ---- Files and directories -------------------------------------------------------------

TEST_F(WindowsScratch, WrittenFileScansBackWhole) {
    const std::wstring file = path(L"written.bin");
    // 3145735 bytes are no multiple of the 16-byte scratch buffer used below, so full buffers
    // alone cannot cover the file: 7 bytes are left over.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    // The shifted term makes neighbouring blocks of 2048 bytes differ: byte 0 is 0 and byte 2048
    // is 1. With the product alone the pattern would repeat after 256 bytes, and a piece lost or
    // doubled at such a distance would be harder to notice.
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 131 + (i >> 11));
    FileHandle handle = platformOpenForWriting(file.c_str(), true);
    ASSERT_NE(handle, kInvalidFile);
    SystemErrorCode error = 0;
    // Two writes of unequal size: the second has to continue where the first ended, at byte 100,
    // or the comparison below fails.
    EXPECT_TRUE(platformWriteFile(handle, content.data(), 100, &error));
    EXPECT_TRUE(platformWriteFile(handle, content.data() + 100, content.size() - 100, &error));
    EXPECT_TRUE(platformCloseWrittenFile(handle, &error));

    std::string scanned;
    uint8_t scratchBuffer[16];
    EXPECT_TRUE(
        platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer, collect, &scanned));
    EXPECT_EQ(scanned.size(), content.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MB on a
    // mismatch.
    EXPECT_TRUE(scanned == content);
}

// Sizes of the pieces handed out, without touching the (sparse) content.
void recordPieceSize(void* context, const uint8_t*, size_t size) {
    static_cast<std::vector<size_t>*>(context)->push_back(size);
}

TEST_F(WindowsScratch, ScanCoversFilesOfFourGigabytesAndMoreInPiecesOfTheScratchBuffer) {
    const uint64_t gigabyte = (uint64_t)1 << 30;
    const uint64_t size = 4 * gigabyte + 3;  // a 32-bit size would see 3 bytes
    const std::wstring file = path(L"sparse.bin");
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG)size;
    DWORD ignored = 0;
    // The result is ignored on purpose: where the file system has no sparse files, the file merely
    // takes up its full size on the disk and the test still holds. The count variable is needed
    // because the call does not accept a null pointer there without an OVERLAPPED.
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    // The end of the file is set where the file pointer stands, so the pointer has to be moved
    // first. Nothing is written; the range in between reads as zeros.
    ASSERT_TRUE(SetFilePointerEx(handle, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(handle));
    // This handle was opened without any sharing, so the scan below could not open the file while
    // it is still open.
    CloseHandle(handle);

    uint64_t reported = 0;
    EXPECT_TRUE(platformGetFileSize(file.c_str(), &reported));
    EXPECT_EQ(reported, size);
    // Read into the caller's buffer, piece by piece, to the last byte.
    std::vector<size_t> pieces;
    const size_t scratchSize = 8u << 20;
    std::vector<uint8_t> scratchBuffer(scratchSize);
    EXPECT_TRUE(platformScanFile(file.c_str(), scratchBuffer.data(), scratchSize, recordPieceSize,
                                 &pieces));
    uint64_t total = 0;
    for (size_t piece : pieces) {
        EXPECT_LE(piece, scratchSize);
        total += piece;
    }
    EXPECT_EQ(total, size);
    // back() on an empty vector is undefined, so the test has to stop here when no piece came.
    ASSERT_FALSE(pieces.empty());
    // 4 GB divide evenly into 512 buffers of 8 MB, so the 3 odd bytes must arrive as a last piece
    // of their own. A size cut to 32 bits would also end in a piece of 3, which is why the total
    // is checked as well.
    EXPECT_EQ(pieces.back(), 3u);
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
        // Preset to a value that no case expects, so that the 0 of the empty file has to be
        // written by the call.
        uint64_t size = 77;
        EXPECT_EQ(platformGetFileSize(path(c.name).c_str(), &size), c.found)
            << fs::path(c.name).string();
        // The size is only looked at when the file was found; after a refusal its content is not
        // part of the contract checked here.
        if (c.found) EXPECT_EQ(size, c.size) << fs::path(c.name).string();
    }
    // Held until the loop is over, so that five.txt is measured while nobody else may open it for
    // reading or writing.
    CloseHandle(holder);
}

TEST_F(WindowsScratch, OpeningForWritingTruncatesAnExistingFile) {
    writeFile(L"long.txt", "a longer earlier content");
    const std::wstring file = path(L"long.txt");
    FileHandle handle = platformOpenForWriting(file.c_str(), false);
    ASSERT_NE(handle, kInvalidFile);
    SystemErrorCode error = 0;
    // Three bytes over an earlier 24. Without the truncation the rest would stay behind and the
    // file would read "newonger earlier content".
    EXPECT_TRUE(platformWriteFile(handle, "new", 3, &error));
    EXPECT_TRUE(platformCloseWrittenFile(handle, &error));
    EXPECT_EQ(talvir_test::readFile(scratch / L"long.txt"), "new");
}

TEST_F(WindowsScratch, OpeningForWritingFailsWhereNoFileCanBe) {
    fs::create_directory(scratch / L"directory");
    // Two different obstacles with one answer: a parent folder that does not exist, and a name
    // already taken by a directory. The open does not create missing parents.
    const std::wstring places[] = {path(L"missing\\file.txt"), path(L"directory")};
    for (const std::wstring& place : places) {
        EXPECT_EQ(platformOpenForWriting(place.c_str(), false), kInvalidFile)
            << fs::path(place).string();
    }
}

TEST(WindowsFiles, WriteAndCloseReportTheSystemCodeOfABadHandle) {
    // A value that is not expected to be an open handle of this process, so that the system itself
    // has to refuse it in both calls.
    const FileHandle bogus = (FileHandle)0x3FFFFFFC;
    SystemErrorCode error = 0;
    EXPECT_FALSE(platformWriteFile(bogus, "x", 1, &error));
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    // Cleared between the two calls, or the code left by the write could pass for the one that the
    // close must report.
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
    // Nothing to read, no such file, a directory and a file that is being written share one
    // answer, so false does not tell a caller which it was. The visitor must not have run in any
    // of them, or a caller could take part of a file for the whole.
    for (const std::wstring& file : cases) {
        std::string scanned;
        uint8_t scratchBuffer[16];
        EXPECT_FALSE(platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer, collect,
                                      &scanned))
            << fs::path(file).string();
        EXPECT_TRUE(scanned.empty());
    }
    // Closed only after the loop, so that busy.txt is really in use while it is scanned, and
    // before the fixture removes the folder.
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformCloseWrittenFile(writer, &error));
}

TEST_F(WindowsScratch, CreateDirectoryTellsCreatedExistingAndFailed) {
    writeFile(L"file", "x");
    // The rows run in order and build on each other: the first makes the folder that the second
    // then finds. Only one level is made at a time, which is why missing\child fails.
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
    EXPECT_EQ(talvir_test::readFile(scratch / L"old"), "new content");
    EXPECT_FALSE(fs::exists(scratch / L"new"));

    writeFile(L"second", "second");
    // With no file at the target, the same call acts as a plain move, so callers need not check
    // first whether the target exists.
    EXPECT_TRUE(platformReplaceFile(path(L"second").c_str(), path(L"absent").c_str(), &error));
    EXPECT_EQ(talvir_test::readFile(scratch / L"absent"), "second");

    // A target that another process holds without delete sharing stays as it is.
    writeFile(L"third", "third");
    HANDLE holder = CreateFileW(path(L"absent").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // Cleared, so that the nonzero check below proves that this very call reported a code. Which
    // code it is stays open here.
    error = 0;
    EXPECT_FALSE(platformReplaceFile(path(L"third").c_str(), path(L"absent").c_str(), &error));
    EXPECT_NE(error, 0);
    CloseHandle(holder);
    EXPECT_EQ(talvir_test::readFile(scratch / L"absent"), "second");
    // The holder is closed by now, so the missing source is the only reason left for the failure,
    // and the code has to name it. The target keeps its content.
    EXPECT_FALSE(platformReplaceFile(path(L"gone").c_str(), path(L"absent").c_str(), &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(WindowsScratch, ReplacingAProgramThatRunsLeavesItRunningFromItsOldFile) {
    // The child program is copied into the scratch folder, so that the replacing below does not
    // touch the built one that other tests start.
    const std::string program = talvir_test::readFile(fixturePath(L"sleeper.exe"));
    const std::wstring running = path(L"running.exe");
    writeFile(L"running.exe", program);
    // Each round starts a program from the file and then replaces the file with
    // another copy, marked by bytes after the image; the second round finds the
    // first round's aside file still in use as well.
    std::vector<ProcessHandle> processes;
    for (int round = 0; round < 2; ++round) {
        // A fresh, writable string in each round: the start function takes a pointer to changeable
        // text, so a literal cannot be passed directly.
        std::wstring commandLine = L"running 60000";
        ProcessHandle process = kNoProcess;
        SystemErrorCode error = 0;
        ASSERT_TRUE(
            platformStartProcess(running.c_str(), &commandLine[0], &process, &error));
        processes.push_back(process);
        // The system maps the program only once the process gets going: wait
        // until its file is in use (can no longer be opened for writing).
        for (int tries = 0; tries < 200; ++tries) {
            // The probe shares reading, writing and deleting, so a refusal comes from the file
            // being in use as a program and not from the probe's own demands.
            HANDLE probe = CreateFileW(running.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (probe == INVALID_HANDLE_VALUE) break;
            // Closed before the next step, as an open write handle of the test itself would stand
            // in the way of the replacement.
            CloseHandle(probe);
            Sleep(25);
        }
        // Bytes after the end of a program image do not keep it from running, so the copy marked
        // "round 0" can itself be started in the second round.
        const std::string replacement = program + "round " + std::to_string(round);
        writeFile(L"new.exe", replacement);
        EXPECT_TRUE(platformReplaceFile(path(L"new.exe").c_str(), running.c_str(), &error))
            << "round " << round << ", error " << error;
        EXPECT_TRUE(talvir_test::readFile(scratch / L"running.exe") == replacement) << "round " << round;
    }
    // Aside under the launcher's reserved names, the second beside the first still in use.
    EXPECT_TRUE(fs::exists(scratch / L".talvir-old-1"));
    EXPECT_TRUE(fs::exists(scratch / L".talvir-old-2"));
    for (ProcessHandle process : processes) {
        // A wait of 0 only asks: a timeout means that the program still runs although its file was
        // replaced under it.
        EXPECT_EQ(platformWaitProcess(process, 0), kWaitTimedOut) << "still running";
        // Terminate, wait, close, in this order. Termination only begins with the first call, and
        // the files in the scratch folder can be removed only once the processes have ended; the
        // handle is needed for the wait and is closed last.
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
    // A file that cannot be opened also counts as not free, so an answer of false alone does not
    // prove that somebody holds the lock.
    if (other == INVALID_HANDLE_VALUE) return false;
    // Zeroed, the structure places the lock at offset 0; together with the length of 1 passed
    // below, the probe covers just the first byte of the file.
    OVERLAPPED whole = {};
    bool taken =
        LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
    // A lock that the probe did get is given back at once, or the probe itself would change the
    // state it reports.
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
    // Released through the platform call, after which the probe must succeed: the file may stay
    // behind, but the lock on it may not.
    platformReleaseLock(lock);
    EXPECT_TRUE(lockIsFree(file));
    // An existing lock file is taken as it is; a held one is busy for a try.
    lock = platformOpenLock(file.c_str(), kLockExclusive, true);
    ASSERT_NE(lock, kInvalidFile);
    EXPECT_FALSE(lockIsFree(file));
    // kLockBusy is kept apart from kInvalidFile: the first says that somebody holds the lock, the
    // second, as for the missing folder below, that the lock file cannot be opened at all. Even a
    // shared request is busy while the lock is held exclusively.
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
    // The handle has to be inheritable, or the child would get a number for its standard output
    // that means nothing in its own process.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE output = CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ChildRun run = {false, 0, -1, ""};
    if (output == INVALID_HANDLE_VALUE) return run;
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    // The standard handle is a setting of the whole process. It is switched only for the time of
    // the start, when the child receives it, and put back whether or not the start succeeds.
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    ProcessHandle process = kNoProcess;
    // The command line was taken by value because the start function needs a writable buffer; the
    // caller's string stays as it was.
    run.started = platformStartProcess(application.c_str(), &commandLine[0], &process, &run.error);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    // The child has a handle of its own by now, so closing this one does not cut off its output.
    CloseHandle(output);
    if (!run.started) return run;
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    EXPECT_TRUE(platformGetExitCode(process, &run.exitCode));
    platformCloseProcess(process);
    // Read only after the wait has confirmed the end of the child, so that the text is complete.
    run.output = talvir_test::readFile(outputFile);
    return run;
}

// The caller owns the handle and has to close it. A failed start is recorded as a test failure
// here but does not end the test, so callers compare the result with kNoProcess before they use
// it.
ProcessHandle startChild(const std::wstring& application, std::wstring commandLine) {
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    bool started =
        platformStartProcess(application.c_str(), &commandLine[0], &process, &error);
    EXPECT_TRUE(started) << "error " << error;
    return process;
}

// Starts a child that ends by itself, waits for it and gives its exit code.
int exitCodeOfChild(const std::wstring& application, const std::wstring& commandLine) {
    ProcessHandle process = startChild(application, commandLine);
    // Stops before the wait, since there is no process to wait for. The -1 returned is not among
    // the codes that the tests expect.
    if (process == kNoProcess) {
        ADD_FAILURE() << "the child did not start";
        return -1;
    }
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    int exitCode = -1;
    EXPECT_TRUE(platformGetExitCode(process, &exitCode));
    platformCloseProcess(process);
    return exitCode;
}

TEST(WindowsProcesses, ExitCodesComeBackAsTheFull32Bits) {
    const std::wstring exe = fixturePath(L"exitcode.exe");
    // 256 would come back as 0 if only 8 bits survived. 3221225477 is 0xC0000005 and does not fit
    // a signed int: it arrives as -1073741819, and the cast through unsigned below turns it back
    // into the same 32 bits.
    const unsigned long codes[] = {0, 7, 255, 256, 3221225477ul};
    for (unsigned long code : codes) {
        int exitCode = exitCodeOfChild(exe, L"exitcode " + std::to_wstring(code));
        EXPECT_EQ((unsigned long)(unsigned)exitCode, code);
    }
}

TEST(WindowsProcesses, WaitTimesOutOnARunningChildAndTerminateEndsItWithTheGivenCode) {
    // Left alone, the child would end with 9. The 0 checked below can therefore only come from the
    // terminate call.
    ProcessHandle process = startChild(fixturePath(L"sleeper.exe"), L"sleeper 60000 --exit 9");
    ASSERT_NE(process, kNoProcess);
    EXPECT_EQ(platformWaitProcess(process, 0), kWaitTimedOut);
    EXPECT_EQ(platformWaitProcess(process, 20), kWaitTimedOut);
    platformTerminateProcess(process, 0);
    // Termination is not finished when the call returns, so the exit code may be read only after
    // this wait.
    EXPECT_EQ(platformWaitProcess(process, kWaitForever), kWaitEnded);
    int exitCode = -1;
    EXPECT_TRUE(platformGetExitCode(process, &exitCode));
    EXPECT_EQ(exitCode, 0);
    platformCloseProcess(process);
}

TEST(WindowsProcesses, AChildThatEndsByItselfGivesItsOwnCode) {
    // The counterpart without a terminate call: the 5 can only come from the child itself.
    EXPECT_EQ(exitCodeOfChild(fixturePath(L"sleeper.exe"), L"sleeper 0 --exit 5"), 5);
}

TEST(WindowsProcesses, StartFailureGivesTheSystemCode) {
    const std::wstring missing = fixturePath(L"no-such-child.exe");
    // A named variable because the start function takes writable text, even in a case where
    // nothing gets started.
    std::wstring commandLine = L"no-such-child";
    ProcessHandle process = kNoProcess;
    SystemErrorCode error = 0;
    EXPECT_FALSE(platformStartProcess(missing.c_str(), &commandLine[0], &process, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // A failed start leaves the handle at kNoProcess, so a caller has nothing to wait for or
    // close.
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
    // The child answers in hex digits, so the units beyond ASCII, among them a surrogate pair, do
    // not depend on a code page. The whole line is compared before its split, so a change in
    // quoting shows up even where the arguments would come out the same.
    EXPECT_EQ(valuesOf(run.output, "line"), std::vector<std::wstring>{commandLine});
    EXPECT_EQ(valuesOf(run.output, "arg"), expected);
}

TEST_F(WindowsScratch, ChildInheritsTheEnvironmentAndTheCurrentDirectory) {
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_SET", L"v=1 \x00e9");
    // Set first and removed in the next line, so that the child shows whether a removal reaches
    // the environment it inherits, not merely that the name was never there.
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_GONE", L"x");
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_GONE", nullptr);
    fs::create_directory(scratch / L"work dir");
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    // The child takes over the current directory of this process at its start, so the change has
    // to be in force during the run and is undone right after it.
    ASSERT_TRUE(SetCurrentDirectoryW((scratch / L"work dir").wstring().c_str()));
    std::wstring current(MAX_PATH, L'\0');
    // The child's answer is compared with the system's own spelling of the folder, trimmed to the
    // returned length, and not with the text built from scratch.
    current.resize(GetCurrentDirectoryW(MAX_PATH, &current[0]));
    ChildRun run = runChildCapturing(scratch / L"out.txt", fixturePath(L"envdump.exe"),
                                     L"envdump TALVIR_PLATFORM_TEST_SET TALVIR_PLATFORM_TEST_GONE");
    SetCurrentDirectoryW(saved);
    // Undone before the first ASSERT below, which could leave the test early and hand the variable
    // to later tests and their children.
    platformSetEnvironment(L"TALVIR_PLATFORM_TEST_SET", nullptr);

    ASSERT_TRUE(run.started) << "error " << run.error;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(valuesOf(run.output, "cwd"), std::vector<std::wstring>{current});
    EXPECT_EQ(valuesOf(run.output, "TALVIR_PLATFORM_TEST_SET"),
              std::vector<std::wstring>{L"v=1 \x00e9"});
    // The child has to report the name as unset; an empty value would be a different answer.
    EXPECT_NE(run.output.find("TALVIR_PLATFORM_TEST_GONE unset\n"), std::string::npos)
        << run.output;
}

TEST(WindowsCommandLine, TheSystemSplitAndTheRunTimeAgreeOnTheProgramName) {
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    ASSERT_NE(arguments, nullptr);
    ASSERT_GE(count, 1);
    // The first argument is whatever the starter typed, so the program name may come with or
    // without its extension.
    EXPECT_TRUE(endsWithNoCase(arguments[0], L"platform_windows_tests.exe") ||
                endsWithNoCase(arguments[0], L"platform_windows_tests"))
        << fs::path(arguments[0]).string();
    ASSERT_NE(platformProgramName(), nullptr);
    EXPECT_EQ(std::wstring(platformProgramName()), std::wstring(arguments[0]));
}

// ---- Abnormal end ------------------------------------------------------------------------

TEST(WindowsAbortDeathTest, EndsWithStatus3AndPrintsNothing) {
    // The statement runs in a child process, so the test program survives it. The pattern is
    // matched against that child's standard error, and ^$ demands that it stays empty.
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


// ---- Long paths, files in use, renamed-aside copies --------------------------------------

std::vector<std::wstring> recordedPaths;
// The hook is a plain function pointer without a context argument, which is why the list is a
// global. The text is copied into a string, as the pointer is only known to be good during the
// call.
void recordPath(const wchar_t* path) { recordedPaths.push_back(path); }

// Rests on ProcessHandle carrying the system handle's value under another type. It lets a test ask
// the system about a child that was started through the platform layer.
HANDLE processHandleOfTest(ProcessHandle process) { return reinterpret_cast<HANDLE>(process); }

TEST(WindowsLongPath, AbsolutePathsTakeTheFormWithoutTheLengthLimit) {
    struct Case {
        const wchar_t* path;
        const wchar_t* form;
    } cases[] = {
        {L"C:\\x\\y.txt", L"\\\\?\\C:\\x\\y.txt"},
        {L"r:\\", L"\\\\?\\r:\\"},
        {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"relative\\x", L"relative\\x"},
        {L"C:drive-relative", L"C:drive-relative"},
    };
    for (const Case& c : cases) {
        wchar_t buffer[64];
        size_t length = windowsLongPath(c.path, buffer, 64);
        EXPECT_EQ(std::wstring(buffer), c.form) << fs::path(c.path).string();
        EXPECT_EQ(length, wcslen(c.form));
    }
    // C:\abcd has 7 units and would fit 8 with its terminator, but the prefix brings it to 11. The
    // call must answer 0 and not hand back the short form or a cut one.
    wchar_t small[8];
    EXPECT_EQ(windowsLongPath(L"C:\\abcd", small, 8), 0u) << "does not fit with its prefix";
}

TEST_F(WindowsScratch, EveryFileSystemCallOfA700UnitPathGetsTheLongForm) {
    // Folders of 99 units below the scratch folder, to 700 units and more.
    std::vector<std::wstring> folders;
    std::wstring folder = scratch.wstring();
    // Each round adds 100 units, a backslash and 99 letters. From a scratch path of 60 units,
    // seven rounds lead to 760.
    while (folder.size() < 700) {
        folder += L"\\" + std::wstring(99, L'd');
        folders.push_back(folder);
    }
    const std::wstring file = folder + L"\\file.txt";
    const std::wstring temporary = folder + L"\\.talvir-partial";
    recordedPaths.clear();
    windowsFileSystemPathHook = recordPath;
    // From the top down, since the platform call makes one level at a time. Each result must be
    // "created", which also shows that no level existed before.
    for (const std::wstring& made : folders) {
        EXPECT_EQ(platformCreateDirectory(made.c_str()), kDirectoryCreated);
    }
    FileHandle handle = platformOpenForWriting(temporary.c_str(), false);
    ASSERT_NE(handle, kInvalidFile);
    SystemErrorCode error = 0;
    EXPECT_TRUE(platformWriteFile(handle, "long", 4, &error));
    EXPECT_TRUE(platformCloseWrittenFile(handle, &error));
    EXPECT_TRUE(platformReplaceFile(temporary.c_str(), file.c_str(), &error));
    uint64_t size = 0;
    EXPECT_TRUE(platformGetFileSize(file.c_str(), &size));
    EXPECT_EQ(size, 4u);
    std::string scanned;
    uint8_t scratchBuffer[64];
    EXPECT_TRUE(platformScanFile(file.c_str(), scratchBuffer, sizeof scratchBuffer, collect, &scanned));
    EXPECT_EQ(scanned, "long");
    FileHandle lock = platformOpenLock((folder + L"\\lock").c_str(), kLockExclusive, true);
    EXPECT_NE(lock, kInvalidFile);
    platformReleaseLock(lock);
    // The last argument asks for the missing folder to be made, so this call both checks the way
    // down and creates the tree that platformRemoveTree takes away below.
    EXPECT_EQ(platformCheckPrivateDirectory((folder + L"\\more").c_str(), true), kTargetPrivate);
    EXPECT_TRUE(platformEnsureStateFolder((folder + L"\\.talvir-state").c_str()));
    EXPECT_TRUE(platformRemoveFile(file.c_str()));
    // A lambda without captures turns into the plain function pointer that the call expects. Only
    // the paths handed to the hook matter here, not the names listed.
    EXPECT_TRUE(platformListFolders(folder.c_str(), [](void*, const PathChar*) {}, nullptr));
    EXPECT_TRUE(platformRemoveTree((folder + L"\\more").c_str(), nullptr));
    platformRemoveAsideFiles(folder.c_str());
    // From here on the list is complete: the checks below read it, and the final removal of the
    // tree is not recorded.
    windowsFileSystemPathHook = nullptr;

    ASSERT_GE(recordedPaths.size(), 10u);
    for (const std::wstring& path : recordedPaths) {
        EXPECT_EQ(path.compare(0, 4, L"\\\\?\\"), 0) << fs::path(path).string();
    }
    // The prefix alone could belong to some other path, so one file has to be found in the list
    // with its full long form.
    EXPECT_NE(std::find(recordedPaths.begin(), recordedPaths.end(), L"\\\\?\\" + file),
              recordedPaths.end());
    // Asked in the long form, as a plain path of this length could seem absent for its length
    // alone.
    EXPECT_FALSE(fs::exists(fs::path(L"\\\\?\\" + folder + L"\\more")));
    // The run time's own removal cannot reach this deep: the tree goes through the platform layer.
    EXPECT_TRUE(platformRemoveTree(scratch.wstring().c_str(), nullptr));
}

// Holds a file without delete sharing on a thread of its own for a while.
struct HeldFile {
    HANDLE file;
    DWORD milliseconds;
};

// Takes over the file handle and closes it, so the test must not close it as well. The context is
// a structure on the stack of the test, which therefore has to outlast this thread.
DWORD WINAPI releaseLater(void* context) {
    HeldFile* held = static_cast<HeldFile*>(context);
    Sleep(held->milliseconds);
    CloseHandle(held->file);
    return 0;
}

TEST_F(WindowsScratch, AFileHeldForAMomentIsReplacedOnceItIsLetGo) {
    writeFile(L"target", "old");
    writeFile(L"new", "new");
    // Shares reading only, so the target can be neither written nor moved aside until the thread
    // closes the handle after 300 ms.
    HeldFile held = {CreateFileW(path(L"target").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                     300};
    ASSERT_NE(held.file, INVALID_HANDLE_VALUE);
    HANDLE thread = CreateThread(nullptr, 0, releaseLater, &held, 0, nullptr);
    SystemErrorCode error = 0;
    // Called while the file is still held, so it succeeds only by trying again; a single attempt
    // would fail.
    EXPECT_TRUE(platformReplaceFile(path(L"new").c_str(), path(L"target").c_str(), &error))
        << "error " << error;
    // held lives on this stack frame and the thread reads it, so the test may not return before
    // the thread has ended.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(talvir_test::readFile(scratch / L"target"), "new");
}

TEST_F(WindowsScratch, AFileHeldForGoodFailsWithItsCodeAfterTheRetriesAndTheSourceGoes) {
    writeFile(L"target", "old");
    writeFile(L"new", "new");
    HANDLE holder = CreateFileW(path(L"target").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    DWORD start = GetTickCount();
    SystemErrorCode error = 0;
    EXPECT_FALSE(platformReplaceFile(path(L"new").c_str(), path(L"target").c_str(), &error));
    // Tick counts are unsigned, so the difference stays right even when the counter wraps between
    // the two readings.
    DWORD waited = GetTickCount() - start;
    CloseHandle(holder);
    // Either code may be the one reported for a file in use, so the test accepts both and no
    // others.
    EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
    // The retries must last at least a second. That leaves ample room for the hold of 300 ms in
    // the test before this one.
    EXPECT_GE(waited, 1000u) << "tried again for a while";
    // On this failure the source is deleted, not given back, so a caller cannot simply repeat the
    // call with the same file.
    EXPECT_FALSE(fs::exists(scratch / L"new")) << "no temporary outlives the failure";
    EXPECT_EQ(talvir_test::readFile(scratch / L"target"), "old");
}

TEST_F(WindowsScratch, RemovingAsideCopiesKeepsThoseInUseAndEverythingElse) {
    fs::create_directories(scratch / L"sub" / L"deeper");
    writeFile(L".talvir-old-1", "free");
    writeFile(L"sub\\deeper\\.talvir-old-3", "free");
    writeFile(L"sub\\.talvir-old-2", "held");
    // The near misses: this name lacks the leading dot, and the next one lacks the hyphen after
    // "old". A pattern that is only a little too wide would delete files that belong to the
    // application.
    writeFile(L"sub\\talvir-old-4", "a payload file");
    writeFile(L"sub\\.talvir-older", "a payload file too");
    HANDLE holder = CreateFileW(path(L"sub\\.talvir-old-2").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // One call covers the tree below the folder, down to sub\deeper. The copy that is held cannot
    // be deleted, and it must not keep the call from removing the others.
    platformRemoveAsideFiles(scratch.wstring().c_str());
    CloseHandle(holder);
    EXPECT_FALSE(fs::exists(scratch / L".talvir-old-1"));
    EXPECT_FALSE(fs::exists(scratch / L"sub" / L"deeper" / L".talvir-old-3"));
    EXPECT_TRUE(fs::exists(scratch / L"sub" / L".talvir-old-2"));
    EXPECT_TRUE(fs::exists(scratch / L"sub" / L"talvir-old-4"));
    EXPECT_TRUE(fs::exists(scratch / L"sub" / L".talvir-older"));
}

// ---- Who may touch the target ------------------------------------------------------------

struct SecurityCase {
    const char* label;
    const wchar_t* sddl;  // UU stands for the test's own user
    bool asTarget;
    bool asFolderAbove;
};

std::wstring withUser(std::wstring sddl, const std::wstring& user) {
    // Ends because the text put in, a SID of the form S-1-5-..., does not contain UU itself;
    // otherwise the search would find its own replacement again and again.
    for (size_t at; (at = sddl.find(L"UU")) != std::wstring::npos;) sddl.replace(at, 2, user);
    return sddl;
}

TEST(WindowsPrivateFolders, OwnerAndDaclDecideByWhatOthersMayDo) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
    CloseHandle(token);
    // The SID lies inside buffer, not in memory of its own, so buffer must stay alive as long as
    // user is used. The token can be closed before that.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    LPWSTR userText = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(user, &userText));
    // Others who may only add entries spoil a target but not a folder above it: "everyone may
    // write" gives false, then true. Rights to delete what the folder holds or to change its DACL
    // spoil both, and so does a foreign owner. No DACL at all means access for everyone, so it
    // fails both ways too.
    const SecurityCase cases[] = {
        {"the user's own", L"O:UUD:P(A;OICI;FA;;;UU)(A;OICI;FA;;;SY)", true, true},
        {"administrators own it", L"O:BAD:(A;OICI;FA;;;UU)(A;OICI;FA;;;BA)", true, true},
        {"everyone may read", L"O:UUD:(A;OICI;FA;;;UU)(A;OICI;0x1200a9;;;WD)", true, true},
        {"another user owns it", L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;UU)", false, false},
        {"the users group owns it", L"O:BUD:(A;OICI;FA;;;UU)", false, false},
        {"everyone may write", L"O:UUD:(A;OICI;FA;;;UU)(A;;FW;;;WD)", false, true},
        {"everyone full control", L"O:UUD:(A;OICI;FA;;;UU)(A;OICI;FA;;;WD)", false, false},
        {"users may delete what it holds", L"O:UUD:(A;;0x40;;;BU)", false, false},
        {"authenticated users may change its DACL", L"O:UUD:(A;;WD;;;AU)", false, false},
        {"another user may make folders, as in a drive's root", L"O:SYD:(A;;0x4;;;AU)", false, true},
        {"inherit-only rights are not the folder's", L"O:SYD:(A;OICIIO;FA;;;AU)", true, true},
        {"a denial takes away only", L"O:UUD:(D;;FA;;;WD)(A;;FA;;;UU)", true, true},
        {"no DACL at all", L"O:UU", false, false},
    };
    for (const SecurityCase& c : cases) {
        PSECURITY_DESCRIPTOR security = nullptr;
        // Kept in a variable because the conversion below reads it through a plain pointer.
        std::wstring sddl = withUser(c.sddl, userText);
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                         &security, nullptr))
            << c.label;
        EXPECT_EQ(windowsSecurityIsPrivate(security, user, true), c.asTarget) << c.label << ", target";
        EXPECT_EQ(windowsSecurityIsPrivate(security, user, false), c.asFolderAbove)
            << c.label << ", a folder above";
        // The conversion allocates a new descriptor for each row, which the caller has to free
        // with LocalFree.
        LocalFree(security);
    }
    LocalFree(userText);
}

// The user the tests run as, as an SDDL SID string.
std::wstring userSidText(PSID* user) {
    // Static, because the SID handed out through user points into it and is used long after the
    // return. Callers do not free it; a further call writes the same place again.
    static BYTE buffer[256];
    HANDLE token = nullptr;
    DWORD length = 0;
    // Failure is told by an empty string, and user may then be left unset, so callers check the
    // text before they use the pointer.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) != 0;
    CloseHandle(token);
    if (!read) return L"";
    *user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(*user, &text)) return L"";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// What the rule says of one folder's security descriptor, as a target and as a folder above one.
struct JudgedCase {
    const char* label;
    const wchar_t* sddl;  // UU: the test's own user
    bool asTarget;
    bool asFolderAbove;
    const wchar_t* found;  // part of what a refusal as target names; "" when it passes
};

// The user's profile as a managed machine has it: a help-desk group (…-2001)
// holds full control there; Everyone too, which never makes it trusted.
const wchar_t kProfileSddl[] =
    L"O:UUD:P(A;OICI;FA;;;UU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-2001)(A;OICI;FA;;;WD)";

TEST(WindowsPrivateFolders, EveryAllowEntryEveryPrincipalTheOwnerAndTheLabelAsTheRuleSays) {
    PSID user = nullptr;
    std::wstring userText = userSidText(&user);
    ASSERT_FALSE(userText.empty());
    // The yardstick for groups: one that has full control of the profile folder is accepted
    // elsewhere too, so -2001 passes and -2002 does not. Everyone holds the same right in this
    // profile and is still refused.
    PSECURITY_DESCRIPTOR profile = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(withUser(kProfileSddl, userText).c_str(),
                                                                     SDDL_REVISION_1, &profile, nullptr));
    // The rows change one thing at a time: the principal, the right, the owner or the label. OWNER
    // RIGHTS counts as the owner, so it passes with the user and fails with a stranger. A Low
    // label refuses a folder whose DACL is otherwise in order, while a Medium one changes nothing.
    const JudgedCase cases[] = {
        {"the user's own", L"O:UUD:P(A;OICI;FA;;;UU)(A;OICI;FA;;;SY)", true, true, L""},
        {"inherit-only rights are not the folder's", L"O:SYD:(A;OICIIO;FA;;;WD)", true, true, L""},
        {"no DACL at all", L"O:UU", false, false, L"no DACL"},
        {"everyone", L"O:UUD:(A;;FA;;;UU)(A;;0x2;;;WD)", false, true, L"S-1-1-0 may"},
        {"users", L"O:UUD:(A;;FA;;;UU)(A;;DT;;;BU)", false, false, L"S-1-5-32-545 may"},
        {"authenticated users", L"O:UUD:(A;;FA;;;UU)(A;;WD;;;AU)", false, false, L"S-1-5-11 may"},
        {"interactive users", L"O:UUD:(A;;FA;;;UU)(A;;GA;;;IU)", false, false, L"S-1-5-4 may"},
        {"LOCAL SERVICE", L"O:UUD:(A;;FA;;;UU)(A;;FA;;;LS)", false, false, L"S-1-5-19 may"},
        {"a service SID", L"O:UUD:(A;;FA;;;UU)(A;;FA;;;S-1-5-80-1-2-3-4-5)", false, false, L"S-1-5-80-1-2-3-4-5"},
        {"ALL APPLICATION PACKAGES", L"O:UUD:(A;;FA;;;UU)(A;;FA;;;S-1-15-2-1)", false, false, L"S-1-15-2-1 may"},
        {"another user", L"O:UUD:(A;;FA;;;UU)(A;;WO;;;S-1-5-21-1-2-3-1001)", false, false,
         L"S-1-5-21-1-2-3-1001 may"},
        {"a group that holds the profile folder too", L"O:UUD:(A;;FA;;;UU)(A;;FA;;;S-1-5-21-1-2-3-2001)", true,
         true, L""},
        {"a group that does not", L"O:UUD:(A;;FA;;;UU)(A;;FA;;;S-1-5-21-1-2-3-2002)", false, false,
         L"S-1-5-21-1-2-3-2002 may"},
        {"administrators own it", L"O:BAD:(A;OICI;FA;;;UU)(A;OICI;FA;;;BA)", true, true, L""},
        {"TrustedInstaller owns it",
         L"O:S-1-5-80-956008885-3418522649-1831038044-1849952999-2746679636D:(A;;FA;;;SY)", true, true, L""},
        {"OWNER RIGHTS with a trusted owner", L"O:UUD:(A;;FA;;;OW)", true, true, L""},
        {"OWNER RIGHTS with a foreign owner", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;OW)", false, false,
         L"owned by S-1-5-21-1-2-3-1001"},
        {"the users group owns it", L"O:BUD:(A;;FA;;;UU)", false, false, L"owned by S-1-5-32-545"},
        {"a Low label", L"O:UUD:(A;;FA;;;UU)S:(ML;;NW;;;LW)", false, false, L"low integrity"},
        {"a Medium label", L"O:UUD:(A;;FA;;;UU)S:(ML;;NW;;;ME)", true, true, L""},
        {"a drive's root: authenticated users may add folders", L"O:SYD:(A;;0x4;;;AU)(A;OICI;FA;;;BA)", false, true,
         L"S-1-5-11 may"},
        {"everyone may read", L"O:UUD:(A;OICI;FA;;;UU)(A;OICI;0x1200a9;;;WD)", true, true, L""},
        {"a denial takes away only", L"O:UUD:(D;;FA;;;WD)(A;;FA;;;UU)", true, true, L""},
    };
    for (const JudgedCase& c : cases) {
        PSECURITY_DESCRIPTOR security = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(withUser(c.sddl, userText).c_str(),
                                                                         SDDL_REVISION_1, &security, nullptr))
            << c.label;
        // Emptied for each row, so that the reason for an earlier refusal cannot satisfy the
        // search below.
        wchar_t found[256] = L"";
        EXPECT_EQ(windowsJudgeSecurity(security, user, profile, true, found, 256), c.asTarget) << c.label;
        // For rows that pass, the text looked for is empty and is found in any string, so only
        // refusals are really checked here.
        EXPECT_NE(std::wstring(found).find(c.found), std::wstring::npos) << c.label << ": " << fs::path(found).string();
        // The same buffer is used again, which is why the reason given for the target is checked
        // before this call.
        EXPECT_EQ(windowsJudgeSecurity(security, user, profile, false, found, 256), c.asFolderAbove)
            << c.label << ", above";
        LocalFree(security);
    }
    LocalFree(profile);
}

// The allow entries that Wine's SDDL cannot write (object entries, and
// callback ones without a condition), made by hand.
struct HandMadeSecurity {
    // An absolute descriptor: it holds pointers to acl below and to the owner's SID instead of
    // copies. The object must therefore stay where it is, and the SID has to outlive its use.
    SECURITY_DESCRIPTOR descriptor;
    // The access control functions expect the list at an aligned address, which a plain byte array
    // does not promise.
    alignas(8) BYTE acl[512];
};

// Builds a list of two entries: full access for the owner, then one of the given type for sid. The
// ASSERT macros need a void function and leave only this helper when they fail, not the test that
// calls it.
void grantByEntryOfType(HandMadeSecurity& made, PSID owner, BYTE type, PSID sid) {
    PACL acl = reinterpret_cast<PACL>(made.acl);
    // Starts the list afresh, so that the same object can be filled twice. Object entries are only
    // allowed in a list of the DS revision.
    ASSERT_TRUE(InitializeAcl(acl, sizeof made.acl, ACL_REVISION_DS));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, owner));
    // Large enough for the longest case: 28 bytes before the SID, at most 68 for the SID and 4
    // after it make 100. The zeros leave the entry's flags empty, so it applies to the folder
    // itself.
    alignas(8) BYTE ace[128] = {};
    DWORD sidLength = GetLengthSid(sid);
    // Header and access mask take 4 bytes each, so the SID of a plain or callback entry starts at
    // 8. Object entries put 4 bytes of flags and a 16-byte GUID in between, which moves it to 28.
    size_t sidAt = 8;
    if (type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
        // Only one of the two possible GUIDs is announced. With both flags set, the SID would have
        // to start another 16 bytes further on.
        DWORD flags = ACE_OBJECT_TYPE_PRESENT;
        memcpy(ace + 8, &flags, 4);
        memset(ace + 12, 0x5A, 16);  // the object type's GUID
        sidAt = 28;
    }
    ACE_HEADER* header = reinterpret_cast<ACE_HEADER*>(ace);
    header->AceType = type;
    header->AceSize = (WORD)((sidAt + sidLength + 4 + 3) & ~3u);  // a callback's data after the SID
    // Adding files and deleting the folder are rights that a target must not grant to others, so
    // the entry decides the verdict once it is understood.
    DWORD mask = FILE_ADD_FILE | DELETE;
    memcpy(ace + 4, &mask, 4);
    CopySid(sidLength, ace + sidAt, sid);
    // MAXDWORD as the position appends the entry behind the owner's, so the judging has to read
    // past the first entry.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, header->AceSize));
    ASSERT_TRUE(InitializeSecurityDescriptor(&made.descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&made.descriptor, owner, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE));
}

TEST(WindowsPrivateFolders, ObjectAndCallbackEntriesGrantAsPlainOnesDo) {
    PSID user = nullptr;
    ASSERT_FALSE(userSidText(&user).empty());
    PSID everyone = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    // The plain type runs along as the measure for the other three, which must lead to the same
    // verdict and the same text.
    for (BYTE type : {(BYTE)ACCESS_ALLOWED_ACE_TYPE, (BYTE)ACCESS_ALLOWED_OBJECT_ACE_TYPE,
                      (BYTE)ACCESS_ALLOWED_CALLBACK_ACE_TYPE, (BYTE)ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE}) {
        HandMadeSecurity made;
        grantByEntryOfType(made, user, type, everyone);
        wchar_t found[256] = L"";
        // No profile descriptor is given here, so there is no group that could be accepted on its
        // account.
        EXPECT_FALSE(windowsJudgeSecurity(&made.descriptor, user, nullptr, true, found, 256)) << (int)type;
        // The full text is compared: a SID read at the wrong offset of an object entry would come
        // out as another name or as none.
        EXPECT_EQ(std::wstring(found), L"S-1-1-0 may change it") << (int)type;
        // The same kind of entry, now for the user, must pass. This shows that the principal is
        // refused and not the type of the entry.
        grantByEntryOfType(made, user, type, user);
        EXPECT_TRUE(windowsJudgeSecurity(&made.descriptor, user, nullptr, true, found, 256)) << (int)type;
    }
    LocalFree(everyone);
}

// A junction or link on the way is followed only when its owner is trusted.
TEST(WindowsPrivateFolders, ALinkAboveTheTargetIsFollowedByItsOwner) {
    PSID user = nullptr;
    std::wstring userText = userSidText(&user);
    // The descriptors hold nothing but an owner. windowsJudgeSecurity would refuse them for the
    // missing DACL; for a link only the owner counts, and the user, SYSTEM and the administrators
    // are accepted.
    struct Case {
        const wchar_t* sddl;
        bool followed;
    } cases[] = {{L"O:UU", true}, {L"O:SY", true}, {L"O:BA", true}, {L"O:S-1-5-21-1-2-3-1001", false},
                 {L"O:WD", false}};
    for (const Case& c : cases) {
        PSECURITY_DESCRIPTOR security = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(withUser(c.sddl, userText).c_str(),
                                                                         SDDL_REVISION_1, &security, nullptr));
        wchar_t found[256] = L"";
        EXPECT_EQ(windowsOwnerIsTrusted(security, user, found, 256), c.followed) << fs::path(c.sddl).string();
        // The reason has to give the owner as a SID, and only a refusal writes one that is
        // checked.
        if (!c.followed) EXPECT_NE(std::wstring(found).find(L"owned by S-1-"), std::wstring::npos);
        LocalFree(security);
    }
}

TEST_F(WindowsScratch, AFolderThatGrantsEveryoneWriteIsRefusedAndMadeFoldersAreTheUsers) {
    const std::wstring mine = path(L"mine");
    ASSERT_EQ(platformCreateDirectory(mine.c_str()), kDirectoryCreated);
    EXPECT_EQ(platformCheckPrivateDirectory(mine.c_str(), false), kTargetPrivate);
    // Without leave to create, missing folders are only reported. This has to run before the next
    // line, which makes both levels and so changes the answer.
    EXPECT_EQ(platformCheckPrivateDirectory((mine + L"\\missing\\deeper").c_str(), false), kTargetMissing);
    EXPECT_EQ(platformCheckPrivateDirectory((mine + L"\\missing\\deeper").c_str(), true), kTargetPrivate);
    // A made folder grants nothing to everyone.
    PACL dacl = nullptr;
    // dacl points into this descriptor, so only the descriptor is freed, and not before the text
    // has been made from it.
    PSECURITY_DESCRIPTOR security = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(mine.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &security),
              (DWORD)ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    // In an entry the principal stands last, right before the bracket. The search for ;WD)
    // therefore finds Everyone but not the right of the same two letters, which is followed by a
    // semicolon.
    EXPECT_EQ(std::wstring(text).find(L";WD)"), std::wstring::npos) << fs::path(text).string();
    LocalFree(text);
    LocalFree(security);

    // Everyone given write, as a shared folder has it.
    const std::wstring shared = path(L"shared");
    // Made by the library and not by the platform call, so that it starts with the rights any
    // ordinary folder inherits.
    fs::create_directory(shared);
    PSID everyone = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    EXPLICIT_ACCESSW access = {};
    // The right to delete children matters: with write access alone the folder would still be
    // acceptable above a target, and the checks of shared\app below would not be refused.
    access.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_DELETE_CHILD;
    access.grfAccessMode = GRANT_ACCESS;
    // The entry stays on the shared folder and does not pass to app, so the refusal of app can
    // only come from looking at the folder above it.
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With the form set to a SID, this field carries the SID pointer in place of a name, hence the
    // cast.
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL old = nullptr;
    // old points into this descriptor, so it may be freed only after SetEntriesInAclW has merged
    // the old entries into a new list.
    PSECURITY_DESCRIPTOR oldSecurity = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(shared.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &old, nullptr, &oldSecurity),
              (DWORD)ERROR_SUCCESS);
    PACL granted = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &access, old, &granted), (DWORD)ERROR_SUCCESS);
    // The list replaces the folder's present one, so it has to contain the old entries as well.
    // The cast is there because the function takes its path as non-const.
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(shared.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, granted, nullptr),
              (DWORD)ERROR_SUCCESS);
    LocalFree(granted);
    LocalFree(oldSecurity);
    LocalFree(everyone);
    EXPECT_EQ(platformCheckPrivateDirectory(shared.c_str(), true), kTargetShared);
    EXPECT_EQ(platformCheckPrivateDirectory((shared + L"\\app").c_str(), true), kTargetShared);
    EXPECT_FALSE(fs::exists(shared + L"\\app")) << "nothing is made below a refused folder";
    // Now app exists, made outside the platform layer. Being present does not make it acceptable,
    // as the folder above is judged again.
    fs::create_directory(shared + L"\\app");
    EXPECT_EQ(platformCheckPrivateDirectory((shared + L"\\app").c_str(), false), kTargetShared)
        << "below it";
}

// Stands in for a FAT stick (Wine has no volume without ACLs to offer): the
// folders named "stick" and "other" below the scratch folder, and what lies
// below them, are FAT32 volumes of their own; the test program itself lies on
// the stick's volume when launcherOnStick.
std::wstring stickRoot, otherRoot;
// Globals, as the function that stands in for the system's gets no context. The test sets this one
// anew for each row.
bool launcherOnStick;

// Both roots must be set before this is put in place: an empty root is found in any text, and each
// path would then count as lying on that volume.
bool fakeVolumeFacts(const wchar_t* path, VolumeFacts* facts) {
    std::wstring text = path;
    auto below = [&](const std::wstring& root) {
        return text.find(root) != std::wstring::npos;
    };
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    // The launcher's file is recognised by its full path, ignoring case. It lies outside both
    // roots, so only launcherOnStick can put it on the stick's volume.
    bool isLauncher = _wcsicmp(path, module) == 0;
    const wchar_t* name = nullptr;
    if (below(stickRoot) || (isLauncher && launcherOnStick)) name = L"\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}\\";
    if (below(otherRoot)) name = L"\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000002}\\";
    // Everything else, such as the folders above the scratch folder, counts as an ordinary volume
    // with ACLs, so only the two roots can cause a refusal for their volume.
    if (name == nullptr) {
        facts->persistentAcls = true;
        wcscpy(facts->fileSystem, L"NTFS");
        wcscpy(facts->name, L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\");
        return true;
    }
    facts->persistentAcls = false;
    wcscpy(facts->fileSystem, L"FAT32");
    wcscpy(facts->name, name);
    return true;
}

TEST_F(WindowsScratch, AVolumeWithoutAclsServesOnlyAPortableLauncherAndOnlyItsOwn) {
    stickRoot = path(L"stick");
    otherRoot = path(L"other");
    fs::create_directories(stickRoot + L"\\Apps");
    fs::create_directories(otherRoot);
    // The rows share the folders on disk: the second one makes tree, so the fourth has to ask for
    // tree2, or the check that nothing was made would find the earlier folder.
    struct Case {
        const char* label;
        bool portable;
        bool onStick;
        std::wstring target;
        TargetCheck check;
        const wchar_t* found;  // part of the refusal
    } cases[] = {
        {"without --portable", false, true, stickRoot + L"\\Apps\\tree", kTargetShared, L"--portable"},
        {"portable, the launcher's own volume", true, true, stickRoot + L"\\Apps\\tree", kTargetPrivate, L""},
        {"portable, another such volume", true, true, otherRoot + L"\\tree", kTargetShared, L"launcher's own"},
        {"portable, the launcher elsewhere", true, false, stickRoot + L"\\Apps\\tree2", kTargetShared,
         L"launcher's own"},
        {"portable, a volume with ACLs as ever", true, true, path(L"plain\\tree"), kTargetPrivate, L""},
    };
    // The real function is kept and put back after the loop; the tests that follow ask for the
    // true facts of the system.
    VolumeFactsFunction systemFacts = windowsVolumeFacts;
    windowsVolumeFacts = fakeVolumeFacts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        windowsPortableTarget = c.portable;
        launcherOnStick = c.onStick;
        EXPECT_EQ(platformCheckPrivateDirectory(c.target.c_str(), true), c.check);
        if (c.check == kTargetShared) {
            std::wstring found = platformTargetRefusal.component;
            // The reason is narrow text and is widened character by character, which is enough for
            // the ASCII parts searched below. Inside this loop c is the character pointer and
            // hides the row of the same name.
            for (const char* c = platformTargetRefusal.reason; *c != 0; ++c) found += (wchar_t)*c;
            EXPECT_NE(found.find(L"FAT32"), std::wstring::npos) << fs::path(found).string();
            // Each refusal must also say what would help: the missing option in the first row, the
            // launcher's own volume in the others.
            EXPECT_NE(found.find(c.found), std::wstring::npos) << fs::path(found).string();
            EXPECT_FALSE(fs::exists(c.target)) << "nothing is made on a refused volume";
        }
    }
    windowsVolumeFacts = systemFacts;
    // Back to the default, since the flag would otherwise change the verdict of later checks in
    // this process.
    windowsPortableTarget = false;
}

// The system's own facts: a folder (asked in the long form, as the walk asks)
// and the test's own file (named in the short form, as the launcher's is)
// on one volume have the same volume GUID path, so that a portable launcher
// knows its own volume.
TEST(WindowsVolumes, AFolderAndTheProgramsOwnFileOnOneVolumeNameItAlike) {
    wchar_t module[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
    std::wstring folder = fs::path(module).parent_path().wstring();
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the prefix is already there and avoids adding it twice.
    std::wstring longFolder = folder.rfind(L"\\\\?\\", 0) == 0 ? folder : L"\\\\?\\" + folder;
    std::wstring longModule = std::wstring(L"\\\\?\\") + module;
    const wchar_t* paths[] = {module, longModule.c_str(), folder.c_str(), longFolder.c_str()};
    VolumeFacts first{};
    ASSERT_TRUE(windowsVolumeFacts(module, &first));
    // Stops the test here, because two empty names would compare as equal below and prove nothing.
    ASSERT_NE(first.name[0], 0) << "no volume GUID path for the program's own file";
    EXPECT_EQ(std::wstring(first.name).rfind(L"\\\\?\\Volume{", 0), 0u) << fs::path(first.name).string();
    for (const wchar_t* each : paths) {
        VolumeFacts facts{};
        ASSERT_TRUE(windowsVolumeFacts(each, &facts)) << fs::path(each).string();
        // Whether a portable launcher accepts a target depends on such names being equal, so the
        // same volume must not be named differently for a file, a folder or a long form.
        EXPECT_EQ(std::wstring(facts.name), std::wstring(first.name)) << fs::path(each).string();
        EXPECT_EQ(facts.persistentAcls, first.persistentAcls) << fs::path(each).string();
    }
}

// ---- System texts, names, batch files, the job ---------------------------------------------

struct FormatCall {
    DWORD flags;
    DWORD language;
};
std::vector<FormatCall> formatCalls;
DWORD answeringLanguage;

// Has the signature of FormatMessageW, so that it can take its place in windowsFormatMessage. It
// notes the request first and answers afterwards, so failed requests are counted too.
DWORD WINAPI recordFormatCall(DWORD flags, LPCVOID, DWORD, DWORD language, LPWSTR buffer, DWORD,
                              va_list*) {
    formatCalls.push_back({flags, language});
    if (language != answeringLanguage) return 0;
    // Holds what must survive unchanged: two inserts, letters beyond ASCII and the line end.
    static wchar_t text[] = L"Texte %1 du syst\u00E8me \u65E5\u672C %2!s!.\r\n";
    static wchar_t copy[sizeof text / sizeof text[0]];
    // When the caller asks for an allocated buffer, the buffer argument is really the address of a
    // pointer, which is set below to this text.
    memcpy(copy, text, sizeof text);
    *reinterpret_cast<wchar_t**>(buffer) = copy;
    return (DWORD)wcslen(copy);
}

TEST(WindowsSystemErrorText, TheSystemsLanguageFirstThenEnglishWideWithInsertsIgnoredAndKept) {
    // The number of requests follows from who answers. Language 0 succeeds at once with one call,
    // 1033 is reached with the second, and 7 is not asked for at all, so after two failures the
    // result is null.
    struct Case {
        DWORD answering;
        std::vector<DWORD> languages;
        bool found;
    } cases[] = {{0, {0}, true}, {1033, {0, 1033}, true}, {7, {0, 1033}, false}};
    for (const Case& c : cases) {
        formatCalls.clear();
        answeringLanguage = c.answering;
        windowsFormatMessage = recordFormatCall;
        const wchar_t* text = platformSystemErrorText(ERROR_BAD_EXE_FORMAT);
        windowsFormatMessage = FormatMessageW;
        ASSERT_EQ(formatCalls.size(), c.languages.size());
        for (size_t i = 0; i < formatCalls.size(); ++i) {
            EXPECT_EQ(formatCalls[i].language, c.languages[i]);
            const DWORD needed = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER;
            // Without ignoring the inserts, the system would look for arguments to put in place of
            // %1, and none are passed.
            EXPECT_EQ(formatCalls[i].flags & needed, needed);
            EXPECT_EQ(formatCalls[i].flags & FORMAT_MESSAGE_ARGUMENT_ARRAY, 0u);
        }
        if (c.found) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, L"Texte %1 du syst\u00E8me \u65E5\u672C %2!s!.\r\n");
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    // The system's own text for a code whose message has an insert keeps it.
    const wchar_t* real = platformSystemErrorText(ERROR_BAD_EXE_FORMAT);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(wcsstr(real, L"%1"), nullptr);
}

TEST(WindowsNames, CaseIsFoldedByTheSystemsTableUnitByUnit) {
    // Some letters are chosen for their edge cases: the sharp s has no single capital and stays,
    // and the surrogate pair passes through untouched, because the folding looks at one unit at a
    // time.
    const std::u16string name = u"readme.txt \u00e4\u00df\u0101\u03c3\xD83D\xDE00";
    const std::u16string upper = u"README.TXT \u00c4\u00df\u0100\u03a3\xD83D\xDE00";
    // Folding keeps the length, one unit for one, so the output needs exactly the size of the
    // input and no terminator.
    std::vector<uint16_t> folded(name.size());
    platformFoldNameCase(reinterpret_cast<const uint16_t*>(name.data()), name.size(), folded.data());
    EXPECT_EQ(std::u16string(folded.begin(), folded.end()), upper);
}

TEST_F(WindowsScratch, ABatchFileIsNeverStartedAsTheChild) {
    // Each batch file would create this file if it ran, so its absence shows that none of them
    // did.
    const std::wstring marker = path(L"ran.txt");
    // Both extensions and mixed case, because Windows does not distinguish case in file names.
    for (const wchar_t* name : {L"app.bat", L"APP.CMD", L"app.Bat"}) {
        writeFile(name, "@echo ran > \"" + fs::path(marker).string() + "\"\r\n");
        std::wstring commandLine = std::wstring(L"\"") + path(name) + L"\"";
        ProcessHandle process = kNoProcess;
        SystemErrorCode error = 0;
        EXPECT_FALSE(platformStartProcess(path(name).c_str(), &commandLine[0], &process, &error));
        EXPECT_EQ(error, ERROR_BAD_EXE_FORMAT);
        EXPECT_EQ(process, kNoProcess);
    }
    // A batch file that had been started after all would run beside the test, so it gets a moment
    // to leave its mark before the check.
    Sleep(200);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(WindowsProcesses, AChildRunsAlsoWhereAnOuterJobLeavesItNoJobOfItsOwn) {
    // This process in a job that lets nothing break away, as a service host
    // or a CI runner may start it: the child's own job may not be had (Wine
    // has no nested jobs; Windows nests them), and the child runs either way.
    HANDLE outer = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(outer, nullptr);
    // Where the system refuses the assignment, the situation cannot be set up and the test is
    // skipped. Once assigned, a process cannot leave its job, so this one stays in outer until it
    // ends.
    if (!AssignProcessToJobObject(outer, GetCurrentProcess())) GTEST_SKIP() << "already in a job";
    EXPECT_EQ(exitCodeOfChild(fixturePath(L"sleeper.exe"), L"sleeper 0 --exit 6"), 6);
}

TEST(WindowsProcesses, TheChildRunsInAJobOfItsOwn) {
    ProcessHandle process = startChild(fixturePath(L"sleeper.exe"), L"sleeper 60000");
    ASSERT_NE(process, kNoProcess);
    BOOL inJob = FALSE;
    // With a null job the system is asked whether the process belongs to any job at all; the
    // handle of the child's job is not needed.
    EXPECT_TRUE(IsProcessInJob(processHandleOfTest(process), nullptr, &inJob));
    EXPECT_TRUE(inJob);
    // The child would sleep on for a minute, so it is ended here and waited for before its handle
    // is closed.
    platformTerminateProcess(process, 0);
    platformWaitProcess(process, kWaitForever);
    platformCloseProcess(process);
}

}  // namespace
