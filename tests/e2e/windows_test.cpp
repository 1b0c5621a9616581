// windows_test.cpp - Windows launchers built with talvir-pack and run under Wine.
//
// The launchers carry the Windows test children of the cross build
// (build/windows/bin). Without that build, or without Wine, these tests are
// skipped, unless TALVIR_REQUIRE_WINDOWS=1 makes that a failure (tools/test).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using talvir_test::ProcessResult;

namespace {

// Wine's loader is called by its full path, so a wine elsewhere on PATH is not used and the tests
// are skipped when this one is absent.
const std::string kWine = "/usr/lib/wine/wine64";
const std::string kWindowsBin = TALVIR_WINDOWS_BIN;
// Tests look at unpacked files from the Unix side, through drive_c below this folder, while the
// launcher under test sees the same files on C:.
const std::string kWinePrefix = TALVIR_WINE_PREFIX;
// platformAbort's status on Windows.
const int kAbortStatus = 3;

// Spells each UTF-16 unit as four lower-case hex digits with no separator, so "a" gives 0061 and
// U+1F600 gives d83dde00. Comparing in plain ASCII keeps console code pages out of the result.
std::string utf16Hex(const std::u16string& text) {
    std::string hex;
    // A char16_t is at most ffff, so four digits and the terminating zero always fit.
    char unit[8];
    for (char16_t c : text) {
        snprintf(unit, sizeof unit, "%04x", (unsigned)c);
        hex += unit;
    }
    return hex;
}

// Turns UTF-8 into the UTF-16 a Windows child sees. The input must be well-formed: the lead byte
// alone decides how many bytes are consumed, and continuation bytes are not checked.
std::u16string widen(const std::string& utf8) {
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        uint32_t code;
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three further bytes. For "ü" (C3 BC) the lead gives 3, and (3 << 6) | 0x3C is 0xFC.
        code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code = (code << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += extra + 1;
        if (code >= 0x10000) {
            // Code points beyond the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600,
            // whose upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
            code -= 0x10000;
            wide.push_back((char16_t)(0xD800 + (code >> 10)));
            wide.push_back((char16_t)(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back((char16_t)code);
        }
    }
    return wide;
}

// The "arg <hex>" lines of argdump.exe, as hex of UTF-16 units.
std::vector<std::string> argdumpArguments(const std::string& output) {
    std::vector<std::string> arguments;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // getline removes only the line feed. A carriage return left by the Windows child would
        // stay at the end of the hex and make every comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty argument arrives as "arg " with nothing after it and is kept as an empty
        // string, so the count and positions of arguments stay right.
        if (line.rfind("arg ", 0) == 0) arguments.push_back(line.substr(4));
    }
    return arguments;
}

// Lets the tests write expected messages with plain "\n", whichever line ends the Windows process
// produced.
std::string withoutCarriageReturns(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

// A Unix path as Wine's Z: drive shows it.
std::string windowsPath(const std::string& path) {
    char resolved[PATH_MAX];
    // Links are resolved first, since the result is compared with a path reported from inside
    // Wine. When realpath fails, for instance because nothing exists there, the path is used as
    // given.
    std::string full = realpath(path.c_str(), resolved) ? resolved : path;
    std::string windows = "Z:";
    for (char c : full) windows.push_back(c == '/' ? '\\' : c);
    return windows;
}

// Runs one launcher per call under Wine against a target folder that belongs to the test. SetUp
// works out that folder in two notations: relativeTarget_ goes into the spec given to the packer,
// and targetUnix_ is where the test then reads or plants files. build and buildAround produce
// launchers in scratch_, and run starts them.
class WindowsLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        // Checks all three needs together: the cross-built children, an executable Wine and the
        // Windows stub the packer builds on.
        bool available = access((kWindowsBin + "/argdump.exe").c_str(), F_OK) == 0 &&
                         access(kWine.c_str(), X_OK) == 0 &&
                         access(TALVIR_STAGE_ROOT "/stub-windows-x64.exe", F_OK) == 0;
        if (!available) {
            const char* required = getenv("TALVIR_REQUIRE_WINDOWS");
            // FAIL returns from SetUp, so the skip below is reached only when the variable is
            // unset or holds something other than 1.
            if (required && std::string(required) == "1") FAIL() << "the Windows build or Wine is missing";
            GTEST_SKIP() << "no Windows build or no Wine";
        }
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Each test has a folder of its own below the prefix's local application data.
        relativeTarget_ = "TalvirTests\\" + name_ + "\\1.0.1";
        // The Unix view of {CACHE_DIR} followed by relativeTarget_. The two must name the same
        // folder, so a change to one needs the same change to the other.
        targetUnix_ = kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" + name_ + "/1.0.1";
        // The prefix outlives a test run, and files left in it would turn a first start into a
        // later one. The whole folder of the test goes, not just its version; rm -rf also succeeds
        // when there is none.
        ASSERT_EQ(system(("rm -rf '" + kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" +
                          name_ + "'").c_str()),
                  0);
    }

    static std::string wineUser() {
        // Wine names the profile folder after the Unix user. An empty USER counts as unset, and
        // the fallback then depends on whether the tests run as root.
        const char* user = getenv("USER");
        return user && *user ? user : (geteuid() == 0 ? "root" : "user");
    }

    // Stages child (a test child of the cross build) as app.exe with files, and builds dir/name.exe.
    std::string build(const std::string& child, const std::map<std::string, std::string>& files,
                      const std::string& name = "launcher", std::vector<std::string> options = {}) {
        scratch_.write("app/app.exe", talvir_test::readFile(kWindowsBin + "/" + child + ".exe"));
        for (const auto& [path, content] : files) scratch_.write("app/" + path, content);
        std::string output = scratch_.file(name);
        talvir_test::ProcessOptions pack;
        pack.argv = {TALVIR_PACK_EXE, "build", "--target", "windows", "--input", scratch_.file("app"),
                     "--main", "app.exe", "--spec", "{CACHE_DIR}\\" + relativeTarget_, "--output", output};
        // The caller's options come last, so a second --spec can replace the default one above;
        // the "spec" message case depends on that.
        pack.argv.insert(pack.argv.end(), options.begin(), options.end());
        pack.setEnvironment = {{"PATH", pack_test::kNoToolsPath}};
        ProcessResult result = talvir_test::runProcess(pack);
        // A function that returns a value cannot use ASSERT, so a failed build is recorded here
        // and the test goes on with the path.
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return output + ".exe";
    }

    // Makes a launcher from a ready-made block instead of a folder. With --no-check a block
    // damaged on purpose is still packed, so the fault shows up only when the launcher starts.
    // Each call in a test needs its own name, because the block file and the launcher are both
    // named after it.
    std::string buildAround(const std::string& block, const std::string& name) {
        std::string blockPath = scratch_.file(name + ".qev");
        talvir_test::writeFile(blockPath, block);
        talvir_test::ProcessOptions pack;
        pack.argv = {TALVIR_PACK_EXE, "build", "--target", "windows", "--attached-data", blockPath, "--no-check",
                     "--spec", "{CACHE_DIR}\\" + relativeTarget_, "--output", scratch_.file(name)};
        pack.setEnvironment = {{"PATH", pack_test::kNoToolsPath}};
        ProcessResult result = talvir_test::runProcess(pack);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return scratch_.file(name) + ".exe";
    }

    ProcessResult run(const std::string& launcher, const std::vector<std::string>& arguments = {}) {
        talvir_test::ProcessOptions options;
        options.argv = {kWine, launcher};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        // Wine's own diagnostics are silenced because tests compare standard error. Disabling
        // mscoree and mshtml keeps a new prefix from offering to install Mono and Gecko, which
        // would wait for an answer.
        options.setEnvironment = {{"WINEPREFIX", kWinePrefix}, {"WINEDEBUG", "-all"},
                                  {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        options.unsetEnvironment = {"DISPLAY"};
        // Bounds a start that hangs, for example on a dialog nobody can see.
        options.timeout = std::chrono::seconds(60);
        return talvir_test::runProcess(options);
    }

    talvir_test::ScratchDir scratch_{"windows"};
    std::string name_;
    std::string relativeTarget_;
    std::string targetUnix_;
};

// A file replaced by a new one would change its inode, and one written in place its modification
// time. Both staying equal over the second start shows that nothing was unpacked again.
TEST_F(WindowsLauncher, UnpacksIntoLocalApplicationDataAndThenOnlyVerifies) {
    std::string launcher = build("argdump", {{"data/note.txt", "note\n"}, {"empty", ""}});
    ProcessResult first = run(launcher);
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/app.exe"), talvir_test::readFile(kWindowsBin + "/argdump.exe"));
    auto before = e2e::statsBelow(targetUnix_);
    ASSERT_FALSE(before.empty());
    ProcessResult second = run(launcher);
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    auto after = e2e::statsBelow(targetUnix_);
    // Equal counts together with the lookup by path below rule out files added or removed by the
    // second start.
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, status] : before) {
        EXPECT_EQ(status.st_ino, after.at(path).st_ino) << path;
        EXPECT_EQ(status.st_mtim.tv_nsec, after.at(path).st_mtim.tv_nsec) << path;
    }
}

// Windows passes one command line string, which the child splits again, so the launcher must quote
// each argument to survive that. Backslashes are special only before a quote: the two ending "two
// trailing" must be doubled, or they would be read together with the closing quote. The empty
// arguments, one of them last, would vanish if left unquoted.
TEST_F(WindowsLauncher, ArgumentsReachAWindowsChildExactly) {
    scratch_.makeDirectory("dir with space");
    std::string launcher = build("argdump", {}, "dir with space/launcher");
    const std::vector<std::string> arguments = {
        "plain", "with space", "tab\there", "quote\"inside", "\"", "back\\slash", "trailing\\",
        "two trailing\\\\", "\\\"", "a\\\\\"b", "", "ünïcödé", "",
    };
    ProcessResult result = run(launcher, arguments);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::vector<std::string> received = argdumpArguments(result.standardOutput);
    // Must stop the test on a mismatch, since the loop below indexes received by the number of
    // arguments sent, shifted by one for the launcher's path.
    ASSERT_EQ(received.size(), arguments.size() + 1) << result.describe();
    EXPECT_EQ(received[0], utf16Hex(widen(windowsPath(launcher)))) << "the launcher's own path comes first";
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(received[i + 1], utf16Hex(widen(arguments[i]))) << "argument " << i << " [" << arguments[i] << "]";
    }
}

