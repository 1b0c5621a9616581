// aarch64_test.cpp - Linux aarch64 launchers written from their stub and run under qemu-aarch64-static.
//
// The emulator runs the launcher; the program it becomes is a shell script,
// which the host runs itself (no aarch64 program can be started from inside
// the emulator without the system's binfmt handler). Without the aarch64 stub
// or the emulator these tests are skipped, unless TALVIR_REQUIRE_AARCH64=1
// makes that a failure (tools/test).
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using talvir_test::ProcessResult;

namespace {

const std::string kStub = std::string(TALVIR_STAGE_ROOT) + "/stub-linux-aarch64";
const std::string kEmulator = "/usr/bin/qemu-aarch64-static";

// Prints each argument on a line of its own, then exits with the status in $EXIT.
const char* const kScript = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nexit ${EXIT:-0}\n";

class Aarch64Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kStub.c_str(), R_OK) != 0 || access(kEmulator.c_str(), X_OK) != 0) {
            const char* required = getenv("TALVIR_REQUIRE_AARCH64");
            if (required && std::string(required) == "1") FAIL() << "the aarch64 stub or qemu-aarch64-static is missing";
            GTEST_SKIP() << "no aarch64 stub or no qemu-aarch64-static";
        }
    }
    std::string build(const std::map<std::string, std::string>& files) {
        world.stageApplication(files);
        world.scratch().write("app/bin/app", kScript, 0755);
        return world.build("launcher", {"--target", "linux-aarch64"});
    }
    ProcessResult run(const std::string& launcher, const std::vector<std::string>& arguments,
                      const std::string& exitStatus = "0") {
        talvir_test::ProcessOptions options = world.options(launcher, arguments);
        options.argv.insert(options.argv.begin(), kEmulator);
        options.setEnvironment.push_back({"EXIT", exitStatus});
        return talvir_test::runProcess(options);
    }
    e2e::LauncherWorld world{"aarch64"};
};

TEST_F(Aarch64Launcher, UnpacksThenOnlyVerifies) {
    std::string launcher = build({{"data/greeting.txt", "hello\n"}, {"empty", ""}});
    ASSERT_FALSE(launcher.empty());
    ProcessResult first = run(launcher, {});
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_EQ(talvir_test::readFile(world.targetDir() + "/data/greeting.txt"), "hello\n");
    EXPECT_EQ(talvir_test::readFile(world.targetDir() + "/bin/app"), kScript);
    auto before = e2e::statsBelow(world.targetDir());
    ProcessResult second = run(launcher, {});
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    auto after = e2e::statsBelow(world.targetDir());
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, status] : before) {
        if (S_ISDIR(status.st_mode) || path.find(".talvir-state") != std::string::npos) continue;
        EXPECT_EQ(status.st_ino, after.at(path).st_ino) << path;
        EXPECT_EQ(status.st_mtim.tv_nsec, after.at(path).st_mtim.tv_nsec) << path;
    }
}

TEST_F(Aarch64Launcher, ArgumentsAndExitStatusReachTheProgram) {
    std::string launcher = build({});
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = run(launcher, {"plain", "with space", "", "\xc3\xbcnic\xc3\xb6" "de", "*"}, "42");
    EXPECT_TRUE(result.exitedWith(42)) << result.describe();
    EXPECT_EQ(result.standardOutput, "[plain]\n[with space]\n[]\n[\xc3\xbcnic\xc3\xb6" "de]\n[*]\n");
}

TEST_F(Aarch64Launcher, DamagedBlockIsReported) {
    std::string stream = pack_test::entryStream({{u"bin/app", kScript}});
    std::string truncated = pack_test::wrapBlock(pack_test::compressFrame(stream.substr(0, stream.size() - 3)));
    world.stageApplication({});
    std::string launcher = world.buildAround("damaged", truncated, {"--target", "linux-aarch64"});
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = run(launcher, {});
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.standardOutput, "Error, couldn't decode attached data.\n");
}

}  // namespace
