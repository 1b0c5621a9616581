// build_test.cpp - talvir-pack build: real Linux launchers, and the generated constants
// checked through a stand-in launcher library that prints what it was linked with.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::runProcess;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

const std::string kLinuxStage = std::string(TALVIR_STAGE_ROOT) + "/linux";

bool haveProgram(const std::string& name) {
    ProcessOptions options;
    options.argv = {"sh", "-c", "command -v " + name};
    return runProcess(options).exitedWith(0);
}

ProcessResult run(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    return runProcess(options);
}

// True when the ELF file asks for no program interpreter and no dynamic linking.
void expectStaticElf(const std::string& image) {
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        size_t at = header.e_phoff + i * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, image.size());
        memcpy(&segment, image.data() + at, sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "has a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

class LinuxLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kLinuxStage + "/libtalvir_launcher.a").c_str(), R_OK) != 0) {
            GTEST_SKIP() << "no launcher library staged in " << kLinuxStage;
        }
        makeFixtureTree(dir, "app");
    }
    ScratchDir dir{"pack"};
};

TEST_F(LinuxLauncher, IsAStaticExecutableThatCarriesTheBlock) {
    ProcessResult block =
        runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output", dir.file("app.qev")});
    ASSERT_TRUE(block.exitedWith(0)) << block.describe();
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                   dir.file("launcher"), "--library-dir", kLinuxStage});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ASSERT_EQ(access(dir.file("launcher").c_str(), X_OK), 0);

    std::string image = readFile(dir.file("launcher"));
    // A sanitizer build links its launchers dynamically, as its run time needs.
    if (readFile(kLinuxStage + "/link-flags.txt").find("-static") != std::string::npos) {
        expectStaticElf(image);
    }
    EXPECT_NE(image.find(readFile(dir.file("app.qev"))), std::string::npos) << "the block is not in the launcher";
    // The block's SHA-256 is built in as its identity.
    ProcessOptions sha256sum;
    sha256sum.argv = {"sha256sum", dir.file("app.qev")};
    ProcessResult digest = runProcess(sha256sum);
    ASSERT_TRUE(digest.exitedWith(0)) << digest.describe();
    std::string identity;
    for (size_t i = 0; i < 64; i += 2) identity.push_back((char)std::stoi(digest.standardOutput.substr(i, 2), nullptr, 16));
    EXPECT_NE(image.find(identity), std::string::npos) << "the block's identity is not in the launcher";
    EXPECT_NE(image.find("{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}"), std::string::npos);

    ProcessResult fromLauncher = runPack({"list", dir.file("launcher")});
    ProcessResult fromBlock = runPack({"list", dir.file("app.qev")});
    ASSERT_TRUE(fromLauncher.exitedWith(0)) << fromLauncher.describe();
    EXPECT_EQ(fromLauncher.standardOutput, fromBlock.standardOutput);
}

TEST_F(LinuxLauncher, ReadyBlocksAreCheckedUnlessToldNot) {
    writeFile(dir.file("bad.qev"), wrapBlock(compressFrame(entryStream({{u"main", "x", std::nullopt, 7}}))));
    std::vector<std::string> arguments = {"build", "--attached-data", dir.file("bad.qev"), "--output",
                                          dir.file("launcher"), "--library-dir", kLinuxStage};
    ProcessResult refused = runPack(arguments);
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
    EXPECT_NE(refused.standardError.find("is broken: checksum mismatch in main"), std::string::npos)
        << refused.describe();
    EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);

    arguments.push_back("--no-check");
    ProcessResult accepted = runPack(arguments);
    EXPECT_TRUE(accepted.exitedWith(0)) << accepted.describe();
    EXPECT_EQ(access(dir.file("launcher").c_str(), X_OK), 0);
}

