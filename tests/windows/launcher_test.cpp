// launcher_test.cpp - Windows launchers built with talvir-pack and run under Wine.
//
// The launchers carry the Windows test children of the cross build, found in
// its bin folder, and run under the Wine and in the prefix the native build's
// cache names (TALVIR_WINDOWS_BIN, TALVIR_WINE, TALVIR_WINEPREFIX). Without
// that build, or without Wine, these tests are skipped, unless
// TALVIR_REQUIRE_WINDOWS=1 makes that a failure (tools/test).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using talvir_test::ProcessResult;

namespace {

const std::string kWine = TALVIR_WINE;
const std::string kWindowsBin = TALVIR_WINDOWS_BIN;
const std::string kWinePrefix = TALVIR_WINE_PREFIX;
// platformAbort's status on Windows.
const int kAbortStatus = 3;

std::string utf16Hex(const std::u16string& text) {
    std::string hex;
    char unit[8];
    for (char16_t c : text) {
        snprintf(unit, sizeof unit, "%04x", (unsigned)c);
        hex += unit;
    }
    return hex;
}

std::u16string widen(const std::string& utf8) {
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        uint32_t code;
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code = (code << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += extra + 1;
        if (code >= 0x10000) {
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
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("arg ", 0) == 0) arguments.push_back(line.substr(4));
    }
    return arguments;
}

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
    std::string full = realpath(path.c_str(), resolved) ? resolved : path;
    std::string windows = "Z:";
    for (char c : full) windows.push_back(c == '/' ? '\\' : c);
    return windows;
}

class WindowsLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        bool available = access((kWindowsBin + "/argdump.exe").c_str(), F_OK) == 0 &&
                         access(kWine.c_str(), X_OK) == 0 &&
                         access(TALVIR_STAGE_ROOT "/stub-windows-x64.exe", F_OK) == 0;
        if (!available) {
            const char* required = getenv("TALVIR_REQUIRE_WINDOWS");
            if (required && std::string(required) == "1") FAIL() << "the Windows build or Wine is missing";
            GTEST_SKIP() << "no Windows build or no Wine";
        }
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Each test has a folder of its own below the prefix's local application data.
        relativeTarget_ = "TalvirTests\\" + name_ + "\\1.0.1";
        targetUnix_ = kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" + name_ + "/1.0.1";
        ASSERT_EQ(system(("rm -rf '" + kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" +
                          name_ + "'").c_str()),
                  0);
    }

    static std::string wineUser() {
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
                     "--main", "app.exe", "--output", output};
        if (std::find(options.begin(), options.end(), "--spec") == options.end()) {
            options.insert(options.end(), {"--spec", "{CACHE_DIR}\\" + relativeTarget_});
        }
        pack.argv.insert(pack.argv.end(), options.begin(), options.end());
        pack.setEnvironment = {{"PATH", pack_test::kNoToolsPath}};
        ProcessResult result = talvir_test::runProcess(pack);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return output + ".exe";
    }

    std::string buildAround(const std::string& block, const std::string& name,
                            const std::vector<std::string>& options = {}) {
        std::string blockPath = scratch_.file(name + ".qev");
        talvir_test::writeFile(blockPath, block);
        talvir_test::ProcessOptions pack;
        pack.argv = {TALVIR_PACK_EXE, "build", "--target", "windows", "--attached-data", blockPath, "--no-check",
                     "--spec", "{CACHE_DIR}\\" + relativeTarget_, "--output", scratch_.file(name)};
        pack.argv.insert(pack.argv.end(), options.begin(), options.end());
        pack.setEnvironment = {{"PATH", pack_test::kNoToolsPath}};
        ProcessResult result = talvir_test::runProcess(pack);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return scratch_.file(name) + ".exe";
    }

    // Runs program (a Unix path, or a Windows one such as R:\\x.exe) under Wine.
    static talvir_test::ProcessOptions wineOptions(const std::string& program,
                                                   const std::vector<std::string>& arguments = {}) {
        talvir_test::ProcessOptions options;
        options.argv = {kWine, program};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.setEnvironment = {{"WINEPREFIX", kWinePrefix}, {"WINEDEBUG", "-all"},
                                  {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        options.unsetEnvironment = {"DISPLAY"};
        options.timeout = std::chrono::seconds(60);
        return options;
    }

    ProcessResult run(const std::string& launcher, const std::vector<std::string>& arguments = {}) {
        return talvir_test::runProcess(wineOptions(launcher, arguments));
    }

    // The target directory as the launcher names it.
    std::string targetWindows() const {
        return "C:\\users\\" + wineUser() + "\\AppData\\Local\\" + relativeTarget_;
    }

    talvir_test::ScratchDir scratch_{"windows"};
    std::string name_;
    std::string relativeTarget_;
    std::string targetUnix_;
};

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
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, status] : before) {
        // The index is renewed once the files are past the racy window.
        if (path == ".talvir-state" || path == ".talvir-state/index") continue;
        EXPECT_EQ(status.st_ino, after.at(path).st_ino) << path;
        // The time of the tree's last start is renewed on the in-use lock, and nothing else.
        if (path == ".talvir-state/in-use") continue;
        EXPECT_EQ(status.st_mtim.tv_nsec, after.at(path).st_mtim.tv_nsec) << path;
    }
}

// The records of an index that hold what the file system said of their file.
int recordsWithMetadata(const std::string& index) {
    if (index.size() < 52) return -1;
    uint32_t count = 0;
    memcpy(&count, index.data() + 40, 4);
    size_t at = 48;
    int kept = 0;
    for (uint32_t i = 0; i < count && at + 3 <= index.size(); ++i) {
        uint16_t units = (uint16_t)((uint8_t)index[at] | (uint8_t)index[at + 1] << 8);
        kept += index[at + 2] & 1;
        at += 67 + 2 * (size_t)units;
    }
    return kept;
}

// Past the racy window a start records each file as one listing of its
// folder shows it; a later start trusts those records, and a file whose
// content changed is still repaired (its write moved its times).
TEST_F(WindowsLauncher, AWarmStartTrustsRecordedFilesAndRepairsAChangedOne) {
    std::string launcher = build("argdump", {{"data/note.txt", "note\n"}, {"data/deep/other.txt", "other\n"}});
    ASSERT_TRUE(run(launcher).exitedWith(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_TRUE(run(launcher).exitedWith(0));
    std::string index = targetUnix_ + "/.talvir-state/index";
    EXPECT_EQ(recordsWithMetadata(talvir_test::readFile(index)), 3) << "every file recorded";
    talvir_test::writeFile(targetUnix_ + "/data/note.txt", "NOTE\n");
    ASSERT_TRUE(run(launcher).exitedWith(0));
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/data/note.txt"), "note\n");
}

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
    ASSERT_EQ(received.size(), arguments.size() + 1) << result.describe();
    EXPECT_EQ(received[0], utf16Hex(widen(windowsPath(launcher)))) << "the launcher's own path comes first";
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(received[i + 1], utf16Hex(widen(arguments[i]))) << "argument " << i << " [" << arguments[i] << "]";
    }
}

