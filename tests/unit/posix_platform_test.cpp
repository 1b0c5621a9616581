// posix_platform_test.cpp - what only POSIX has: the folders from the environment, paths, modes, the child.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/executable.h"
#include "launcher/launcher.h"
#include "payload/extract.h"
#include "platform/environment.h"
#include "platform/posix_accounts.h"
#include "platform/posix_entry.h"
#include "template/template.h"
#include "support.h"
#include "test_block.h"

namespace {

namespace fs = std::filesystem;

// The argv of words (ending in a null pointer), to be kept while it is in use.
std::vector<char*> argumentVector(std::vector<std::string>& words) {
    std::vector<char*> arguments;
    // The pointers lead into the strings of words, so words must neither grow nor be changed while
    // the result is used. An empty word gives a pointer to its terminator, not a null pointer.
    for (std::string& word : words) arguments.push_back(&word[0]);
    arguments.push_back(nullptr);
    return arguments;
}

// Saves the variables a test changes and puts them back afterwards.
class PosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSaved) {
            const char* value = getenv(name);
            // Copied, because a later setenv or unsetenv of the name may invalidate what getenv
            // returned. A null pointer records that the variable was unset, which is not the same
            // as empty.
            saved_.push_back(value == nullptr ? nullptr : strdup(value));
        }
        resetLauncherState();
    }
    void TearDown() override {
        // saved_ was filled in the order of kSaved, so one index serves both.
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i] == nullptr) {
                unsetenv(kSaved[i]);
            } else {
                // setenv makes its own copy, so the saved text can be freed right after it.
                setenv(kSaved[i], saved_[i], 1);
                free(saved_[i]);
            }
        }
        // The arguments a test handed over stood in its local vectors, which are gone by now; they
        // must not be used by a later test.
        platformKeepArguments(0, nullptr);
        launcherModulePath[0] = 0;
        resetLauncherState();
    }

    talvir_test::ScratchDir scratch = talvir_test::ScratchDir::ofCurrentTest("unit");

private:
    // Only these names are put back. A test that sets another variable has to unset it itself, as
    // is done with TALVIR_UNIT_LONG.
    static constexpr const char* kSaved[] = {"HOME", "XDG_CACHE_HOME", "TMPDIR", "TALVIR_ONEFILE_RANDOM",
                                             "TALVIR_ONEFILE_PARENT", "TALVIR_UNIT_CODE"};
    // Texts from strdup, owned here until TearDown frees them.
    std::vector<char*> saved_;
};

