// launch_failures_test.cpp - a failed start says what to do: the specified line first, then the cause the user can act on (Linux).
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;

namespace {

// The child program with its ELF interpreter's name changed to one that is
// nowhere ("" when the child has no known one).
std::string withMissingInterpreter(std::string program) {
    // Tries each known loader path in turn, so the same code serves an x86-64 and an aarch64
    // child.
    for (const char* interpreter : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
        // The added NUL makes the search match the whole stored string, not the start of a longer
        // path.
        size_t at = program.find(std::string(interpreter) + '\0');
        if (at == std::string::npos) continue;
        // Overwriting one byte in place keeps every offset in the ELF file valid; a name of
        // another length would shift what follows it.
        program[at + 1] = 'X';  // "/Xib64/...": the same length, no such folder
        return program;
    }
    // The empty result makes the first test pass over this case instead of launching an unchanged
    // child.
    return "";
}

// A program for the other machine: a real one where its cross compiler is
// installed, else the child with its ELF header's machine changed.
std::string programForAnotherMachine(const LauncherWorld& world, const std::string& child) {
#if defined(__x86_64__)
    const char* compiler = "aarch64-linux-gnu-gcc";
    const uint16_t machine = 183;  // EM_AARCH64
#else
    const char* compiler = "x86_64-linux-gnu-gcc";
    const uint16_t machine = 62;  // EM_X86_64
#endif
    // Source and output go beside the application folder, not into it.
    std::string source = world.appDir() + "/../other.c";
    std::string output = world.appDir() + "/../other";
    talvir_test::writeFile(source, "int main(void) { return 0; }\n");
    // With -static the result names no ELF interpreter, so a missing loader cannot be the cause of
    // the failed start. A compiler that is not installed makes the shell return non-zero, which
    // leads to the patched copy below.
    std::string command = std::string(compiler) + " -static -o '" + output + "' '" + source + "' >/dev/null 2>&1";
    if (system(command.c_str()) == 0) return talvir_test::readFile(output);
    std::string patched = child;
    // The ELF header keeps the machine as 16 bits at offset 18, low byte first here: 183 is stored
    // as B7 00, 62 as 3E 00. The child must be at least 20 bytes long.
    patched[18] = (char)(machine & 0xFF);
    patched[19] = (char)(machine >> 8);
    return patched;
}

#if defined(__x86_64__)
// Ends the expected cause of the third case, so its number must agree with the one
// programForAnotherMachine writes.
const char* const kOtherMachine = "64-bit ARM (aarch64) (ELF machine 183), and this one is x86-64.";
#else
const char* const kOtherMachine = "x86-64 (ELF machine 62), and this one is 64-bit ARM (aarch64).";
#endif

TEST(LaunchFailures, EachCauseTheUserCanActOnIsNamedAfterTheFirstLine) {
    LauncherWorld world("launch-failures");
    std::string child = talvir_test::readFile(e2e::kChildProgram);
    std::string missingInterpreter = withMissingInterpreter(child);
    struct Case {
        const char* name;
        std::string main;  // content of bin/app
        const char* firstLine;
        // Compared only as a prefix, so a case may stop early: "'/X" covers either patched loader
        // path.
        std::string cause;  // the second line's text after "Cause: "
    } cases[] = {
        {"a script whose interpreter is missing", "#!/nonexistent/talvir-shell -e\necho ran\n",
         "Error, couldn't launch child ([Error 2] No such file or directory)",
         "the script's interpreter '/nonexistent/talvir-shell' (its #! line) does not exist."},
        {"a program whose ELF interpreter is missing", missingInterpreter,
         "Error, couldn't launch child ([Error 2] No such file or directory)", "the program's ELF interpreter '/X"},
        {"a program for another machine", programForAnotherMachine(world, child),
         "Error, couldn't launch child ([Error 8] Exec format error)",
         "'" + world.cacheDir() + "/tree-2/bin/app' is a program for " + kOtherMachine},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.main.empty()) continue;
        // The producer refuses such mains; a block from elsewhere can still hold one.
        std::string stream = pack_test::entryStream({{u"bin\\app", c.main}});
        // Uses the number before the build call raises it, so launcher-0 unpacks to tree-0 and no
        // launch finds files of another case.
        std::string spec = world.cacheDir() + "/tree-" + std::to_string(round);
        std::string launcher = world.buildAround("launcher-" + std::to_string(round++),
                                                 pack_test::wrapBlock(pack_test::compressFrame(stream)),
                                                 {"--spec", spec});
        ASSERT_FALSE(launcher.empty());
        ProcessResult result = world.run(launcher);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        // The script case would print "ran" here if its program had started after all.
        EXPECT_EQ(result.standardOutput, "");
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(result.standardError.rfind(std::string(c.firstLine) + "\nCause: " + c.cause, 0), 0u)
            << result.describe();
        // Two newlines mean the message and its cause, with no further line after them.
        EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 2) << result.describe();
    }
}