TEST_F(WindowsLauncher, ExitCodeOfTheChildIsTheLaunchers) {
    std::string launcher = build("exitcode", {});
    for (int code : {0, 3, 255}) {
        ProcessResult result = run(launcher, {std::to_string(code)});
        EXPECT_TRUE(result.exitedWith(code)) << result.describe();
    }
}

TEST_F(WindowsLauncher, PublishesItsVariables) {
    std::string launcher = build("envdump", {});
    ProcessResult result = run(launcher, {"TALVIR_ONEFILE_DIRECTORY", "TALVIR_ORIGINAL_ARGV0",
                                          "TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_RANDOM",
                                          "TALVIR_ONEFILE_LAUNCHER"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::string out = withoutCarriageReturns(result.standardOutput);
    std::string directory = windowsPath(scratch_.path());
    EXPECT_NE(out.find("TALVIR_ONEFILE_DIRECTORY " + utf16Hex(widen(directory))), std::string::npos) << out;
    EXPECT_NE(out.find("TALVIR_ONEFILE_RANDOM unset"), std::string::npos) << out;
    EXPECT_NE(out.find("TALVIR_ONEFILE_PARENT "), std::string::npos) << out;
    EXPECT_NE(out.find("TALVIR_ONEFILE_LAUNCHER " + utf16Hex(widen(windowsPath(launcher)))), std::string::npos) << out;
}

// talvir-pack refuses a template that cannot expand; the launcher's own
// failure is shown by replacing an accepted one of the same length (UTF-16LE).
std::string withTemplate(const std::string& launcher, const std::string& standIn, const std::string& wanted) {
    auto wide = [](const std::string& text) {
        std::string units;
        for (char c : text) units += std::string(1, c) + '\0';
        return units + std::string(2, '\0');
    };
    std::string image = talvir_test::readFile(launcher);
    size_t at = image.find(wide(standIn));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) image.replace(at, wide(wanted).size(), wide(wanted));
    talvir_test::writeFile(launcher, image);
    return launcher;
}

TEST_F(WindowsLauncher, MessagesOnTheirStreamsWithTheirStatus) {
    std::string stream = pack_test::entryStream({{u"app.exe", "MZ"}});
    std::string good = pack_test::wrapBlock(pack_test::compressFrame(stream));
    std::string wrongHeader = "QEW" + good.substr(3);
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
        {"spec", withTemplate(build("exitcode", {}, "spec", {"--spec", "{CACHE_DIR}\\xxxxxx"}), "{CACHE_DIR}\\xxxxxx",
                              "{CACHE_DIR}\\{NOPE}"), "",
         "Error, couldn't runtime expand spec '{CACHE_DIR}\\{NOPE}'.\n", kAbortStatus},
    };
    for (const Case& c : cases) {
        ProcessResult result = run(c.launcher);
        EXPECT_TRUE(result.exitedWith(c.status)) << c.name << ": " << result.describe();
        EXPECT_EQ(withoutCarriageReturns(result.standardOutput), c.standardOutput) << c.name;
        EXPECT_EQ(withoutCarriageReturns(result.standardError).rfind(c.standardError, 0), 0u)
            << c.name << ": " << result.describe();
    }
    // A file where the folder "data" is needed: the open failure, with the target path.
    std::string launcher = build("exitcode", {{"data/x.txt", "x"}}, "open");
    talvir_test::writeFile(targetUnix_ + "/data", "in the way");
    ProcessResult result = run(launcher);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    std::string expected = "Error, failed to open 'C:\\users\\" + wineUser() + "\\AppData\\Local\\" +
                           relativeTarget_ + "\\data\\x.txt' for writing.\n";
    EXPECT_EQ(withoutCarriageReturns(result.standardError), expected);
}

// Signed afterwards with Authenticode, a launcher still verifies, runs and is read.
TEST_F(WindowsLauncher, SignedLauncherVerifiesRunsAndIsRead) {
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
    tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch_.file("key.pem"), "-out",
          scratch_.file("cert.pem"), "-days", "2", "-subj", "/CN=Talvir test signer"});
    tool({"osslsigncode", "sign", "-certs", scratch_.file("cert.pem"), "-key", scratch_.file("key.pem"), "-n",
          "launcher", "-in", launcher, "-out", signedLauncher});
    ProcessResult verified = tool({"osslsigncode", "verify", "-in", signedLauncher, "-CAfile", scratch_.file("cert.pem")});
    EXPECT_NE(verified.standardOutput.find("Signature verification: ok"), std::string::npos) << verified.describe();
    ASSERT_GT(talvir_test::readFile(signedLauncher).size(), talvir_test::readFile(launcher).size());

    for (std::vector<std::string> command : {std::vector<std::string>{"verify", signedLauncher},
                                             std::vector<std::string>{"list", signedLauncher},
                                             std::vector<std::string>{"extract", signedLauncher, "--output",
                                                                      scratch_.file("extracted")}}) {
        ProcessResult read = pack_test::runPack(command);
        EXPECT_TRUE(read.exitedWith(0)) << read.describe();
    }
    EXPECT_EQ(talvir_test::readFile(scratch_.file("extracted/data/note.txt")), "note\n");
    ProcessResult result = run(signedLauncher, {"signed"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(argdumpArguments(result.standardOutput).size(), 2u) << result.describe();
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/data/note.txt"), "note\n");
}

// The resources talvir-pack writes work for Windows itself: a test program
// built as a stub gets them as a launcher does and finds its icon, its
// version record and its manifest, which takes effect.
TEST_F(WindowsLauncher, ResourcesWrittenByThePackerAreFoundAndTakeEffect) {
    scratch_.write("app/app.exe", talvir_test::readFile(kWindowsBin + "/exitcode.exe"));
    std::string output = scratch_.file("resources");
    ProcessResult build = pack_test::runPack({"build", "--target", "windows", "--input", scratch_.file("app"), "--main",
                                              "app.exe", "--stub", kWindowsBin + "/resource_check.exe", "--product",
                                              "Quorvane Vessik", "--file-version", "1.0.1.0", "--output", output});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessResult result = run(output + ".exe");
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

// ---- Issue-by-issue faults of a Windows launcher -------------------------------------------

// The Unix pids of the processes whose command line holds token.
std::vector<int> processesWith(const std::string& token) {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        int pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        // A process may end while it is looked at.
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (commandLine.find(token) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool waitFor(const std::function<bool()>& condition, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 50) {
        if (condition()) return true;
        usleep(50 * 1000);
    }
    return condition();
}

std::vector<std::string> linesWith(const std::string& output, const std::string& label) {
    std::vector<std::string> lines;
    std::istringstream in(withoutCarriageReturns(output));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(label + " ", 0) == 0) lines.push_back(line.substr(label.size() + 1));
    }
    return lines;
}

TEST_F(WindowsLauncher, ABatchFileAsMainIsTheLaunchErrorAndNeverRuns) {
    for (const char16_t* name : {u"app.bat", u"APP.CMD"}) {
        std::string marker = scratch_.file("ran");
        std::string script = "@echo ran > \"" + windowsPath(scratch_.path()) + "\\ran\"\r\n";
        std::string block = pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream({{name, script}})));
        ProcessResult result = run(buildAround(block, "batch"));
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(withoutCarriageReturns(result.standardError).rfind("Error, couldn't launch child ([Error 193] ", 0), 0u)
            << result.describe();
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the script ran";
    }
}