// A stand-in for the launcher library: its main() prints the build
// constants and copies the attached data to the file named by argv[1].
const char* const kLinuxStandIn = R"(
#include <stdint.h>
#include <stdio.h>
extern "C" {
extern const char talvirBuildSpec[], talvirBuildProduct[], talvirBuildVersion[];
extern const char talvirBuildFileVersion[], talvirBuildProductVersion[];
extern const uint8_t attachedData[];
extern const uint64_t attachedDataLength;
extern const uint8_t talvirBuildPrune;
}
int main(int, char** argv) {
    printf("spec=%s\nproduct=%s\nversion=%s\nfile=%s\nproductVersion=%s\naligned=%d\nprune=%d\n",
           talvirBuildSpec, talvirBuildProduct, talvirBuildVersion, talvirBuildFileVersion,
           talvirBuildProductVersion, (int)((uintptr_t)attachedData % 16 == 0), (int)talvirBuildPrune);
    FILE* out = fopen(argv[1], "wb");
    fwrite(attachedData, 1, attachedDataLength, out);
    return fclose(out) == 0 ? 0 : 1;
}
)";

// Builds a stage directory holding a stand-in library made from source.
void makeStandInStage(const ScratchDir& dir, const std::string& stage, const std::string& compiler,
                      const std::string& archiver, const std::string& source) {
    dir.write(stage + "/standin.cpp", source);
    ProcessResult compile =
        run({compiler, "-c", "-o", dir.file(stage + "/standin.o"), dir.file(stage + "/standin.cpp")});
    ASSERT_TRUE(compile.exitedWith(0)) << compile.describe();
    for (const char* library : {"libtalvir_launcher.a", "libzstd.a", "libz.a"}) {
        std::vector<std::string> argv = {archiver, "rcs", dir.file(stage + "/" + library)};
        if (std::string(library) == "libtalvir_launcher.a") argv.push_back(dir.file(stage + "/standin.o"));
        ProcessResult archive = run(argv);
        ASSERT_TRUE(archive.exitedWith(0)) << archive.describe();
    }
}

TEST(BuildConstants, TextsAndBlockReachTheLauncherExactly) {
    if (!haveProgram("g++") || !haveProgram("ar")) GTEST_SKIP() << "no g++ or ar";
    ScratchDir dir("pack");
    makeStandInStage(dir, "stage", "g++", "ar", kLinuxStandIn);
    // A block path the assembler and the compiler both have to be told about carefully.
    std::string odd = "we\"ird \\ d\xc3\xafr ?\?/";
    std::string block = wrapBlock(compressFrame(entryStream({{u"main", "payload"}})));
    writeFile(dir.file(odd + "b.qev"), block);

    ProcessResult build =
        runPack({"build", "--attached-data", dir.file(odd + "b.qev"), "--output", dir.file("launcher"),
                 "--library-dir", dir.file("stage"), "--product", "Qu\"o\\rv\xc3\xa4ne", "--app-version", "2.5-\xe2\x82\xac",
                 "--spec", "{TEMP}/x y", "--file-version", "3.4", "--product-version", "9"});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessResult launched = run({dir.file("launcher"), dir.file("copy.qev")});
    ASSERT_TRUE(launched.exitedWith(0)) << launched.describe();
    EXPECT_EQ(launched.standardOutput,
              "spec={TEMP}/x y\nproduct=Qu\"o\\rv\xc3\xa4ne\nversion=2.5-\xe2\x82\xac\nfile=3.4\nproductVersion=9\n"
              "aligned=1\nprune=0\n");
    EXPECT_EQ(readFile(dir.file("copy.qev")), block);
}

TEST(BuildConstants, DefaultsForLinux) {
    if (!haveProgram("g++") || !haveProgram("ar")) GTEST_SKIP() << "no g++ or ar";
    ScratchDir dir("pack");
    makeStandInStage(dir, "stage", "g++", "ar", kLinuxStandIn);
    dir.write("app/bin/my-tool.sh", "m");
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/my-tool.sh", "--output",
                                   dir.file("launcher")},
                                  {{"TALVIR_PACK_LIBRARY_DIR", dir.file("stage")}});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessResult launched = run({dir.file("launcher"), dir.file("copy.qev")});
    ASSERT_TRUE(launched.exitedWith(0)) << launched.describe();
    // One tree per product, version and block; the product is the main program's name.
    EXPECT_EQ(launched.standardOutput,
              "spec={CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}\nproduct=my-tool\nversion=1.0.1\n"
              "file=1.0.1\nproductVersion=1.0.1\naligned=1\nprune=1\n");
    ProcessResult verify = runPack({"verify", dir.file("copy.qev")});
    EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
}