TEST(LaunchFailures, ATargetOnANoexecMountNamesTheMount) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a mount namespace needs root";
    // Being root is not enough everywhere, for example in a restricted container, so a harmless
    // command tries it first.
    if (system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    LauncherWorld world("noexec");
    world.stageApplication({});
    world.scratch().makeDirectory("noexec");
    std::string mount = world.scratch().file("noexec");
    // The spec is fixed at build time, while the folder is still an ordinary one; the mount covers
    // it only when the launcher runs.
    std::string launcher = world.build("launcher", {"--spec", mount + "/app"});
    ASSERT_FALSE(launcher.empty());
    ProcessOptions options = world.options(launcher);
    // The tmpfs exists only in the new namespace and goes away with it. The exec replaces the
    // shell, so the status checked below is the launcher's own.
    options.argv = {"unshare", "-m", "sh", "-c",
                    "mount -t tmpfs -o noexec,mode=0700 none '" + mount + "' && exec '" + launcher + "'"};
    ProcessResult result = talvir_test::runProcess(options);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.standardError,
              "Error, couldn't launch child ([Error 13] Permission denied)\n"
              "Cause: the target directory is on '" + mount + "', a file system mounted noexec, where no program "
              "may run; unpack elsewhere (another TMPDIR, or a --spec on another file system).\n");
}

// A folder of the tree that cannot be made names itself and the reason.
TEST(LaunchFailures, AFolderThatCannotBeMadeNamesItselfAndWhy) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a user whom permissions stop needs root to switch to it";
    LauncherWorld world("folder-not-made");
    world.stageApplication({{"data/sub/greeting.txt", "hello\n"}});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    // The launcher is started as another user, who needs permission to read and run it.
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    ProcessOptions first = world.options(launcher);
    std::vector<std::string> own = {world.cacheDir()};
    e2e::becomeUserWithoutAccount(world, first, own);
    // This start runs as the same user as the later one, and leaves a whole tree from which just
    // one folder is then taken away.
    ASSERT_TRUE(talvir_test::runProcess(first).exitedWith(0)) << "a first, complete start";
    std::string data = world.targetDir() + "/data";
    // Mode 0500 still lets the user enter and list "data" but not create "sub" in it, so making
    // the folder fails with "Permission denied". Root would not be stopped by the mode.
    ASSERT_EQ(system(("rm -rf '" + data + "/sub' && chmod 0500 '" + data + "'").c_str()), 0);
    ProcessOptions options = world.options(launcher);
    e2e::becomeUserWithoutAccount(world, options, own);
    ProcessResult result = talvir_test::runProcess(options);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    // The first line names the file that was to be written, the second the parent folder whose
    // creation failed.
    EXPECT_EQ(result.standardError, "Error, failed to open '" + data + "/sub/greeting.txt' for writing.\n" +
                                        "Cause: the folder '" + data + "/sub' could not be made: Permission denied.\n");
}

}  // namespace