TEST_F(WindowsLauncher, NamesWindowsWouldReadOtherwiseAreADamagedBlockAndNothingIsWrittenForThem) {
    const std::u16string names[] = {u"nul .txt", u"con .log", u"COM1 .x", u"a?b", u"c*d", u"e<f",
                                    u"q\"r", u"tab\there", u"dir\\s|t",
                                    // The launcher's own names, in any component and letter case.
                                    u".talvir-partial", u"sub\\.talvir-state", u"sub\\.Talvir-old-1\\x"};
    for (const std::u16string& name : names) {
        std::string block = pack_test::wrapBlock(pack_test::compressFrame(
            pack_test::entryStream({{u"app.exe", talvir_test::readFile(kWindowsBin + "/exitcode.exe")},
                                    {name, "data"}})));
        ASSERT_EQ(system(("rm -rf '" + targetUnix_ + "'").c_str()), 0);
        ProcessResult result = run(buildAround(block, "names"), {"0"});
        EXPECT_TRUE(result.exitedWith(2)) << utf16Hex(name) << ": " << result.describe();
        EXPECT_EQ(withoutCarriageReturns(result.standardOutput), "Error, couldn't decode attached data.\n");
        for (const auto& [path, status] : e2e::statsBelow(targetUnix_)) {
            EXPECT_TRUE(path == "app.exe" || path.rfind(".talvir-", 0) == 0) << utf16Hex(name) << ": " << path;
        }
    }
}

TEST_F(WindowsLauncher, NamesEqualButForCaseAreOneFileAndTheIndexKeepsOneRecord) {
    std::string block = pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(
        {{u"app.exe", talvir_test::readFile(kWindowsBin + "/exitcode.exe")},
         {u"README.TXT", "the first"},
         {u"Data\\\u00c4.txt", "upper"},
         {u"readme.txt", "the second"},
         {u"data\\\u00e4.TXT", "lower"}})));
    std::string launcher = buildAround(block, "cases");
    ProcessResult first = run(launcher, {"0"});
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    auto before = e2e::statsBelow(targetUnix_);
    std::map<std::string, std::string> payload;
    for (const auto& [path, content] : e2e::filesBelow(targetUnix_)) {
        if (path.rfind(".talvir-", 0) != 0) payload[path] = content;
    }
    EXPECT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload.begin()->first, "Data/\xc3\x84.txt");
    EXPECT_EQ(payload["README.TXT"], "the second");
    EXPECT_EQ(payload["Data/\xc3\x84.txt"], "lower");
    // The next start finds everything recorded in place and writes nothing.
    ProcessResult second = run(launcher, {"0"});
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    for (const auto& [path, status] : before) {
        if (path.rfind(".talvir-", 0) == 0 || S_ISDIR(status.st_mode)) continue;
        auto after = e2e::statsBelow(targetUnix_).at(path);
        EXPECT_EQ(status.st_ino, after.st_ino) << path;
        EXPECT_EQ(status.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << path;
    }
}

TEST_F(WindowsLauncher, TheChildSplitsTheCommandLineAsIfStartedDirectly) {
    std::string launcher = build("argdump", {});
    const std::string startline = kWindowsBin + "/startline.exe";
    for (const std::string rest : {" \"a\"\"b\" c", " a\"b\"\" c d", "\t\"x y\"\\\\\"z\"  tail "}) {
        ProcessResult direct = run(startline, {windowsPath(kWindowsBin + "/argdump.exe"), rest});
        ProcessResult through = run(startline, {windowsPath(launcher), rest});
        ASSERT_TRUE(direct.exitedWith(0)) << direct.describe();
        ASSERT_TRUE(through.exitedWith(0)) << through.describe();
        for (const char* label : {"arg", "crt"}) {
            std::vector<std::string> expected = linesWith(direct.standardOutput, label);
            std::vector<std::string> got = linesWith(through.standardOutput, label);
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(got.size(), expected.size()) << label << " [" << rest << "]\n" << through.standardOutput;
            EXPECT_EQ(got[0], utf16Hex(widen(windowsPath(launcher)))) << label;
            for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << label << " " << i;
        }
        // The text after the program name reaches the child as it stood.
        std::string line = linesWith(through.standardOutput, "line").at(0);
        EXPECT_EQ(line.substr(line.size() - 4 * rest.size()), utf16Hex(widen(rest)));
    }
}

TEST_F(WindowsLauncher, AtADriveRootTheProgramDirectoryIsTheRootItself) {
    scratch_.makeDirectory("drive/sub");
    std::string drive = kWinePrefix + "/dosdevices/r:";
    unlink(drive.c_str());
    ASSERT_EQ(symlink(scratch_.file("drive").c_str(), drive.c_str()), 0);
    std::string launcher = build("envdump", {}, "launcher", {"--spec", "{PROGRAM_DIR}"});
    ASSERT_EQ(rename(launcher.c_str(), scratch_.file("drive/launcher.exe").c_str()), 0);
    talvir_test::ProcessOptions options = wineOptions("R:\\launcher.exe", {"TALVIR_ONEFILE_DIRECTORY"});
    options.workingDirectory = scratch_.file("drive/sub");
    ProcessResult result = talvir_test::runProcess(options);
    unlink(drive.c_str());
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(linesWith(result.standardOutput, "TALVIR_ONEFILE_DIRECTORY"),
              std::vector<std::string>{utf16Hex(u"R:\\")});
    EXPECT_EQ(access(scratch_.file("drive/app.exe").c_str(), F_OK), 0) << "the tree is at the root";
    EXPECT_NE(access(scratch_.file("drive/sub/app.exe").c_str(), F_OK), 0) << "not in the current directory";
}