TEST(BuildConstants, PruneFollowsTheTemplatesLastFolderUnlessChosen) {
    if (!haveProgram("g++") || !haveProgram("ar")) GTEST_SKIP() << "no g++ or ar";
    ScratchDir dir("pack");
    makeStandInStage(dir, "stage", "g++", "ar", kLinuxStandIn);
    dir.write("app/main", "m");
    struct Case {
        std::vector<std::string> options;
        const char* prune;
    };
    for (const Case& c : {
             Case{{}, "prune=1"},
             Case{{"--no-prune"}, "prune=0"},
             Case{{"--spec", "{TEMP}/app/{VERSION}"}, "prune=1"},
             Case{{"--spec", "{TEMP}/app/run-{pid}"}, "prune=1"},
             Case{{"--spec", "{TEMP}/app/{Random}"}, "prune=1"},
             Case{{"--spec", "{TEMP}/app/{TIME_US}"}, "prune=1"},
             Case{{"--spec", "{TEMP}/{VERSION}/app"}, "prune=0"},
             Case{{"--spec", "/opt/app/{PRODUCT}"}, "prune=0"},
             Case{{"--spec", "{TEMP}/app", "--prune"}, "prune=1"},
         }) {
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "main", "--output",
                                              dir.file("launcher"), "--library-dir", dir.file("stage")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult build = runPack(arguments);
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        ProcessResult launched = run({dir.file("launcher"), dir.file("copy.qev")});
        EXPECT_NE(launched.standardOutput.find(c.prune), std::string::npos)
            << (c.options.empty() ? "default" : c.options.back()) << ": " << launched.standardOutput;
    }
}

TEST(BuildErrors, MissingStageCompilerOrFailedLink) {
    ScratchDir dir("pack");
    dir.write("app/main", "m");
    // Archives that are no archives: the link itself must fail.
    for (const char* library : {"libtalvir_launcher.a", "libzstd.a", "libz.a"}) dir.write(std::string("junk/") + library, "junk");
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        std::vector<std::pair<std::string, std::string>> environment;
        int exitCode;
        const char* message;
    };
    for (const Case& c : {
             Case{"no stage", {"--library-dir", "/nonexistent/stage"}, {}, 1,
                  "launcher library for linux is not in /nonexistent/stage (libtalvir_launcher.a is missing)"},
             Case{"no compiler", {"--library-dir", dir.file("junk")}, {{"CXX", "/nonexistent/c++"}}, 1,
                  "cannot run /nonexistent/c++"},
             Case{"link fails", {"--library-dir", dir.file("junk")}, {{"CXX", "g++"}}, 1, "failed: g++ exited with status 1"},
             Case{"both inputs", {"--attached-data", "x.qev"}, {}, 2,
                  "--attached-data and --input contradict each other"},
             Case{"bad target", {"--target", "mac"}, {}, 2, "--target must be linux or windows"},
             Case{"windows file version", {"--target", "windows", "--file-version", "1.x"}, {}, 1,
                  "file version '1.x' must be one to four numbers"},
             Case{"windows five parts", {"--target", "windows", "--file-version", "1.2.3.4.5"}, {}, 1,
                  "must be one to four numbers"},
         }) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "main", "--output",
                                              dir.file("launcher")};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ProcessResult result = runPack(arguments, c.environment);
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
        EXPECT_NE(access(dir.file("launcher.exe").c_str(), F_OK), 0);
    }
}