void setOrUnset(const char* name, const char* value) {
    // Null and the empty string are kept apart, since a HOME that is set but empty is a case of
    // its own in the table.
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

struct Expanded {
    bool ok;
    // Also filled when the expansion fails: it then holds what was written before the failing
    // part, such as "a" for "a{HOME}" without any home.
    std::string text;
};

Expanded expand(const std::string& spec, size_t capacity = kWidePathCapacity) {
    // The buffer starts out as zeros, so it reads as an empty text even if nothing is written. The
    // capacity includes the terminator and must be at least one.
    std::vector<char> output(capacity);
    bool ok = expandTargetSpec(output.data(), spec.c_str(), capacity);
    return {ok, output.data()};
}

// ---- Folders from the environment -------------------------------------------------

struct FolderCase {
    // For the three variables, null means unset and "" means set to nothing.
    const char* home;
    const char* cache;
    const char* temp;
    const char* spec;
    bool ok;
    const char* text;
    // The default lets most rows leave it out; only those that depend on a missing account, or
    // show that it makes no difference, give false.
    bool account = true;  // the passwd file has an entry of the user's, with home /pw/home
};

TEST_F(PosixTest, FoldersComeFromHomeXdgCacheHomeAndTmpdir) {
    const FolderCase cases[] = {
        {"/home/q", nullptr, nullptr, "{HOME}", true, "/home/q"},
        {"/home/q/", nullptr, nullptr, "{HOME}", true, "/home/q"},
        {"/home/q//", nullptr, nullptr, "{HOME}/x", true, "/home/q/x"},
        // Without an absolute HOME, the account's home; without an account either, nothing.
        {nullptr, nullptr, nullptr, "a{HOME}", true, "a/pw/home"},
        {"", nullptr, nullptr, "{HOME}", true, "/pw/home"},
        {"relative", nullptr, nullptr, "{HOME}", true, "/pw/home"},
        {nullptr, nullptr, nullptr, "a{HOME}", false, "a", false},
        {"", nullptr, nullptr, "{HOME}", false, "", false},
        {"relative", nullptr, nullptr, "{HOME}", false, "", false},
        {"/home/q", nullptr, nullptr, "{HOME}", true, "/home/q", false},
        // The whole output is trimmed: the literal separator goes with an empty value.
        {"/", nullptr, nullptr, "abc/{HOME}", true, "abc"},
        // A root stays the root.
        {"/", nullptr, nullptr, "{HOME}", true, "/"},
        {"/", nullptr, nullptr, "{CACHE_DIR}", true, "/.cache"},
        {"/h", "/c/", nullptr, "{CACHE_DIR}", true, "/c"},
        {"/h", "relative", nullptr, "{CACHE_DIR}", true, "/h/.cache"},
        {"/h", "", nullptr, "{CACHE_DIR}", true, "/h/.cache"},
        {"/h", nullptr, nullptr, "{cache_dir}", true, "/h/.cache"},
        {nullptr, "/c", nullptr, "{CACHE_DIR}", true, "/c"},
        {nullptr, nullptr, nullptr, "{CACHE_DIR}", true, "/pw/home/.cache"},
        {nullptr, "rel", nullptr, "{CACHE_DIR}", true, "/pw/home/.cache"},
        {nullptr, nullptr, nullptr, "{CACHE_DIR}", false, "", false},
        {nullptr, "rel", nullptr, "{CACHE_DIR}", false, "", false},
        {nullptr, "/c", nullptr, "{CACHE_DIR}", true, "/c", false},
        {"/h", "/x/cache", nullptr, kTestBuildSpec, true, "/x/cache/Holmbrand/QuorvaneVessik/1.0.1"},
        {nullptr, nullptr, "/a/b/", "{TEMP}", true, "/a/b"},
        {nullptr, nullptr, "/a/b", "{TEMP}/x", true, "/a/b/x"},
        {nullptr, nullptr, "relative", "{TEMP}", true, "/tmp"},
        {nullptr, nullptr, "", "{TEMP}", true, "/tmp"},
        {nullptr, nullptr, nullptr, "{TEMP}", true, "/tmp"},
        {nullptr, nullptr, "/", "x/{TEMP}", true, "x"},
        {nullptr, nullptr, "/", "{TEMP}", true, "/"},
        {nullptr, nullptr, "//", "{TEMP}", true, "/"},
        {nullptr, nullptr, "/", "{TEMP}x", true, "/x"},
    };
    // Named strings rather than temporaries, because platformPasswdFile is pointed at their
    // characters during the loop.
    const std::string withAccount = scratch.below("passwd-with");
    const std::string withoutAccount = scratch.below("passwd-without");
    // Another user's line comes first, so taking the first line instead of the one with the
    // effective user id would give /other.
    writeFile(withAccount, "other:x:" + std::to_string(geteuid() + 1) + ":1::/other:/bin/sh\n" +
                               "me:x:" + std::to_string(geteuid()) + ":1::/pw/home:/bin/sh\n");
    writeFile(withoutAccount, "other:x:" + std::to_string(geteuid() + 1) + ":1::/other:/bin/sh\n");
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " HOME=" + (c.home ? c.home : "(unset)") +
                     " XDG_CACHE_HOME=" + (c.cache ? c.cache : "(unset)") + " TMPDIR=" + (c.temp ? c.temp : "(unset)") +
                     (c.account ? "" : " (no account)"));
        setOrUnset("HOME", c.home);
        setOrUnset("XDG_CACHE_HOME", c.cache);
        setOrUnset("TMPDIR", c.temp);
        platformPasswdFile = c.account ? withAccount.c_str() : withoutAccount.c_str();
        Expanded result = expand(c.spec);
        // Put back before the results are checked, so the global does not outlive the strings it
        // points to.
        platformPasswdFile = "/etc/passwd";
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.text, c.text);
    }
}