TEST_F(WindowsLauncher, AKilledLauncherTakesItsChildAndGrandchildWithIt) {
    std::string launcher = build("spawner", {{"sleeper.exe", talvir_test::readFile(kWindowsBin + "/sleeper.exe")}});
    std::string token = "job" + std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
    talvir_test::RunningProcess running(wineOptions(launcher, {"60000", token}));
    ASSERT_TRUE(running.started());
    // The child (its command line begins with the launcher's path) and the grandchild.
    ASSERT_TRUE(waitFor([&] { return processesWith(token).size() >= 3; }, 30000))
        << processesWith(token).size() << " processes";
    ASSERT_EQ(kill(running.pid(), SIGKILL), 0);
    running.wait();
    // Wine's server ends the job's processes in its own time; a loaded machine slows it down.
    EXPECT_TRUE(waitFor([&] { return processesWith(token).empty(); }, 60000))
        << processesWith(token).size() << " processes outlived the launcher";
    for (int pid : processesWith(token)) kill(pid, SIGKILL);
}

TEST_F(WindowsLauncher, AFileHeldWithoutDeleteSharingIsRetriedThenTheWriteFailureWithItsCode) {
    ASSERT_TRUE(run(build("exitcode", {{"data.txt", "one"}}, "one"), {"0"}).exitedWith(0));
    std::string two = build("exitcode", {{"data.txt", "two"}}, "two");
    const std::string data = targetWindows() + "\\data.txt";
    const std::string ready = scratch_.file("holding");
    // Let go after a moment: the launcher's retries get there.
    {
        talvir_test::RunningProcess holder(wineOptions(kWindowsBin + "/holder.exe", {data, "700", windowsPath(scratch_.path()) + "\\holding"}));
        ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 20000));
        ProcessResult result = run(two, {"0"});
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/data.txt"), "two");
        holder.wait();
    }
    // Held for good: the write failure with the system's code, and no temporary left.
    unlink(ready.c_str());
    std::string three = build("exitcode", {{"data.txt", "three"}}, "three");
    talvir_test::RunningProcess holder(wineOptions(kWindowsBin + "/holder.exe", {data, "30000", windowsPath(scratch_.path()) + "\\holding"}));
    ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 20000));
    ProcessResult result = run(three, {"0"});
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    // A sharing violation (32) on Windows; Wine calls it a denied access (5).
    std::string message = withoutCarriageReturns(result.standardError);
    EXPECT_TRUE(message.rfind("Error, couldn't unpack file to target path. ([Error 32] ", 0) == 0 ||
                message.rfind("Error, couldn't unpack file to target path. ([Error 5] ", 0) == 0)
        << result.describe();
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/data.txt"), "two");
    for (const auto& [path, status] : e2e::statsBelow(targetUnix_)) {
        EXPECT_EQ(path.find(".talvir-partial"), std::string::npos) << path;
    }
}

TEST_F(WindowsLauncher, ACopyMovedAsideWhileInUseIsRemovedByALaterStart) {
    const std::string sleeper = talvir_test::readFile(kWindowsBin + "/sleeper.exe");
    std::string first = build("sleeper", {}, "first");
    // Another program: bytes after the image change the file, not what it does.
    std::string second = build("sleeper", {{"app.exe", sleeper + "second"}}, "second");
    std::string token = "aside" + std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
    talvir_test::RunningProcess running(wineOptions(first, {"8000", token}));
    ASSERT_TRUE(waitFor([&] { return processesWith(token).size() >= 2; }, 30000));
    // The program runs from app.exe: the second build's start moves it aside.
    ProcessResult replaced = run(second, {"0"});
    ASSERT_TRUE(replaced.exitedWith(9)) << replaced.describe();
    EXPECT_EQ(access((targetUnix_ + "/.talvir-old-1").c_str(), F_OK), 0) << "moved aside, still in use";
    EXPECT_EQ(talvir_test::readFile(targetUnix_ + "/app.exe"), sleeper + "second");
    running.wait();
    ProcessResult later = run(second, {"0"});
    ASSERT_TRUE(later.exitedWith(9)) << later.describe();
    EXPECT_NE(access((targetUnix_ + "/.talvir-old-1").c_str(), F_OK), 0) << "removed once no longer in use";
}

TEST_F(WindowsLauncher, AGuiLauncherWithoutStandardErrorShowsItsFailureInAMessageBox) {
    std::string broken = pack_test::wrapBlock(pack_test::compressFrame(
        pack_test::entryStream({{u"app.exe", "MZ"}}).substr(0, 9)));
    // A stub whose message box writes to a file instead (tests/windows/fixtures).
    std::string seam = kWindowsBin + "/message-box-seam-stub.exe";
    std::string gui = buildAround(broken, "gui", {"--stub", seam});
    std::string console = buildAround(broken, "console", {"--stub", seam, "--subsystem", "console"});
    const std::string boxes = scratch_.file("boxes.txt");
    struct Case {
        const char* label;
        std::string launcher;
        bool standardHandles;
        std::string shown;
    } cases[] = {
        {"GUI, no standard handles", gui, false, "Error, couldn't decode attached data.\n"},
        {"GUI with standard handles", gui, true, ""},
        {"console with standard handles", console, true, ""},
    };
    for (const Case& c : cases) {
        unlink(boxes.c_str());
        std::vector<std::string> arguments;
        if (!c.standardHandles) arguments.push_back("--no-standard-handles");
        arguments.push_back(windowsPath(c.launcher));
        arguments.push_back("");
        talvir_test::ProcessOptions options = wineOptions(kWindowsBin + "/startline.exe", arguments);
        options.setEnvironment.push_back({"TALVIR_TEST_MESSAGE_BOX", windowsPath(scratch_.path()) + "\\boxes.txt"});
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(2)) << c.label << ": " << result.describe();
        std::string shown = access(boxes.c_str(), F_OK) == 0 ? talvir_test::readFile(boxes) : "";
        EXPECT_EQ(shown, c.shown) << c.label;
        if (c.standardHandles) {
            EXPECT_EQ(withoutCarriageReturns(result.standardOutput), "Error, couldn't decode attached data.\n") << c.label;
        }
    }
}

TEST_F(WindowsLauncher, AConsoleLauncherRunsItsChildAsTheGuiLauncherDoes) {
    std::string launcher = build("argdump", {}, "console", {"--subsystem", "console"});
    ProcessResult result = run(launcher, {"a b", "\"q\""});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::vector<std::string> received = argdumpArguments(result.standardOutput);
    ASSERT_EQ(received.size(), 3u) << result.describe();
    EXPECT_EQ(received[1], utf16Hex(u"a b"));
    EXPECT_EQ(received[2], utf16Hex(u"\"q\""));
    std::string exitLauncher = build("exitcode", {}, "console-exit", {"--subsystem", "console"});
    EXPECT_TRUE(run(exitLauncher, {"42"}).exitedWith(42));
    // Started by cmd, which waits for a console program: the child's output
    // on cmd's stream, its exit code cmd's.
    ProcessResult fromCmd = run("cmd", {"/c", windowsPath(launcher), "from cmd"});
    ASSERT_TRUE(fromCmd.exitedWith(0)) << fromCmd.describe();
    received = argdumpArguments(fromCmd.standardOutput);
    ASSERT_EQ(received.size(), 2u) << fromCmd.describe();
    EXPECT_EQ(received[1], utf16Hex(u"from cmd"));
    EXPECT_TRUE(run("cmd", {"/c", windowsPath(exitLauncher), "42"}).exitedWith(42));
}