TEST_F(WindowsLauncher, ExitCodeOfTheChildIsTheLaunchers) {
    std::string launcher = build("exitcode", {});
    // 255 is the largest code that fits the 8-bit exit status seen on the Unix side. 3 equals
    // kAbortStatus, yet here it comes from the child.
    for (int code : {0, 3, 255}) {
        ProcessResult result = run(launcher, {std::to_string(code)});
        EXPECT_TRUE(result.exitedWith(code)) << result.describe();
    }
}

TEST_F(WindowsLauncher, PublishesItsVariables) {
    std::string launcher = build("envdump", {});
    ProcessResult result = run(launcher, {"TALVIR_ONEFILE_DIRECTORY", "TALVIR_ORIGINAL_ARGV0",
                                          "TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_RANDOM"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::string out = withoutCarriageReturns(result.standardOutput);
    // The expected directory is the one holding the launcher, not the target it unpacks into.
    std::string directory = windowsPath(scratch_.path());
    EXPECT_NE(out.find("TALVIR_ONEFILE_DIRECTORY " + utf16Hex(widen(directory))), std::string::npos) << out;
    EXPECT_NE(out.find("TALVIR_ONEFILE_RANDOM unset"), std::string::npos) << out;
    EXPECT_NE(out.find("TALVIR_ONEFILE_PARENT "), std::string::npos) << out;
}

// Each case breaks a different stage of a start: finding the block, decoding it, launching the
// child, expanding the spec and, last, opening a file for writing. The first two report on
// standard output, the others on standard error.
TEST_F(WindowsLauncher, MessagesOnTheirStreamsWithTheirStatus) {
    // Two bytes are enough for an entry that unpacks but is no program, which makes Windows refuse
    // it with error 193 in the "launch" case.
    std::string stream = pack_test::entryStream({{u"app.exe", "MZ"}});
    std::string good = pack_test::wrapBlock(pack_test::compressFrame(stream));
    std::string wrongHeader = "QEW" + good.substr(3);
    // The stream is shortened before it is compressed, so the frame itself is whole and it is the
    // entry inside that ends three bytes early.
    std::string truncated = pack_test::wrapBlock(pack_test::compressFrame(stream.substr(0, stream.size() - 3)));
    struct Case {
        const char* name;
        std::string launcher;
        const char* standardOutput;
        std::string standardError;  // prefix
        int status;
    } cases[] = {
        {"header", buildAround(wrongHeader, "header"), "Error, couldn't find attached data header.\n", "", 2},
        {"decode", buildAround(truncated, "decode"), "Error, couldn't decode attached data.\n", "", 2},
        {"launch", buildAround(good, "launch"), "", "Error, couldn't launch child ([Error 193] ", 2},
        {"spec", build("exitcode", {}, "spec", {"--spec", "{CACHE_DIR}\\{NOPE}"}), "",
         "Error, couldn't runtime expand spec '{CACHE_DIR}\\{NOPE}'.\n", kAbortStatus},
    };
    for (const Case& c : cases) {
        ProcessResult result = run(c.launcher);
        EXPECT_TRUE(result.exitedWith(c.status)) << c.name << ": " << result.describe();
        EXPECT_EQ(withoutCarriageReturns(result.standardOutput), c.standardOutput) << c.name;
        // Only the start is compared, because the system's own error text follows the number in
        // the "launch" case.
        EXPECT_EQ(withoutCarriageReturns(result.standardError).rfind(c.standardError, 0), 0u)
            << c.name << ": " << result.describe();
    }
    // A file where the folder "data" is needed: the open failure, with the target path.
    std::string launcher = build("exitcode", {{"data/x.txt", "x"}}, "open");
    // Planted before the start, this plain file keeps the folder of the same name from being
    // created, so data/x.txt cannot be opened.
    talvir_test::writeFile(targetUnix_ + "/data", "in the way");
    ProcessResult result = run(launcher);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    std::string expected = "Error, failed to open 'C:\\users\\" + wineUser() + "\\AppData\\Local\\" +
                           relativeTarget_ + "\\data\\x.txt' for writing.\n";
    EXPECT_EQ(withoutCarriageReturns(result.standardError), expected);
}

// Signed afterwards with Authenticode, a launcher still verifies, runs and is read.
TEST_F(WindowsLauncher, SignedLauncherVerifiesRunsAndIsRead) {
    // The tools are looked up through the shell because command is a shell builtin. Either one
    // missing skips the test.
    for (const char* tool : {"openssl", "osslsigncode"}) {
        ProcessResult found = talvir_test::runProcess({{"sh", "-c", std::string("command -v ") + tool}});
        if (!found.exitedWith(0)) GTEST_SKIP() << "no " << tool;
    }
    std::string launcher = build("argdump", {{"data/note.txt", "note\n"}});
    std::string signedLauncher = scratch_.file("signed.exe");
    auto tool = [](std::vector<std::string> argv) {
        talvir_test::ProcessOptions options;
        options.argv = std::move(argv);
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return result;
    };
    // -nodes leaves the key without a pass phrase, so signing never prompts. The certificate is
    // self-signed and can therefore serve as its own CA file when the signature is verified.
    tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch_.file("key.pem"), "-out",
          scratch_.file("cert.pem"), "-days", "2", "-subj", "/CN=Talvir test signer"});
    tool({"osslsigncode", "sign", "-certs", scratch_.file("cert.pem"), "-key", scratch_.file("key.pem"), "-n",
          "launcher", "-in", launcher, "-out", signedLauncher});
    ProcessResult verified = tool({"osslsigncode", "verify", "-in", signedLauncher, "-CAfile", scratch_.file("cert.pem")});
    EXPECT_NE(verified.standardOutput.find("Signature verification: ok"), std::string::npos) << verified.describe();
    // Authenticode adds its signature at the end of the file. The growth confirms that the steps
    // below work on a launcher that no longer ends where the packer left it.
    ASSERT_GT(talvir_test::readFile(signedLauncher).size(), talvir_test::readFile(launcher).size());

    for (std::vector<std::string> command : {std::vector<std::string>{"verify", signedLauncher},
                                             std::vector<std::string>{"list", signedLauncher},
                                             std::vector<std::string>{"extract", signedLauncher, "--output",
                                                                      scratch_.file("extracted")}}) {
        ProcessResult read = pack_test::runPack(command);
        EXPECT_TRUE(read.exitedWith(0)) << read.describe();
    }
    // Depends on the extract command, the last of the loop above, having filled this folder.
    EXPECT_EQ(talvir_test::readFile(scratch_.file("extracted/data/note.txt")), "note\n");
    ProcessResult result = run(signedLauncher, {"signed"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // Two arguments: the launcher's own path and "signed".
    EXPECT_EQ(argdumpArguments(result.standardOutput).size(), 2u) << result.describe();
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/data/note.txt"), "note\n");
}

// The resources talvir-pack writes work for Windows itself: a test program
// built as a stub gets them as a launcher does and finds its icon, its
// version record and its manifest, which takes effect.
TEST_F(WindowsLauncher, ResourcesWrittenByThePackerAreFoundAndTakeEffect) {
    // This entry is never started: resource_check.exe stands in for the stub, so the packer merely
    // needs some main program to pack.
    scratch_.write("app/app.exe", "MZ");
    std::string output = scratch_.file("resources");
    ProcessResult build = pack_test::runPack({"build", "--target", "windows", "--input", scratch_.file("app"), "--main",
                                              "app.exe", "--stub", kWindowsBin + "/resource_check.exe", "--product",
                                              "Quorvane Vessik", "--file-version", "1.0.1.0", "--output", output});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessResult result = run(output + ".exe");
    // The checks run inside the test program, and its exit status is the whole verdict.
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

}  // namespace