TEST_F(PosixTest, AFolderThatDoesNotFitTheRoomLeftEndsTheProcess) {
    setenv("HOME", "/home/q", 1);
    // "/home/q" is seven characters, and the terminator makes eight.
    EXPECT_TRUE(expand("{HOME}", 8).ok);
    EXPECT_DEATH(expand("{HOME}", 7), "");
    // A temporary folder that does not fit is simply not written.
    setenv("TMPDIR", "/tmp/abc/", 1);
    // "x/tmp/abc" would need ten characters with its terminator. The expansion still succeeds, and
    // the folder is left out whole rather than cut to the four that would fit.
    Expanded temp = expand("x{TEMP}", 6);
    EXPECT_TRUE(temp.ok);
    EXPECT_EQ(temp.text, "x");
}

TEST_F(PosixTest, EnvironmentValuesAreReadWholeUpTo32767Characters) {
    std::string longest(32767, 'v');
    setenv("TALVIR_UNIT_LONG", longest.c_str(), 1);
    char* value = getEnvironmentValue("TALVIR_UNIT_LONG");
    // An assertion, since the comparison and strlen below would read through a null pointer.
    ASSERT_NE(value, nullptr);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not two texts of 32 KiB.
    EXPECT_TRUE(longest == value) << strlen(value);
    // The caller owns the text returned.
    free(value);
    setenv("TALVIR_UNIT_LONG", (longest + "v").c_str(), 1);
    // With 32768 characters the result is null, the same as for a variable that is not set; no
    // shortened value is handed out.
    EXPECT_EQ(getEnvironmentValue("TALVIR_UNIT_LONG"), nullptr);
    unsetenv("TALVIR_UNIT_LONG");
}

TEST_F(PosixTest, AnEnvironmentValueTooLongToReadCountsAsUnset) {
    setenv("TALVIR_ONEFILE_RANDOM", std::string(40000, 'r').c_str(), 1);
    Expanded random = expand("{RANDOM}");
    EXPECT_TRUE(random.ok);
    // The 40000 characters are not taken over; a new random text of the usual eleven characters
    // stands in their place.
    EXPECT_EQ(random.text.size(), 11u);
}

TEST_F(PosixTest, DirectoriesAreMadeWithoutAProfileFolder) {
    // The climb stops at the target directory, so HOME is never needed for it.
    unsetenv("HOME");
    std::string file = scratch.below("made/deeper/file");
    ensureParentDirectories(file.c_str());
    EXPECT_TRUE(fs::is_directory(scratch.path() / "made" / "deeper"));
}

// ---- The launcher's own path --------------------------------------------------

// Runs a copy of this binary under the given file name as an expansion probe.
std::string expandAs(const fs::path& program, const char* spec) {
    std::error_code error;
    // A link spares copying the whole binary; where it cannot be made, for example across file
    // systems, a copy takes its place.
    fs::create_hard_link(getExecutablePath(), program, error);
    if (error) fs::copy_file(getExecutablePath(), program, fs::copy_options::overwrite_existing);
    // The program started by popen inherits the variable. It is removed again right after the
    // start, by which time the new process has its own copy of the environment.
    setenv("TALVIR_UNIT_EXPAND_SPEC", spec, 1);
    // The quotes keep a path with spaces together as one word for the shell.
    FILE* pipe = popen(("'" + program.string() + "'").c_str(), "r");
    unsetenv("TALVIR_UNIT_EXPAND_SPEC");
    std::string output;
    char piece[4096];
    size_t got;
    while (pipe != nullptr && (got = fread(piece, 1, sizeof piece, pipe)) > 0) output.append(piece, got);
    // Called only after the output was read to its end, because pclose waits for the program. Its
    // status is zero only after a normal exit with code 0, and -1 stands for a pipe that never
    // opened.
    int status = pipe == nullptr ? -1 : pclose(pipe);
    EXPECT_EQ(status, 0) << program;
    return output;
}