// Old trees on Windows: removed once nothing uses them, never through a
// reparse point inside them (a Unix link, which Wine shows as one), and left
// for a later start while another process holds one of their files.
// Old trees under Wine: a newer build put over the launcher file removes the
// tree of the one before, on a thread while its child runs, and only what
// that tree's launcher wrote; a file of the tree held open, with delete
// sharing or without, leaves the whole tree as it is.
TEST_F(WindowsLauncher, OldTreesGoAwayButNeverThroughALinkNorWhileAFileIsHeld) {
    const std::string base = "TalvirTests\\" + name_;
    const std::string baseUnix = kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" + name_;
    const std::string launcher = scratch_.file("launcher.exe");
    auto install = [&](const std::string& number) {
        std::string built = build("sleeper", {{"data.txt", "version " + number}}, "v" + number,
                                  {"--spec", "{CACHE_DIR}\\" + base + "\\{VERSION}", "--app-version", number,
                                   "--product", "Trees", "--prune"});
        ASSERT_EQ(rename(built.c_str(), launcher.c_str()), 0);
    };
    // The child runs long enough for the removal beside it.
    auto start = [&] { return run(launcher, {"1500", "--exit", "0"}); };
    install("1");
    ASSERT_TRUE(start().exitedWith(0));
    scratch_.write("precious/keep.txt", "keep\n");
    ASSERT_EQ(symlink(scratch_.file("precious").c_str(), (baseUnix + "/1/link").c_str()), 0);
    talvir_test::writeFile(baseUnix + "/1/notes.txt", "the user's\n");
    install("2");
    ASSERT_TRUE(start().exitedWith(0));
    EXPECT_EQ(talvir_test::readFile(scratch_.file("precious/keep.txt")), "keep\n") << "the link was entered";
    EXPECT_NE(access((baseUnix + "/1/data.txt").c_str(), F_OK), 0) << "the launcher's file stayed";
    EXPECT_NE(access((baseUnix + "/1/app.exe").c_str(), F_OK), 0) << "the launcher's file stayed";
    EXPECT_EQ(talvir_test::readFile(baseUnix + "/1/notes.txt"), "the user's\n");

    // Another process holds a file of the old tree: nothing of it goes.
    const std::string ready = scratch_.file("holding");
    int number = 2;
    for (const char* sharing : {"", "delete"}) {
        SCOPED_TRACE(std::string("held with sharing: ") + sharing);
        const std::string old = std::to_string(number);
        const std::string held = "C:\\users\\" + wineUser() + "\\AppData\\Local\\" + base + "\\" + old + "\\data.txt";
        unlink(ready.c_str());
        std::vector<std::string> arguments = {held, "4000", windowsPath(scratch_.path()) + "\\holding"};
        if (*sharing != 0) arguments.push_back(sharing);
        talvir_test::RunningProcess holder(wineOptions(kWindowsBin + "/holder.exe", arguments));
        ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 20000));
        install(std::to_string(++number));
        ProcessResult next = start();
        ASSERT_TRUE(next.exitedWith(0)) << next.describe();
        EXPECT_EQ(talvir_test::readFile(baseUnix + "/" + old + "/app.exe").empty(), false) << "a held tree lost files";
        EXPECT_EQ(access((baseUnix + "/" + old + "/.talvir-state/index").c_str(), F_OK), 0) << "a held tree lost files";
        holder.wait();
    }
    install(std::to_string(++number));
    ProcessResult later = start();
    ASSERT_TRUE(later.exitedWith(0)) << later.describe();
    for (int old = 2; old < number; ++old) {
        EXPECT_NE(access((baseUnix + "/" + std::to_string(old)).c_str(), F_OK), 0) << old << " stayed";
    }
    EXPECT_EQ(talvir_test::readFile(baseUnix + "/" + std::to_string(number) + "/data.txt"),
              "version " + std::to_string(number));
}

// Whose tree it is, under Wine: another launcher file's tree stays while
// that file exists and goes once it is deleted; a tree recorded on another
// machine stays.
TEST_F(WindowsLauncher, OldTreesOfAnotherLauncherGoOnlyOnceItIsGone) {
    const std::string base = "TalvirTests\\" + name_;
    const std::string baseUnix = kWinePrefix + "/drive_c/users/" + wineUser() + "/AppData/Local/TalvirTests/" + name_;
    auto version = [&](const std::string& number) {
        return build("sleeper", {{"data.txt", "version " + number}}, "v" + number,
                     {"--spec", "{CACHE_DIR}\\" + base + "\\{VERSION}", "--app-version", number, "--product",
                      "Trees", "--prune"});
    };
    std::string one = version("1"), two = version("2"), three = version("3");
    ASSERT_TRUE(run(one, {"0", "--exit", "0"}).exitedWith(0));
    ASSERT_TRUE(run(two, {"0", "--exit", "0"}).exitedWith(0));
    // Recorded on another machine: the machine, a line break, the launcher's path, in UTF-16.
    std::string other;
    for (char c : std::string("another machine\nC:\\gone\\launcher.exe")) other += std::string{c, '\0'};
    talvir_test::writeFile(baseUnix + "/2/.talvir-state/origin", other);
    ASSERT_TRUE(run(three, {"1500", "--exit", "0"}).exitedWith(0));
    EXPECT_EQ(access((baseUnix + "/1/data.txt").c_str(), F_OK), 0) << "the tree of a launcher that exists went";
    ASSERT_EQ(unlink(one.c_str()), 0);
    ASSERT_TRUE(run(three, {"1500", "--exit", "0"}).exitedWith(0));
    EXPECT_NE(access((baseUnix + "/1").c_str(), F_OK), 0) << "the tree of a deleted launcher stayed";
    EXPECT_EQ(access((baseUnix + "/2/data.txt").c_str(), F_OK), 0) << "another machine's tree went";
}

// A reserved name as the only or the first entry: nothing at all is written for it.
TEST_F(WindowsLauncher, AReservedNameFirstOrAloneIsADamagedBlock) {
    const std::string program = talvir_test::readFile(kWindowsBin + "/exitcode.exe");
    const std::vector<pack_test::RawEntry> streams[] = {
        {{u".talvir-state\\index", "forged"}},
        {{u".talvir-partial", program}, {u"data.txt", "data"}},
    };
    for (const auto& entries : streams) {
        std::string block = pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(entries)));
        ASSERT_EQ(system(("rm -rf '" + targetUnix_ + "'").c_str()), 0);
        ProcessResult result = run(buildAround(block, "reserved"), {"0"});
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(withoutCarriageReturns(result.standardOutput), "Error, couldn't decode attached data.\n");
        for (const auto& [path, status] : e2e::statsBelow(targetUnix_)) {
            if (S_ISDIR(status.st_mode)) continue;
            EXPECT_EQ(path.rfind(".talvir-state/", 0), 0u) << path;
            if (path == ".talvir-state/index") ADD_FAILURE() << "the block's file took the index's place";
        }
    }
}

