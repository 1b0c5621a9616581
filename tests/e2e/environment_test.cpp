// environment_test.cpp - ordinary machines the launcher must run on: homes and caches through links, no HOME, no /proc, a root temporary folder (Linux).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kFiles = {{"data/greeting.txt", "hello\n"}};

// A home or cache reached through links of the user's own: the application
// runs, and its tree is where the links lead.
TEST(Environment, HomesAndCachesReachedThroughLinksRun) {
    LauncherWorld world("links");
    world.stageApplication(kFiles);
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    auto app = e2e::filesBelow(world.appDir());
    struct Case {
        const char* name;
        std::string home;       // HOME, with XDG_CACHE_HOME unset
        std::string treeBelow;  // where the tree must end up
    } cases[] = {
        // Image-based systems: /home -> var/home.
        {"the home's parent is a link", world.scratch().file("x/homes/u"), world.scratch().file("x/var/home/u/.cache")},
        {"the cache is a link to another disk", world.scratch().file("h2"), world.scratch().file("other-disk/cache")},
    };
    world.scratch().makeDirectory("x/var/home/u");
    world.scratch().symlink("var/home", "x/homes");
    world.scratch().makeDirectory("h2");
    world.scratch().makeDirectory("other-disk/cache");
    world.scratch().symlink("../other-disk/cache", "h2/.cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options = world.options(launcher);
        options.setEnvironment[0].second = c.home;
        options.setEnvironment.erase(options.setEnvironment.begin() + 1);
        options.unsetEnvironment.push_back("XDG_CACHE_HOME");
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, "child-started\n");
        EXPECT_EQ(e2e::treeDifference(app, e2e::payloadBelow(c.treeBelow + "/Holmbrand/QuorvaneVessik/1.0.1")), "");
    }
}

// Without HOME, the account's home; without an account either, the cause
// and then the failure the template's expansion always gave.
TEST(Environment, WithoutHomeTheAccountsHomeServes) {
    if (!e2e::isRoot()) GTEST_SKIP() << "the account is made and switched to as root";
    e2e::TestAccount account;
    if (!e2e::ensureTestAccount(&account)) GTEST_SKIP() << "no account could be made";
    LauncherWorld world("no-home");
    ASSERT_EQ(chmod(world.scratch().path().c_str(), 0755), 0);
    world.stageApplication(kFiles);
    const std::string product = "talvir-env-test-" + std::to_string(getpid());
    std::string launcher = world.build("launcher", {"--spec", "{CACHE_DIR}/" + product});
    ASSERT_FALSE(launcher.empty());
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    std::string productFolder = account.home + "/.cache/" + product;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
    } cases[] = {
        {"env -i", {}},
        {"HOME empty", {{"HOME", ""}}},
        {"HOME relative", {{"HOME", "relative/home"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(productFolder);
        ProcessOptions options;
        options.clearEnvironment = true;
        options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                        "--regid=" + std::to_string(account.group), "--init-groups", launcher};
        options.setEnvironment = c.environment;
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, "child-started\n");
        EXPECT_TRUE(fs::is_directory(productFolder)) << "no tree in the account's own cache";
    }
    fs::remove_all(productFolder);

    // A uid that no entry names, with no HOME.
    ProcessOptions options;
    options.clearEnvironment = true;
    options.argv = {"/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", launcher};
    ProcessResult result = talvir_test::runProcess(options);
    EXPECT_TRUE(result.signaled && result.signal == SIGABRT) << result.describe();
    EXPECT_EQ(result.standardError,
              "Cause: HOME is not set to a full path and the user (uid 4321) has no home in /etc/passwd.\n"
              "Error, couldn't runtime expand spec '{CACHE_DIR}/" + product + "'.\n");
}

// {TEMP} with TMPDIR=/ is the root itself, not nothing: for a user that is
// not root, a folder of root's, refused with its reason.
TEST(Environment, ARootTemporaryFolderStaysTheRoot) {
    if (!e2e::isRoot()) GTEST_SKIP() << "run as an account of its own, so that nothing is ever written at the root";
    e2e::TestAccount account;
    if (!e2e::ensureTestAccount(&account)) GTEST_SKIP() << "no account could be made";
    LauncherWorld world("root-temp");
    ASSERT_EQ(chmod(world.scratch().path().c_str(), 0755), 0);
    world.stageApplication(kFiles);
    std::string launcher = world.build("launcher", {"--spec", "{TEMP}"});
    ASSERT_FALSE(launcher.empty());
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    ProcessOptions options;
    options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                    "--regid=" + std::to_string(account.group), "--init-groups", launcher};
    options.setEnvironment = {{"TMPDIR", "/"}};
    ProcessResult result = talvir_test::runProcess(options);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.standardError,
              "Error, refusing target directory '/': another user owns it or can write to it.\n"
              "Cause: '/': another user owns it.\n");
}

// In a mount namespace whose /proc is an empty file system: the path the
// launcher was started by serves, however it was started, and gives the
// same tree and folder as /proc would; a start by descriptor alone names no
// file, and says so before it ends.
TEST(Environment, WithoutProcTheStartPathServes) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a mount namespace needs root";
    if (system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    LauncherWorld world("no-proc");
    world.stageApplication(kFiles);
    std::string launcher = world.build("launcher", {"--spec", world.cacheDir() + "/{PROGRAM_BASE}"});
    ASSERT_FALSE(launcher.empty());
    if (e2e::isDynamicallyLinked(launcher)) {
        GTEST_SKIP() << "a launcher linked dynamically (sanitizer build) has a run time that needs /proc";
    }
    world.scratch().symlink("launcher", "by-link");
    std::string folder = world.scratch().path();
    std::string expectedTree = world.cacheDir() + launcher;
    auto app = e2e::filesBelow(world.appDir());
    struct Case {
        const char* name;
        std::string command;  // run in the scratch folder
    } cases[] = {
        {"by an absolute path", "'" + launcher + "'"},
        {"by a relative path", "./launcher"},
        {"through PATH", "launcher"},
        {"through a link", "./by-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(world.cacheDir());
        ProcessOptions options = world.options(launcher, {}, "env");
        options.argv = {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs none /proc && cd '" + folder + "' && test ! -e /proc/self && PATH=\"$PWD:$PATH\" exec " +
                            c.command};
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(e2e::childVariable(result.standardOutput, "TALVIR_ONEFILE_DIRECTORY"), folder);
        EXPECT_EQ(e2e::treeDifference(app, e2e::payloadBelow(expectedTree)), "");
    }
    ProcessOptions options = world.options(launcher);
    options.argv = {"unshare", "-m", "sh", "-c",
                    "mount -t tmpfs none /proc && exec python3 -c 'import os, sys; "
                    "os.execve(os.open(sys.argv[1], os.O_RDONLY), [\"launcher\"], dict(os.environ))' '" +
                        launcher + "'"};
    if (system("python3 -c 'import os; os.execve' 2>/dev/null") != 0) return;
    ProcessResult result = talvir_test::runProcess(options);
    EXPECT_TRUE(result.signaled && result.signal == SIGABRT) << result.describe();
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind("Cause: ", 0), 0u) << result.describe();
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
}

}  // namespace