TEST_F(PosixTest, ProgramBaseDropsOnlyAFinalExeInAnyCase) {
    struct Case {
        const char* name;
        const char* base;
    };
    const Case cases[] = {
        {"probe.exe", "probe"}, {"probe.EXE", "probe"}, {"probe.Exe", "probe"},
        {"probe.exe2", "probe.exe2"}, {"probe", "probe"}, {"probe.exe.txt", "probe.exe.txt"},
    };
    std::string directory = scratch.path().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path program = scratch.path() / c.name;
        // The bar keeps the three values apart in one output. {PROGRAM_BASE} keeps its directory,
        // so for probe.exe it is the full path without the last four characters.
        EXPECT_EQ(expandAs(program, "{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}"),
                  program.string() + "|" + directory + "/" + c.base + "|" + directory);
    }
}

TEST_F(PosixTest, TheModuleFileNameIsAFailureWhenItDoesNotFit) {
    std::string path = getExecutablePath();
    std::vector<char> buffer(path.size() + 1);
    // Without room for the terminator the result is 0, not a shortened path; one character more
    // and it is the length without the terminator.
    EXPECT_EQ(platformGetModuleFileName(buffer.data(), path.size()), 0u);
    EXPECT_EQ(platformGetModuleFileName(buffer.data(), path.size() + 1), path.size());
    EXPECT_EQ(std::string(buffer.data()), path);
}

// ---- Absolute paths ---------------------------------------------------------------

TEST_F(PosixTest, FullPathsAreMadeLexicallyAgainstTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is remembered here and set back at
    // the end for the tests that follow.
    fs::path previous = fs::current_path();
    fs::create_directories(scratch.path() / "cwd");
    fs::current_path(scratch.path() / "cwd");
    // Read back from the system instead of taken from scratch, as the two can differ where a
    // symbolic link is on the way.
    std::string cwd = fs::current_path().string();
    std::string parent = cwd.substr(0, cwd.rfind('/'));
    struct Case {
        std::string path;
        std::string full;
    };
    const Case cases[] = {
        {"a", cwd + "/a"},
        {"a/./b/", cwd + "/a/b"},
        {"a/../b", cwd + "/b"},
        {"../x", parent + "/x"},
        {".", cwd},
        {"/abs//p/./q/..", "/abs/p"},
        {"/..", "/"},
        {"/", "/"},
        {"/../../a", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[kWidePathCapacity];
        EXPECT_EQ(platformGetFullPath(c.path.c_str(), buffer, sizeof buffer), c.full.size());
        EXPECT_EQ(std::string(buffer), c.full);
    }
    char small[8];
    // A result below the capacity is the length written, without the terminator; a larger one is
    // the size to provide. "/abcdefg" has eight characters and needs 9, while "/abcdef" has seven
    // and just fits. An empty path gives 0.
    EXPECT_EQ(platformGetFullPath("/abcdefg", small, 8), 9u) << "the size needed, terminator included";
    EXPECT_EQ(platformGetFullPath("/abcdef", small, 8), 7u);
    EXPECT_EQ(platformGetFullPath("", small, 8), 0u);
    fs::current_path(previous);
}

// ---- Files ----------------------------------------------------------------------

mode_t modeOf(const fs::path& path) {
    struct stat status;
    // A file that is missing reads as mode 0, which fails the comparison instead of ending the
    // test.
    if (stat(path.c_str(), &status) != 0) return 0;
    // Drops the file type and keeps the permission bits together with set-user-id, set-group-id
    // and sticky.
    return status.st_mode & 07777;
}

TEST_F(PosixTest, ProgramsAndScriptsAreExecutableOtherFilesNotAndTheUmaskApplies) {
    // With this mask 0777 becomes 0750 and 0666 becomes 0640, so executable and plain files are
    // told apart and the mask is seen to apply.
    mode_t previous = umask(027);
    platformKeepArguments(0, nullptr);  // takes the umask, as at start-up
    fs::path target = scratch.path() / "target";
    // Runs up to and including size(), which copies the terminator too.
    for (size_t i = 0; i <= target.native().size(); ++i) targetDirectory[i] = target.c_str()[i];
    unpackFixture("several-entries.qev");
    // Set back before the checks, so a failing one cannot leave the mask to later tests.
    umask(previous);
    EXPECT_EQ(modeOf(target / "app.bin"), 0750u);  // the first entry
    EXPECT_EQ(modeOf(target / "tools" / "script.sh"), 0750u);
    EXPECT_EQ(modeOf(target / "data" / "sub" / "deep" / "leaf.txt"), 0640u);
    EXPECT_EQ(modeOf(target / "data" / "pattern-70000.bin"), 0640u);
    // Directories are made for the owner alone: made with 0777 they would show 0750 under this
    // mask.
    EXPECT_EQ(modeOf(target / "data"), 0700u);
}

void limitFileSize(rlim_t bytes) {
    // Sets the hard limit as well, which an ordinary process cannot raise again; hence it is
    // called only in a death test's child.
    struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(PosixTest, AWriteTheSystemRefusesIsTheWriteFailure) {
    // A file size limit below the entry's 64 KiB makes the write fail with
    // EFBIG (SIGXFSZ ignored), inside the scratch directory. The limit leaves
    // room for the message: the death test's standard error is a file too.
    fs::path target = scratch.path() / "target";
    // The limit and the ignored signal end with the child. Were the signal not ignored, it would
    // kill the process before the write could return its error.
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            signal(SIGXFSZ, SIG_IGN);
            limitFileSize(16384);
            strcpy(targetDirectory, target.c_str());
            unpackFixture("entry-beyond-file-size-limit.qev");
        },
        ::testing::ExitedWithCode(2),
        "^Error, couldn't unpack file to target path\\. \\(\\[Error 27\\] File too large\\)\n"
        "Cause: '[^']*/target/big\\.txt' could not be written in full\\.\\s*$");
}