// A target that ends in a separator, and a drive root, keep the launcher's
// state inside under its reserved name: payload files named like the old
// state files keep their content, and the tree holds the payload and the state.
TEST_F(WindowsLauncher, TargetsEndingInASeparatorOrAtARootKeepTheStateInside) {
    const std::map<std::string, std::string> files = {{".index", "payload index\n"}, {".lock", "payload lock\n"}};
    auto expectTree = [&](const std::string& root, const std::vector<std::string>& besides) {
        std::map<std::string, std::string> found;
        bool state = false;
        for (const auto& [path, status] : e2e::statsBelow(root)) {
            if (path.rfind(".talvir-state", 0) == 0) {
                state = state || path == ".talvir-state";
                continue;
            }
            if (S_ISDIR(status.st_mode) || std::find(besides.begin(), besides.end(), path) != besides.end()) continue;
            found[path] = talvir_test::readFile(root + "/" + path);
        }
        EXPECT_TRUE(state) << root;
        std::map<std::string, std::string> expected = files;
        expected["app.exe"] = talvir_test::readFile(kWindowsBin + "/exitcode.exe");
        EXPECT_EQ(found, expected) << root;
    };
    std::string trailing = build("exitcode", files, "trailing", {"--spec", "{CACHE_DIR}\\" + relativeTarget_ + "\\"});
    for (const char* start : {"first", "second"}) {
        ProcessResult result = run(trailing, {"0"});
        ASSERT_TRUE(result.exitedWith(0)) << start << ": " << result.describe();
    }
    expectTree(targetUnix_, {});

    scratch_.makeDirectory("drive");
    // A drive of its own: another test uses R: at the same time.
    std::string drive = kWinePrefix + "/dosdevices/s:";
    unlink(drive.c_str());
    ASSERT_EQ(symlink(scratch_.file("drive").c_str(), drive.c_str()), 0);
    std::string root = build("exitcode", files, "root", {"--spec", "{PROGRAM_DIR}"});
    ASSERT_EQ(rename(root.c_str(), scratch_.file("drive/launcher.exe").c_str()), 0);
    ProcessResult first = talvir_test::runProcess(wineOptions("S:\\launcher.exe", {"0"}));
    ProcessResult second = talvir_test::runProcess(wineOptions("S:\\launcher.exe", {"0"}));
    unlink(drive.c_str());
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    expectTree(scratch_.file("drive"), {"launcher.exe"});
}

// The exit status of program run under Wine in a pseudo-terminal, where Wine
// gives it a console that GenerateConsoleCtrlEvent reaches; -1 when none shows.
int statusInATerminal(const std::string& program, const std::vector<std::string>& arguments) {
    std::string command = "'" + kWine + "' '" + program + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += "; echo \"RC=$?.\"";
    talvir_test::ProcessOptions options;
    options.argv = {"script", "-qec", command, "/dev/null"};
    options.setEnvironment = {{"WINEPREFIX", kWinePrefix}, {"WINEDEBUG", "-all"},
                              {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    options.unsetEnvironment = {"DISPLAY"};
    options.timeout = std::chrono::seconds(90);
    ProcessResult result = talvir_test::runProcess(options);
    std::string out = result.standardOutput;
    size_t at = out.rfind("RC=");
    if (at == std::string::npos) return -1;
    return atoi(out.c_str() + at + 3);
}

// Ctrl+C reaches every process of the console, the launcher among them. The
// program here sends it itself once it is ready (Wine cannot be sent one
// from outside a terminal), then goes on for a while and ends with 7.
TEST_F(WindowsLauncher, CtrlCIsTheProgramsWithCtrlCProgramAndEndsItAfterTheGraceWithout) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script (util-linux)";
    std::string grace = build("interrupted", {}, "grace");
    std::string program = build("interrupted", {}, "program", {"--ctrl-c", "program"});
    std::string direct = kWindowsBin + "/interrupted.exe";
    // 0xC000013A, as the shell sees it from Wine (its low byte).
    const int kEndedAfterGrace = 0x3A;
    struct Case {
        const char* label;
        std::string launcher;
        std::vector<std::string> arguments;
        int status;  // -2: the program's own status started directly
    } cases[] = {
        {"program mode, the program handles it and decides", program, {"handle", "6000", "7"}, 7},
        {"grace, the program handles it and ends within the grace", grace, {"handle", "300", "7"}, 7},
        {"grace, the program handles it and goes on: ended, never 0", grace, {"handle", "15000", "7"},
         kEndedAfterGrace},
        {"grace, a program that does not handle it ends as it would alone", grace, {"default", "15000", "7"}, -2},
        {"program mode, the same", program, {"default", "15000", "7"}, -2},
    };
    for (const Case& c : cases) {
        int expected = c.status == -2 ? statusInATerminal(direct, c.arguments) : c.status;
        ASSERT_NE(expected, -1) << c.label;
        EXPECT_EQ(statusInATerminal(c.launcher, c.arguments), expected) << c.label;
    }
}

// Before the program runs, Ctrl+C ends the launcher as the default handling
// does: whatever is in place then is complete, and the program never starts.
TEST_F(WindowsLauncher, CtrlCDuringAFirstStartEndsItWithNothingHalfWritten) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 4000; ++i) {
        std::string content(1500 + i % 997, static_cast<char>('a' + i % 26));
        content += std::to_string(i * 7919);
        files["d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt"] = content;
    }
    for (const char* mode : {"grace", "program"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(system(("rm -rf '" + targetUnix_ + "'").c_str()), 0);
        std::string launcher = build("argdump", files, std::string("first-") + mode, {"--ctrl-c", mode});
        talvir_test::RunningProcess running(wineOptions(launcher, {"ran"}));
        ASSERT_TRUE(running.started());
        // Once the first files are in place, the launcher is well into its work.
        ASSERT_TRUE(waitFor([&] { return access((targetUnix_ + "/d1").c_str(), F_OK) == 0; }, 60000));
        ASSERT_EQ(kill(running.pid(), SIGINT), 0);
        ProcessResult result = running.wait();
        EXPECT_EQ(result.standardOutput.find("arg "), std::string::npos) << "the program ran: " << result.describe();
        size_t complete = 0;
        for (const auto& [name, content] : files) {
            std::string path = targetUnix_ + "/" + name;
            if (access(path.c_str(), F_OK) != 0) continue;
            EXPECT_EQ(talvir_test::readFile(path), content) << name;
            ++complete;
        }
        EXPECT_LT(complete, files.size()) << "the start ended before the event";
    }
}