TEST(BuildConstants, CMakeFunctionBuildsTheLauncherAndRebuildsOnChange) {
    if (!haveProgram("g++") || !haveProgram("ar") || !haveProgram("make")) GTEST_SKIP() << "no g++, ar or make";
    ScratchDir dir("pack");
    makeStandInStage(dir, "stage", "g++", "ar", kLinuxStandIn);
    dir.write("app/main", "first");
    dir.write("project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
              "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
              "talvir_add_launcher(NAME app_launcher INPUT \"" + dir.file("app") + "\" MAIN main OUTPUT "
              "${CMAKE_BINARY_DIR}/app SPEC \"{TEMP}/with space\" PRODUCT \"P \\\"q\\\"\" APP_VERSION 4.2 LEVEL 9)\n");
    std::vector<std::pair<std::string, std::string>> environment = {{"TALVIR_PACK_LIBRARY_DIR", dir.file("stage")}};
    auto cmake = [&](std::vector<std::string> arguments) {
        ProcessOptions options;
        options.argv = {TALVIR_CMAKE_COMMAND};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.setEnvironment = environment;
        ProcessResult result = runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    };
    cmake({"-S", dir.file("project"), "-B", dir.file("build"), "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
    cmake({"--build", dir.file("build")});
    ProcessResult first = run({dir.file("build/app"), dir.file("first.qev")});
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_NE(first.standardOutput.find("spec={TEMP}/with space\nproduct=P \"q\"\nversion=4.2\n"), std::string::npos)
        << first.standardOutput;

    // A changed input file must lead to a new launcher on the next build.
    // The old launcher is dated back, so that no clock granularity hides the change.
    struct timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("build/app").c_str(), past, 0), 0);
    dir.write("app/main", "second");
    cmake({"--build", dir.file("build")});
    ProcessResult second = run({dir.file("build/app"), dir.file("second.qev")});
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_NE(readFile(dir.file("second.qev")), readFile(dir.file("first.qev")));
}

// What a user of the installed producer does: one install, then a project of its own.
TEST(Installed, FindPackageThenTalvirAddLauncherBuildsALauncherThatRuns) {
    if (access((kLinuxStage + "/libtalvir_launcher.a").c_str(), R_OK) != 0) GTEST_SKIP() << "no launcher library";
    if (!haveProgram("make")) GTEST_SKIP() << "no make";
    ScratchDir dir("pack");
    auto cmake = [&](std::vector<std::string> arguments) {
        ProcessOptions options;
        options.argv = {TALVIR_CMAKE_COMMAND};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        ProcessResult result = runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return result;
    };
    cmake({"--install", TALVIR_BINARY_DIR, "--prefix", dir.file("prefix")});
    ASSERT_EQ(access(dir.file("prefix/bin/talvir-pack").c_str(), X_OK), 0);
    ASSERT_EQ(access(dir.file("prefix/lib/talvir/linux/libtalvir_launcher.a").c_str(), R_OK), 0);
    ASSERT_EQ(access(dir.file("prefix/lib/cmake/TalvirOnefile/TalvirOnefileConfig.cmake").c_str(), R_OK), 0);

    dir.write("project/app/bin/hello", "#!/bin/sh\necho \"hello from $0\"\n", 0755);
    dir.write("project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
              "find_package(TalvirOnefile 0.1 REQUIRED)\n"
              "talvir_add_launcher(NAME hello_launcher INPUT ${CMAKE_CURRENT_SOURCE_DIR}/app MAIN bin/hello\n"
              "                    OUTPUT ${CMAKE_BINARY_DIR}/hello SPEC \"{TEMP}/hello-{VERSION}\" APP_VERSION 2.0)\n");
    ProcessResult configured = cmake({"-S", dir.file("project"), "-B", dir.file("build"),
                                      "-DCMAKE_PREFIX_PATH=" + dir.file("prefix")});
    EXPECT_NE(configured.standardOutput.find("Configuring done"), std::string::npos);
    cmake({"--build", dir.file("build")});
    ProcessOptions launch;
    launch.argv = {dir.file("build/hello")};
    launch.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
    dir.makeDirectory("tmp");
    ProcessResult launched = runProcess(launch);
    EXPECT_TRUE(launched.exitedWith(0)) << launched.describe();
    EXPECT_EQ(launched.standardOutput.find("hello from "), 0u) << launched.describe();
    EXPECT_EQ(access(dir.file("tmp/hello-2.0/bin/hello").c_str(), X_OK), 0);
}

// The Windows stand-in returns a value computed from the constants; it is only
// linked here, not run.
const char* const kWindowsStandIn = R"(
#include <windows.h>
#include <stdint.h>
extern "C" {
extern const wchar_t talvirBuildSpec[], talvirBuildProduct[], talvirBuildVersion[];
extern const wchar_t talvirBuildFileVersion[], talvirBuildProductVersion[];
extern const uint8_t attachedData[];
extern const uint64_t attachedDataLength;
}
extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return (int)(attachedData[attachedDataLength - 1] + talvirBuildSpec[0] + talvirBuildProduct[0] +
                 talvirBuildVersion[0] + talvirBuildFileVersion[0] + talvirBuildProductVersion[0]);
}
)";