void* ensureParentsOf(void* path) {
    ensureParentDirectories(static_cast<const char*>(path));
    return nullptr;
}

TEST_F(PosixTest, ADeepPathIsMadeOnASmallStack) {
    // 400 missing levels on a 256 KiB stack: a climb that kept a path buffer
    // per level (4 KiB each here, 8 KiB on Windows) would need ten times that.
    std::string directory = scratch.path().string();
    // 400 levels of two characters add only 800 to the path, so it is the depth and not the length
    // that is put to the test.
    for (int level = 0; level < 400; ++level) directory += "/d";
    std::string file = directory + "/f";
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // The thread gets a pointer into file, which stays valid because the thread is joined below.
    // An assertion, since a thread that was never created must not be joined.
    ASSERT_EQ(pthread_create(&thread, &attributes, ensureParentsOf, &file[0]), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(fs::is_directory(directory));
    // Removed from the bottom up: a recursive removal would hold one open
    // directory per level.
    while (directory.size() > scratch.path().string().size()) {
        fs::remove(directory);
        // Cuts the last "/d". Each pass removes one directory that has just become empty, and
        // after 400 passes the text is down to the scratch directory, which stays.
        directory.resize(directory.rfind('/'));
    }
}

TEST_F(PosixTest, OnlyTheSlashSeparatesLevels) {
    std::string file = scratch.path().string() + "/a\\b/f";
    ensureParentDirectories(file.c_str());
    // The backslash is part of the one folder's name; were it taken for a separator, there would
    // be a folder "a" with "b" in it.
    EXPECT_TRUE(fs::is_directory(scratch.path() / "a\\b"));
    EXPECT_FALSE(fs::exists(scratch.path() / "a"));
}

// ---- The child --------------------------------------------------------------------

// The launcher becomes its program: same process, the program's exit code
// and its death by a signal are the process's own.
TEST_F(PosixTest, TheProgramReplacesTheLauncherWithItsPathAndArguments) {
    for (const char* code : {"0", "5", "255"}) {
        SCOPED_TRACE(code);
        // With -c and no further words the shell's $0 is its argv[0]. The script therefore ends
        // with 99 unless the first word was replaced by the program's path.
        std::vector<std::string> words = {"launcher-as-typed", "-c",
                                          std::string("[ \"$0\" = /bin/sh ] && exit ") + code + "; exit 99"};
        std::vector<char*> arguments = argumentVector(words);
        // If runChild came back with the program's exit code, the added 100 would give it away: 5
        // would become 105, and 255 would become 355, of which the system keeps 99.
        EXPECT_EXIT(
            {
                platformKeepArguments((int)words.size(), arguments.data());
                strcpy(childExecutablePath, "/bin/sh");
                strcpy(launcherModulePath, "/bin/sh");
                exit(runChild() + 100);
            },
            ::testing::ExitedWithCode(atoi(code)), "");
    }
}

TEST_F(PosixTest, AProgramKilledByASignalEndsTheProcessByThatSignal) {
    // $$ is the process id of the shell, which is that of the launcher it replaced. A launcher
    // that waited for a separate process would end with an exit code instead of the signal.
    std::vector<std::string> words = {"launcher", "-c", "kill -TERM $$"};
    std::vector<char*> arguments = argumentVector(words);
    EXPECT_EXIT(
        {
            platformKeepArguments((int)words.size(), arguments.data());
            strcpy(childExecutablePath, "/bin/sh");
            exit(runChild());
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(PosixTest, AChildThatCannotStartIsReported) {
    // Nothing exists at that path, so the launcher cannot be replaced and its own message and exit
    // code 2 are what is seen.
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            strcpy(childExecutablePath, "/nonexistent/program");
            exit(runChild());
        },
        ::testing::ExitedWithCode(2),
        "^Error, couldn't launch child \\(\\[Error 2\\] No such file or directory\\)\\s*$");
}

TEST_F(PosixTest, TheCommandLineOfTheArgumentsSplitsBackIntoThem) {
    // Words that are hard to quote: blanks and tabs, an empty word, quotes, a backslash at the end
    // with and without blanks in the word, and backslashes right before a quote.
    std::vector<std::string> words = {"as typed", "a b", "x\\", "\"q\"", "", "c:\\dir with space\\",
                                      "tab\there", "a\\\\\"b", "\xC3\xA9"};
    std::vector<char*> arguments = argumentVector(words);
    platformKeepArguments((int)words.size(), arguments.data());
    strcpy(launcherModulePath, "/opt/Quorvane Vessik/launcher");
    buildChildCommandLine();
    std::vector<PathString> split = splitWindowsCommandLine(childCommandLine, true);
    // The first word of the command line is the launcher's path and not "as typed", so the
    // comparison takes the words from the second one on.
    std::vector<PathString> expected = {"/opt/Quorvane Vessik/launcher"};
    expected.insert(expected.end(), words.begin() + 1, words.end());
    EXPECT_EQ(split, expected) << childCommandLine;
}

// ---- The whole run ---------------------------------------------------------------

TEST_F(PosixTest, AWholeRunUnpacksAndEndsWithTheExitCodeOfTheFirstEntry) {
    // Values as if inherited from another launcher; the run must work in spite of them. The
    // fixture puts both variables back afterwards.
    setenv("TALVIR_ONEFILE_RANDOM", "inherited", 1);
    setenv("TALVIR_ONEFILE_PARENT", "1", 1);
    std::string target = scratch.path().string() + "/target";
    // The run takes place in a child process, but what it unpacks stays on the disk and is checked
    // from here. Exit code 7 comes from the unpacked program.
    EXPECT_EXIT(
        {
            setBuildSpec(target.c_str());
            installAttachedData("run-first-entry.qev");
            exit(launcherMain());
        },
        ::testing::ExitedWithCode(7), "");
    // Only the owner's execute bit is looked at, because the others depend on the umask the tests
    // are started with.
    EXPECT_EQ(modeOf(target + "/bin/run.sh") & 0100, 0100u);
    EXPECT_EQ(readFile(target + "/bin/lib/x.txt"), "x\n");
    // 4 * (203 + 1) + 207 = 1023 units, the longest name the entry rules accept, with components
    // that stay within 255 bytes.
    std::string longest = std::string(203, 'a') + "/" + std::string(203, 'b') + "/" + std::string(203, 'c') +
                          "/" + std::string(203, 'd') + "/" + std::string(207, 'e');
    EXPECT_EQ(readFile(target + "/" + longest), "longest name\n");
}

}  // namespace