// The job ends what the program started only while the program runs: a
// helper it leaves behind when it ends by itself lives on.
TEST_F(WindowsLauncher, WhatTheProgramLeavesRunningLivesOnAfterItEnds) {
    std::string launcher = build("detacher", {});
    std::string written = scratch_.file("written.txt");
    ProcessResult result = run(launcher, {"start", windowsPath(scratch_.path()) + "\\written.txt"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_TRUE(waitFor([&] { return access(written.c_str(), F_OK) == 0; }, 60000)) << "the helper was ended";
    if (access(written.c_str(), F_OK) == 0) {
        EXPECT_TRUE(waitFor([&] { return talvir_test::readFile(written) == "written"; }, 10000));
    }
}

// What Wine's console wrote to a terminal, without its escape sequences and carriage returns.
std::string withoutTerminalControls(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            continue;
        }
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == ']') {
            while (i < text.size() && text[i] != '\a') ++i;
            continue;
        }
        if (text[i] != '\r') out.push_back(text[i]);
    }
    return out;
}

// A path beyond ASCII comes out whole: as UTF-8 into a file, through the
// console's own characters on a terminal. The system's text for a program
// that is no program names it in place of its insert.
TEST_F(WindowsLauncher, AFailureAboutAPathBeyondAsciiShowsItWholeWithTheSystemsTextFilledIn) {
    relativeTarget_ = "TalvirTests\\" + name_ + "\\\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9t\xC3\xA9";
    std::string block = pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream({{u"app.exe", "MZ"}})));
    std::string launcher = buildAround(block, "notpe");
    std::string program = targetWindows() + "\\app.exe";
    ProcessResult redirected = run(launcher);
    ASSERT_TRUE(redirected.exitedWith(2)) << redirected.describe();
    std::string report = withoutCarriageReturns(redirected.standardError);
    EXPECT_EQ(report.rfind("Error, couldn't launch child ([Error 193] ", 0), 0u) << report;
    EXPECT_NE(report.find(program), std::string::npos) << "the path as UTF-8 in place of %1: " << report;
    EXPECT_EQ(report.find("%1"), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');
    if (access("/usr/bin/script", X_OK) != 0) return;
    talvir_test::ProcessOptions options;
    options.argv = {"script", "-qec", "'" + kWine + "' '" + launcher + "'", "/dev/null"};
    options.setEnvironment = {{"WINEPREFIX", kWinePrefix}, {"WINEDEBUG", "-all"},
                              {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"LANG", "C.UTF-8"}};
    options.unsetEnvironment = {"DISPLAY"};
    options.timeout = std::chrono::seconds(60);
    ProcessResult terminal = talvir_test::runProcess(options);
    // The console wraps its lines at the terminal's width.
    std::string shown;
    for (char c : withoutTerminalControls(terminal.standardOutput)) {
        if (c != '\n') shown.push_back(c);
    }
    EXPECT_NE(shown.find("([Error 193] "), std::string::npos) << "on the console: " << shown;
    EXPECT_NE(shown.find(program), std::string::npos) << "on the console: " << shown;
}

// A refusal keeps its first line and names what it found. Wine shows the
// Unix /tmp, open to all with its sticky bit, as a folder that everyone may
// change; the launcher lies below it and unpacks beside itself.
TEST_F(WindowsLauncher, ARefusedTargetNamesTheFolderAndWhoMayChangeIt) {
    std::string launcher = build("exitcode", {}, "beside", {"--spec", "{PROGRAM_DIR}\\tree"});
    ProcessResult result = run(launcher, {"0"});
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    std::string report;
    std::istringstream lines(withoutCarriageReturns(result.standardError));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("wine:", 0) != 0) report += line + "\n";  // Wine's own notes about Z:
    }
    std::string target = windowsPath(scratch_.path()) + "\\tree";
    EXPECT_EQ(report.rfind("Error, refusing target directory '" + target +
                               "': another user owns it or can write to it.\nCause: 'Z:\\",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find(": S-1-"), std::string::npos) << report;
    EXPECT_NE(report.find(" may change it.\n"), std::string::npos) << report;
    EXPECT_NE(access(scratch_.file("tree").c_str(), F_OK), 0) << "nothing is made below a refused folder";
}

// The build's leading arguments reach the program first, each as it was
// given, {TREE} the unpacked tree; the user's follow as they stand. (node.exe
// as main with --arg '{TREE}\lib\app.js' is the case this serves.)
TEST_F(WindowsLauncher, LeadingArgumentsComeBeforeTheUsersWithTheTreeInPlace) {
    std::string launcher = build("argdump", {{"lib/app.js", "//"}}, "leading",
                                 {"--arg", "{TREE}\\lib\\app.js", "--arg", "lead \"two\"", "--arg=--x\\", "--arg",
                                  "\xE6\x97\xA5 {TREE}"});
    const std::vector<std::string> given = {"user 1", "", "a\\\"b"};
    ProcessResult result = run(launcher, given);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::vector<std::string> received = argdumpArguments(result.standardOutput);
    std::vector<std::string> expected = {utf16Hex(widen(windowsPath(launcher))),
                                         utf16Hex(widen(targetWindows() + "\\lib\\app.js")),
                                         utf16Hex(u"lead \"two\""), utf16Hex(u"--x\\"),
                                         utf16Hex(widen("\xE6\x97\xA5 " + targetWindows()))};
    for (const std::string& argument : given) expected.push_back(utf16Hex(widen(argument)));
    EXPECT_EQ(received, expected) << result.describe();
}

const std::string kWindowsProducer = kWindowsBin + "/talvir-pack.exe";

// talvir-pack.exe run under Wine; without it (or the example) the tests are
// skipped, unless TALVIR_REQUIRE_WINDOWS=1 makes that a failure.
class WindowsProducer : public WindowsLauncher {
protected:
    void SetUp() override {
        WindowsLauncher::SetUp();
        if (IsSkipped() || HasFailure()) return;
        if (access(kWindowsProducer.c_str(), F_OK) != 0 || access((kWindowsBin + "/hello.exe").c_str(), F_OK) != 0) {
            const char* required = getenv("TALVIR_REQUIRE_WINDOWS");
            if (required && std::string(required) == "1") FAIL() << "talvir-pack.exe or hello.exe is missing";
            GTEST_SKIP() << "no talvir-pack.exe in the Windows build";
        }
    }
};