// The smallest valid icon: one 1x1 32-bit image.
std::string tinyIcon() {
    std::string icon("\0\0\1\0\1\0", 6);
    std::string image(40, '\0');
    image[0] = 40;                 // header size
    image[4] = 1;                  // width
    image[8] = 2;                  // height: image and mask
    image[12] = 1;                 // planes
    image[14] = 32;                // bits per pixel
    image += std::string(4, '\x7f');  // the pixel
    image += std::string(4, '\0');    // the mask row
    std::string entry(16, '\0');
    entry[0] = 1, entry[1] = 1, entry[4] = 1, entry[6] = 32;
    entry[8] = static_cast<char>(image.size());
    entry[12] = 22;  // offset of the image
    return icon + entry + image;
}

TEST(BuildWindows, ResourcesAndConstantsLinkWithTheMinGWTools) {
    if (!haveProgram("x86_64-w64-mingw32-g++-posix") || !haveProgram("x86_64-w64-mingw32-windres")) {
        GTEST_SKIP() << "no MinGW tools";
    }
    ScratchDir dir("pack");
    makeStandInStage(dir, "stage", "x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-ar", kWindowsStandIn);
    dir.write("stage/talvir.ico", tinyIcon());
    dir.write("stage/launcher.manifest.in",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
              "<assemblyIdentity type=\"win32\" name=\"Holmbrand.Launcher\" version=\"@FILE_VERSION@\"/>\n"
              "<description>@PRODUCT@</description>\n</assembly>\n");
    dir.write("stage/launcher.rc.in",
              "#include <winresrc.h>\n"
              "1 ICON \"@ICON@\"\n"
              "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"@MANIFEST@\"\n"
              "VS_VERSION_INFO VERSIONINFO\nFILEVERSION @FILE_VERSION_COMMAS@\nPRODUCTVERSION @FILE_VERSION_COMMAS@\n"
              "BEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904B0\"\n  BEGIN\n"
              "   VALUE \"ProductName\", \"@PRODUCT@\"\n   VALUE \"FileVersion\", \"@FILE_VERSION@\"\n"
              "   VALUE \"ProductVersion\", \"@PRODUCT_VERSION@\"\n  END\n END\n"
              " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n");
    dir.write("app/main.exe", minimalPeImage());

    ProcessResult build = runPack({"build", "--target", "windows", "--input", dir.file("app"), "--main",
                                   "main.exe", "--output", dir.file("launcher"), "--library-dir", dir.file("stage"),
                                   "--product", "A \"quoted\" & <b>", "--file-version", "1.0.1"});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    EXPECT_NE(build.standardOutput.find("launcher.exe"), std::string::npos);
    ASSERT_EQ(access(dir.file("launcher.exe").c_str(), F_OK), 0);

    ProcessResult resources = run({"x86_64-w64-mingw32-windres", "-i", dir.file("launcher.exe"), "-O", "rc"});
    ASSERT_TRUE(resources.exitedWith(0)) << resources.describe();
    const std::string& rc = resources.standardOutput;
    EXPECT_NE(rc.find("FILEVERSION 1, 0, 1, 0"), std::string::npos) << rc;
    EXPECT_NE(rc.find("A \"\"quoted\"\" & <b>"), std::string::npos) << rc;
    EXPECT_NE(rc.find("&amp; &lt;b&gt;"), std::string::npos) << "manifest not XML-escaped:\n" << rc;
    ProcessResult objdump = run({"x86_64-w64-mingw32-objdump", "-p", dir.file("launcher.exe")});
    EXPECT_NE(objdump.standardOutput.find("(Windows GUI)"), std::string::npos) << objdump.describe();
    EXPECT_NE(objdump.standardOutput.find("SizeOfStackReserve\t0000000001000000"), std::string::npos)
        << objdump.describe();

    ProcessResult list = runPack({"list", dir.file("launcher.exe")});
    EXPECT_TRUE(list.exitedWith(0)) << list.describe();
    EXPECT_NE(list.standardOutput.find("  main.exe\n"), std::string::npos) << list.describe();
}

}  // namespace