// talvir-pack.exe, the producer built for Windows, packs the example application
// under Wine for both targets. What it makes runs, verifies with talvir-pack.exe,
// and is byte for byte what the Linux producer makes of the same input.
TEST_F(WindowsProducer, PacksTheExampleForEveryTarget) {
    const std::string producer = kWindowsProducer;
    const std::string greeting = talvir_test::readFile(E2E_EXAMPLE_DIR "/data/greeting.txt");
    const std::string cache = scratch_.file("cache");
    struct Case {
        std::string target, program, main, output, file, spec;  // file: the output's name as written
    };
    const std::vector<Case> cases = {
        {"windows", kWindowsBin + "/hello.exe", "hello.exe", "hello-windows", "hello-windows.exe", "{CACHE_DIR}\\" + relativeTarget_},
        {"linux", E2E_HELLO_EXE, "hello", "hello-linux", "hello-linux", "{CACHE_DIR}/TalvirTests/" + name_},
    };
    scratch_.makeDirectory("windows-made");
    scratch_.makeDirectory("linux-made");
    scratch_.makeDirectory("cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string app = "app-" + c.target;
        scratch_.write(app + "/" + c.main, talvir_test::readFile(c.program), 0755);
        scratch_.write(app + "/data/greeting.txt", greeting);
        std::vector<std::string> build = {"build", "--target", c.target, "--input", windowsPath(scratch_.file(app)),
                                          "--main", c.main, "--spec", c.spec, "--library-dir",
                                          windowsPath(TALVIR_STAGE_ROOT), "--output",
                                          windowsPath(scratch_.file("windows-made")) + "\\" + c.output};
        ProcessResult packed = talvir_test::runProcess(wineOptions(producer, build));
        ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
        const std::string launcher = scratch_.file("windows-made/" + c.file);

        ProcessResult verified = talvir_test::runProcess(wineOptions(producer, {"verify", windowsPath(launcher)}));
        EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
        EXPECT_NE(verified.standardOutput.find(": OK, 2 entries"), std::string::npos) << verified.describe();

        talvir_test::ProcessOptions native;
        native.argv = {TALVIR_PACK_EXE, "build", "--target", c.target, "--input", scratch_.file(app), "--main",
                       c.main, "--spec", c.spec, "-q", "--output", scratch_.file("linux-made/" + c.output)};
        ProcessResult nativePacked = talvir_test::runProcess(native);
        ASSERT_TRUE(nativePacked.exitedWith(0)) << nativePacked.describe();
        EXPECT_TRUE(talvir_test::readFile(launcher) == talvir_test::readFile(scratch_.file("linux-made/" + c.file)))
            << "the producers of both hosts make the same launcher";

        ProcessResult ran;
        if (c.target == "windows") {
            ran = run(launcher, {"first run", "two words"});
        } else {
            // Windows keeps no execute bit: the launcher gets it where it is used.
            ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
            talvir_test::ProcessOptions options;
            options.argv = {launcher, "first run", "two words"};
            options.setEnvironment = {{"XDG_CACHE_HOME", cache}};
            ran = talvir_test::runProcess(options);
        }
        ASSERT_TRUE(ran.exitedWith(0)) << ran.describe();
        const std::string out = withoutCarriageReturns(ran.standardOutput);
        EXPECT_NE(out.find("hello: 3 argument(s)"), std::string::npos) << out;
        EXPECT_NE(out.find("argv[1] = [first run]"), std::string::npos) << out;
        EXPECT_NE(out.find("argv[2] = [two words]"), std::string::npos) << out;
        EXPECT_NE(out.find("  data: " + greeting), std::string::npos) << out;
    }
}

// The tree walk of talvir-pack.exe: names beyond ASCII in the paths it is
// given and in the tree, --exclude globs of every kind, and a link that leads
// back into its own folder, which it refuses as the Linux producer does.
TEST_F(WindowsProducer, WalksATreeAsTheLinuxProducerDoes) {
    const std::string tree = "tree-été";
    scratch_.write(tree + "/app.exe", talvir_test::readFile(kWindowsBin + "/hello.exe"));
    for (const char* file : {"dönnées/ünï.txt", "a/b/keep.txt", "a/b/x.log", "a/x.lox", "x.log", "tamp/t.txt",
                             "temp.d/t.txt", "old.bak", "hold.bak", "[literal].txt"}) {
        scratch_.write(tree + "/" + file, file);
    }
    const std::vector<std::string> rules = {"--exclude", "**/*.lo[gx]", "--exclude", "t?mp*/", "--exclude",
                                            "[!h]*.bak", "--exclude", "a/b/keep.t[!x]t"};
    std::vector<std::string> made = {"block", "--target", "windows", "--input", windowsPath(scratch_.file(tree)),
                                     "--main", "app.exe", "-q", "--output", windowsPath(scratch_.path()) + "\\w.qev"};
    made.insert(made.end(), rules.begin(), rules.end());
    ProcessResult packed = talvir_test::runProcess(wineOptions(kWindowsProducer, made));
    ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();

    talvir_test::ProcessOptions native;
    native.argv = {TALVIR_PACK_EXE, "block", "--target", "windows", "--input", scratch_.file(tree), "--main",
                   "app.exe", "-q", "--output", scratch_.file("l.qev")};
    native.argv.insert(native.argv.end(), rules.begin(), rules.end());
    ProcessResult nativePacked = talvir_test::runProcess(native);
    ASSERT_TRUE(nativePacked.exitedWith(0)) << nativePacked.describe();
    EXPECT_TRUE(talvir_test::readFile(scratch_.file("w.qev")) == talvir_test::readFile(scratch_.file("l.qev")));
    ProcessResult listed = pack_test::runPack({"list", scratch_.file("w.qev")});
    for (const char* kept : {"dönnées/ünï.txt", "a/b/keep.txt", "hold.bak", "[literal].txt"}) {
        EXPECT_NE(listed.standardOutput.find(std::string(" ") + kept), std::string::npos) << kept << "\n" << listed.describe();
    }
    for (const char* left : {"x.log", "x.lox", "tamp/", "temp.d/", "old.bak"}) {
        EXPECT_EQ(listed.standardOutput.find(std::string(" ") + left), std::string::npos) << left << "\n" << listed.describe();
    }

    ASSERT_EQ(symlink("..", scratch_.file(tree + "/a/b/back").c_str()), 0);
    ProcessResult cycle = talvir_test::runProcess(wineOptions(kWindowsProducer, made));
    EXPECT_TRUE(cycle.exitedWith(1)) << cycle.describe();
    EXPECT_NE(cycle.standardError.find("directory cycle: a/b/back leads back"), std::string::npos) << cycle.describe();
    // The refused run leaves no partial output: the open temporary is removed all the same.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(scratch_.path().c_str()), closedir);
    ASSERT_TRUE(folder);
    while (struct dirent* entry = readdir(folder.get())) {
        EXPECT_EQ(std::string(entry->d_name).find(".tmp-"), std::string::npos) << entry->d_name;
    }
}

}  // namespace
