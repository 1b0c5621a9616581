// faults_test.cpp - launchers under stress: concurrent starts, kills mid-write, full disks, hostile blocks.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessResult;

namespace {

// Drives freshly built launchers through races, kills, full file systems, refused target folders
// and malformed blocks, then checks exit status, messages and the files on disk. Tests that run a
// launcher take their paths and environment from a LauncherWorld, and the tree ones compare the
// unpacked files with those staged below appDir(). hostileBlocks() feeds the last two tests: one
// puts each block into a launcher, the other hands it to the pack tool as a file. Cases that mount
// a tmpfs need root and skip without it. Tests that loop over one cache empty or remount it
// between rounds, so that an earlier tree cannot make a later round pass.
TEST(Faults, LaunchersStartedTogetherAllRunTheirChildOnACompleteTree) {
    LauncherWorld world("concurrent");
    world.stageApplication(e2e::bulkyFiles(40, 64 * 1024, 1, 7));
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    std::map<std::string, std::string> app = e2e::filesBelow(world.appDir());
    const int kRounds = 5;
    const int kLaunchers = 8;
    for (int round = 0; round < kRounds; ++round) {
        // With the cache emptied, all eight launchers of a round race to unpack, where a finished
        // tree would leave them nothing to write.
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        // Starting and waiting are separate loops: waiting inside the first one would run the
        // launchers one after another and test no overlap.
        std::vector<std::unique_ptr<talvir_test::RunningProcess>> running;
        for (int i = 0; i < kLaunchers; ++i) {
            running.push_back(std::make_unique<talvir_test::RunningProcess>(world.options(launcher, {}, "tree")));
        }
        for (auto& process : running) e2e::expectCompleteListing(process->wait(), app);
        // The comparison is exact, so a stray file fails it as much as a missing one; the kill
        // test below is laxer and lets .talvir-partial files remain.
        EXPECT_EQ(e2e::filesBelow(world.targetDir()), app) << "round " << round;
    }
}

// Sweeps the moment of the kill across the unpacking, checks what the kill left, then starts the
// launcher again on those remains without clearing them. The second start must give its child a
// complete tree whatever state it finds.
TEST(Faults, KilledMidWayTheNextStartCompletesTheTree) {
    LauncherWorld world("killed");
    world.stageApplication(e2e::bulkyFiles(60, 256 * 1024, 2, 7));
    std::string launcher = world.build("launcher", {"--level", "1"});
    ASSERT_FALSE(launcher.empty());
    std::map<std::string, std::string> app = e2e::filesBelow(world.appDir());
    const int kKillPoints = 24;
    int interrupted = 0;
    for (int point = 0; point < kKillPoints; ++point) {
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        {
            talvir_test::RunningProcess process(world.options(launcher, {}, "exit:0"));
            // The delay grows by 1.5 ms a point: point 0 kills at once, point 10 after 15 ms,
            // point 23 after 34.5 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(1500 * point));
            process.signalProcess(SIGKILL);
            ProcessResult killed = process.wait();
            // A launcher that ended before the signal reached it is not signaled, so only kills
            // that really ended a process are counted.
            if (killed.signaled) ++interrupted;
        }
        // Whatever the kill left, no file of the tree is partly written.
        for (const auto& [path, content] : e2e::filesBelow(world.targetDir())) {
            // A file still being written carries .talvir-partial in its path and may be
            // incomplete; any other path must already hold its final content.
            if (path.find(".talvir-partial") != std::string::npos) continue;
            // This has to be an ASSERT: app.at() below throws for a path the application does not
            // have.
            ASSERT_TRUE(app.count(path)) << "stray file " << path;
            EXPECT_EQ(content, app.at(path)) << "partly written " << path << " at point " << point;
        }
        e2e::expectCompleteListing(world.run(launcher, {}, "tree"), app);
        auto tree = e2e::filesBelow(world.targetDir());
        // erase() returns the iterator after the removed element, so the loop header has no
        // increment of its own. Partial files of the killed run may outlive the second start and
        // are dropped before the comparison.
        for (auto it = tree.begin(); it != tree.end();) {
            it = it->first.find(".talvir-partial") != std::string::npos ? tree.erase(it) : std::next(it);
        }
        EXPECT_EQ(tree, app) << "point " << point;
    }
    RecordProperty("kills_during_unpacking", interrupted);
    // The kill points depend on the machine's speed. Were every launcher to finish before its
    // kill, the checks above would pass without having tested an interruption.
    EXPECT_GT(interrupted, 0) << "no kill landed before the launcher ended";
}

// Mounts a 1 MiB tmpfs over the cache, too small for the staged files, and expects status 2 with
// the failed write named. The same file system is then enlarged, and the next start must complete
// the tree.
TEST(Faults, FullDiskReportsTheWriteAndTheNextStartCompletes) {
    if (!e2e::isRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    LauncherWorld world("full-disk");
    world.stageApplication(e2e::bulkyFiles(4, 512 * 1024, 3, 7));
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    std::string cache = world.cacheDir();
    // The mode matters: the root of a tmpfs is 01777 by default, which would put the target below
    // a folder shared with other users instead of a private one.
    if (mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        GTEST_SKIP() << "tmpfs mount refused: " << strerror(errno);
    }
    // Locals are destroyed in reverse order, so the unmount comes before world's own destructor,
    // and it also happens when a failed ASSERT returns early. MNT_DETACH detaches the mount even
    // while something still uses it.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{cache};
    ProcessResult full = world.run(launcher);
    EXPECT_TRUE(full.exitedWith(2)) << full.describe();
    // The cause names the file that found no room.
    EXPECT_EQ(e2e::writeFailureDifference(
                  full.standardError,
                  "Error, couldn't unpack file to target path. ([Error 28] No space left on device)\n",
                  world.targetDir()),
              "");
    // A remount changes the size but keeps the contents, so the second start works on what the
    // failed one left behind.
    ASSERT_EQ(mount("tmpfs", cache.c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0700"), 0) << strerror(errno);
    e2e::expectCompleteListing(world.run(launcher, {}, "tree"), e2e::filesBelow(world.appDir()));
}

// A file system with no room for one more file where the launcher's own
// state goes: the refusal names that very path and the system's reason.
TEST(Faults, NoRoomForTheStateNamesThePathAndWhy) {
    if (!e2e::isRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    LauncherWorld world("full-state");
    world.stageApplication({});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    std::string cache = world.cacheDir();
    // The mount's root and the three folders down to the target take four.
    struct Case {
        // The limit counts every inode of the mount. With 4, the folders down to the target use
        // them all and .talvir-state fails; with 5, that folder is made and in-use fails; with 6,
        // in-use fits too and lock fails.
        const char* inodes;
        const char* path;  // below the target
    } cases[] = {
        {"4", "/.talvir-state"},
        {"5", "/.talvir-state/in-use"},
        {"6", "/.talvir-state/lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string options = std::string("nr_inodes=") + c.inodes + ",mode=0700";
        if (mount("tmpfs", cache.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "tmpfs mount refused: " << strerror(errno);
        }
        ProcessResult result = world.run(launcher);
        // Unmounted before the checks, so that the next case mounts on the bare cache folder and a
        // failed expectation leaves nothing mounted.
        umount2(cache.c_str(), MNT_DETACH);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(result.standardError, "Error, refusing target directory '" + world.targetDir() +
                                            "': it cannot be reached, made or locked.\nCause: '" + world.targetDir() +
                                            c.path + "': the launcher's state folder or lock cannot be made there: "
                                            "No space left on device.\n");
    }
}

// The target exists with mode 0500, so it can be read and entered but nothing can be made in it.
// The launcher must stop at its state folder, the first thing it makes there.
TEST(Faults, TargetWithoutWritePermission) {
    LauncherWorld world("read-only");
    world.stageApplication({{"data/x", "x"}});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    std::string target = world.targetDir();
    // This must spell the same folder as targetDir(), since the chmod below acts on that path.
    world.scratch().makeDirectory("cache/Holmbrand/QuorvaneVessik/1.0.1");
    ASSERT_EQ(chmod(target.c_str(), 0500), 0);
    talvir_test::ProcessOptions options = world.options(launcher);
    if (e2e::isRoot()) {
        // Root ignores permissions: run as nobody, in a cache nobody owns... but may use.
        ASSERT_EQ(chown(world.scratch().path().c_str(), 65534, 65534), 0);
        // Each folder down to the target changes owner, so that the refusal comes from the missing
        // write permission and not from a folder that belongs to another user.
        for (const char* path : {"home", "cache", "cache/Holmbrand", "cache/Holmbrand/QuorvaneVessik",
                                 "cache/Holmbrand/QuorvaneVessik/1.0.1"}) {
            ASSERT_EQ(chown(world.scratch().file(path).c_str(), 65534, 65534), 0);
        }
        // The launcher itself stays root's file, so the other uid needs the read and execute bits
        // for others to start it.
        ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
        // setpriv goes in front and the launcher's own arguments follow unchanged, so the launcher
        // starts with the lowered uid and no supplementary groups.
        options.argv.insert(options.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ProcessResult result = talvir_test::runProcess(options);
    // Nothing is checked or written without the unpacking lock, and it cannot be made there.
    std::string message = "Error, refusing target directory '" + target +
                          "': it cannot be reached, made or locked.\nCause: '" + target +
                          "/.talvir-state': the launcher's state folder or lock cannot be made there: Permission denied.\n";
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.standardError, message);
    chmod(target.c_str(), 0700);
}

// The spec puts the target below TMPDIR, and each case gives that folder another mode. Write
// permission for everyone is refused without the sticky bit and accepted with it, since that bit
// stops users from renaming or deleting each other's entries.
TEST(Faults, TargetThatOthersCouldChangeIsRefused) {
    LauncherWorld world("shared");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", "{TEMP}/app/{VERSION}"});
    ASSERT_FALSE(launcher.empty());
    struct Case {
        const char* name;
        mode_t sharedMode;
        bool refused;
    } cases[] = {
        {"world-writable, no sticky bit", 0777, true},
        {"world-writable with the sticky bit", 01777, false},
        {"private", 0700, false},
    };
    for (const Case& c : cases) {
        // to_string() prints the mode in decimal: 0777 gives tmp-511, 01777 gives tmp-1023 and
        // 0700 gives tmp-448.
        std::string relative = std::string("tmp-") + std::to_string(c.sharedMode);
        std::string shared = world.scratch().file(relative);
        world.scratch().makeDirectory(relative);
        // chmod() sets the exact mode, whereas the mode given at a folder's creation is reduced by
        // the umask.
        ASSERT_EQ(chmod(shared.c_str(), c.sharedMode), 0);
        talvir_test::ProcessOptions options = world.options(launcher);
        options.setEnvironment.push_back({"TMPDIR", shared});
        ProcessResult result = talvir_test::runProcess(options);
        if (c.refused) {
            EXPECT_TRUE(result.exitedWith(2)) << c.name << ": " << result.describe();
            EXPECT_NE(result.standardError.find("Error, refusing target directory"), std::string::npos) << c.name;
            // The refusal must come before any unpacking, so the main program may not be there.
            EXPECT_FALSE(e2e::filesBelow(shared).count("app/1.0.1/bin/app")) << c.name;
        } else {
            EXPECT_TRUE(result.exitedWith(0)) << c.name << ": " << result.describe();
        }
    }
    if (e2e::isRoot()) {
        // A target directory that another user owns.
        std::string shared = world.scratch().file("tmp-448");
        // tmp-448 is the folder of the private case, 0700 in decimal, and its accepted run left
        // the tree there. Only the last folder changes owner, so that ownership alone turns an
        // accepted target into a refused one.
        ASSERT_EQ(chown((shared + "/app/1.0.1").c_str(), 65534, 65534), 0);
        talvir_test::ProcessOptions options = world.options(launcher);
        options.setEnvironment.push_back({"TMPDIR", shared});
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    }
}

// Below a folder that everyone may write to (sticky, as /tmp), a refusal
// that other users caused suggests another TMPDIR or --spec; one the walk
// met in the user's own folders does not, as another TMPDIR is no remedy.
TEST(Faults, TheSharedTemporaryFolderRemedyOnlyWhereOthersAreTheCause) {
    LauncherWorld world("remedy");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", "{TEMP}/app"});
    ASSERT_FALSE(launcher.empty());
    world.scratch().makeDirectory("sticky/writable/app");
    world.scratch().makeDirectory("sticky/own");
    // The link points to its own name, so following it never reaches a folder and the walk ends
    // with too many links.
    world.scratch().symlink("loop", "sticky/own/loop");
    ASSERT_EQ(chmod(world.scratch().file("sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod(world.scratch().file("sticky/writable/app").c_str(), 0777), 0);
    const std::string remedy =
        "Cause: the target lies in a folder other users share; set TMPDIR to a folder of your own, "
        "or build the launcher with a --spec outside it.\n";
    struct Case {
        const char* temporary;
        const char* cause;  // after "Cause: '<the component>'"
        // The folder the cause must name. In the first case it is TMPDIR plus the spec's /app, in
        // the second TMPDIR itself, because the walk cannot get past it.
        const char* component;
        bool remedy;
    } cases[] = {
        {"sticky/writable", ": other users can write to it.\n", "sticky/writable/app", true},
        {"sticky/own/loop", ": too many links on the way.\n", "sticky/own/loop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temporary);
        talvir_test::ProcessOptions options = world.options(launcher);
        options.setEnvironment.push_back({"TMPDIR", world.scratch().file(c.temporary)});
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        std::string cause = "Cause: '" + world.scratch().file(c.component) + "'" + c.cause;
        // Searching with the newline in front skips the error line; at + 1 then drops that
        // newline. The rest is compared whole, so a remedy printed where none belongs fails as
        // well.
        size_t at = result.standardError.find("\nCause: ");
        ASSERT_NE(at, std::string::npos) << result.describe();
        EXPECT_EQ(result.standardError.substr(at + 1), cause + (c.remedy ? remedy : ""));
    }
}

// Hostile blocks: each ends with its message and status, writes nothing
// outside the target directory, and never hangs (the run has a timeout).
struct HostileBlock {
    std::string name;
    std::string block;
    // Exact text expected on standard output, where the launcher's decode and header errors
    // appear; null when the output is not compared.
    const char* standardOutput;
    int exitCode;  // or -SIGNAL
};

// Builds the table from one valid block: entries become a stream, the stream a compressed frame,
// and the frame a block behind a three-byte header. Each case changes one of these layers and
// keeps the others well formed, so that the intended check has to catch it. Two cases with
// repeated names are valid and must succeed.
std::vector<HostileBlock> hostileBlocks() {
    using pack_test::compressFrame;
    using pack_test::entryStream;
    using pack_test::RawEntry;
    using pack_test::wrapBlock;
    const char* kDecode = "Error, couldn't decode attached data.\n";
    const char* kHeader = "Error, couldn't find attached data header.\n";
    std::vector<RawEntry> good = {{u"bin\\app", "#!/bin/sh\nexit 0\n"}, {u"lib\\data", "payload bytes"}};
    std::string stream = entryStream(good);
    std::string block = wrapBlock(compressFrame(stream));
    std::vector<HostileBlock> cases;
    // Cut inside the first name, at the end of the name, inside size, checksum and data.
    for (size_t cut : {size_t(1), size_t(3), size_t(16), size_t(20), size_t(28), size_t(32), size_t(40),
                       stream.size() - 2, stream.size() - 1}) {
        // The stream is cut before it is compressed, so the frame decodes without error and only
        // the reading of the entries can notice the missing bytes.
        cases.push_back({"stream cut at " + std::to_string(cut), wrapBlock(compressFrame(stream.substr(0, cut))),
                         kDecode, 2});
    }
    for (size_t cut : {size_t(0), size_t(2), size_t(3), size_t(5), size_t(12), block.size() - 20}) {
        // Here the finished block is cut. Two bytes are not a whole header, so the header error is
        // due; three bytes are a header with no frame behind it, which is a decode error.
        cases.push_back({"block cut at " + std::to_string(cut), block.substr(0, cut),
                         cut < 3 ? kHeader : kDecode, 2});
    }
    for (size_t bit : {size_t(3 * 8 + 1), size_t(8 * 8 + 4), size_t(block.size() * 8 / 2)}) {
        std::string flipped = block;
        // Bit 25, the first case, is bit 1 of byte 3, the first byte behind the header; bit 68 is
        // bit 4 of byte 8.
        flipped[bit / 8] ^= (char)(1 << (bit % 8));
        cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped, nullptr, -1});
    }
    cases.push_back({"wrong header", "QEW" + block.substr(3), kHeader, 2});
    std::string wide = wrapBlock(compressFrame(stream, 27));
    // Byte 3 + 5 follows the header, the frame's four magic bytes and its descriptor byte. In a
    // Zstandard window descriptor 0x89 has exponent 17 and mantissa 1: 2^(10+17) plus one eighth,
    // which is 2^27 + 2^24 bytes.
    wide[3 + 5] = (char)0x89;  // window descriptor: 2^27 plus one step
    cases.push_back({"window above 2^27", wide, kDecode, 2});
    cases.push_back({"name of 1024 units",
                     wrapBlock(compressFrame(entryStream({{std::u16string(1024, u'n'), "x"}}))), kDecode, 2});
    // Names are stored with backslashes. The list covers steps to a parent, a rooted name, a
    // drive, an empty part, a trailing separator, a lone dot and a forward slash.
    for (const char16_t* name : {u"..\\escape", u"a\\..\\..\\escape", u"\\rooted", u"C:\\drive", u"a\\\\b",
                                 u"a\\", u".", u"a/b"}) {
        // The narrowing copy for the case's label keeps the text intact because these names are
        // plain ASCII.
        cases.push_back({"name " + std::string(name, name + std::char_traits<char16_t>::length(name)),
                         wrapBlock(compressFrame(entryStream({{u"bin\\app", "x"}, {name, "evil"}}))), kDecode, 2});
    }
    // The entry claims 2^40 bytes, 1 TiB, while one byte follows.
    cases.push_back({"size far beyond the stream",
                     wrapBlock(compressFrame(entryStream({{u"bin\\app", "x", uint64_t(1) << 40}}))), kDecode, 2});
    cases.push_back({"duplicated names, later wins",
                     wrapBlock(compressFrame(entryStream({{u"bin\\app", "#!/bin/sh\nexit 0\n"},
                                                          {u"dup", "first"}, {u"dup", "second"}}))),
                     "", 0});
    // Written side by side, the entries of one name still end as the last one.
    std::vector<RawEntry> repeated = {{u"bin\\app", "#!/bin/sh\nexit 0\n"}};
    // Each round adds one dup and three files of some 5000 bytes, so dup occurs 40 times among 120
    // other files before the final one is appended. An earlier dup that finished last would leave
    // a "round" text in place.
    for (int round = 0; round < 40; ++round) {
        repeated.push_back({u"dup", "round " + std::to_string(round)});
        for (int other = 0; other < 3; ++other) {
            std::string name = "f" + std::to_string(round) + "-" + std::to_string(other);
            repeated.push_back({std::u16string(name.begin(), name.end()), name + std::string(5000, 0x2e)});
        }
    }
    repeated.push_back({u"dup", "second"});
    cases.push_back({"duplicated names among many, later wins", wrapBlock(compressFrame(entryStream(repeated))), "",
                     0});
    return cases;
}

// Runs every block inside a launcher and checks three things: how it ends, what it prints, and
// that cache and home hold nothing beyond the permitted paths.
TEST(Faults, HostileBlocksEndWithTheirMessageAndStayInside) {
    LauncherWorld world("hostile");
    for (const HostileBlock& hostile : hostileBlocks()) {
        SCOPED_TRACE(hostile.name);
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/* '" + world.scratch().file("home") + "'/*").c_str()), 0);
        std::string launcher = world.buildAround("hostile", hostile.block);
        ASSERT_FALSE(launcher.empty());
        talvir_test::ProcessOptions options = world.options(launcher);
        // A launcher that hangs is reported through timedOut instead of blocking the whole test
        // run.
        options.timeout = std::chrono::seconds(20);
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_FALSE(result.timedOut);
        if (hostile.exitCode >= 0) {
            EXPECT_TRUE(result.exitedWith(hostile.exitCode)) << result.describe();
        } else {
            // A flipped bit may land anywhere: it ends in some message, never in a crash.
            EXPECT_TRUE(result.exited) << result.describe();
        }
        if (hostile.standardOutput) EXPECT_EQ(result.standardOutput, hostile.standardOutput);
        // Nothing outside the target directory: the cache holds only the tree, its lock and its index.
        for (const auto& [path, status] : e2e::statsBelow(world.cacheDir())) {
            // rfind() with position 0 tests for a prefix. Its closing slash keeps a neighbour such
            // as 1.0.1x from passing as part of the tree.
            bool inside = path.rfind("Holmbrand/QuorvaneVessik/1.0.1/", 0) == 0 ||
                          path == "Holmbrand" || path == "Holmbrand/QuorvaneVessik" ||
                          path == "Holmbrand/QuorvaneVessik/1.0.1" ||
                          path == "Holmbrand/QuorvaneVessik/1.0.1.lock" ||
                          path == "Holmbrand/QuorvaneVessik/1.0.1.index" ||
                          path == "Holmbrand/QuorvaneVessik/1.0.1.index.partial";
            EXPECT_TRUE(inside) << "written outside the target directory: " << path;
        }
        EXPECT_TRUE(e2e::filesBelow(world.scratch().file("home")).empty());
        // The prefix of the case's name selects both repeated-name cases, so a new case whose name
        // starts with "duplicated" must also end with dup holding "second".
        if (hostile.name.rfind("duplicated", 0) == 0) {
            EXPECT_EQ(talvir_test::readFile(world.targetDir() + "/dup"), "second");
        }
    }
}

// Gives the same blocks to the pack tool's list, verify and extract commands. The launcher's exact
// messages do not apply here: a bad block needs a nonzero status and, from list and verify, the
// word error on standard error.
TEST(Faults, TheProducerRefusesHostileBlocksAndStaysInsideItsOutput) {
    LauncherWorld world("hostile-pack");
    for (const HostileBlock& hostile : hostileBlocks()) {
        SCOPED_TRACE(hostile.name);
        std::string path = world.scratch().file("hostile.qev");
        talvir_test::writeFile(path, hostile.block);
        std::string output = world.scratch().file("out");
        // Without this, files extracted from an earlier block would still lie in the output
        // folder.
        ASSERT_EQ(system(("rm -rf '" + output + "'").c_str()), 0);
        bool valid = hostile.exitCode == 0;
        bool either = hostile.exitCode < 0;  // a flipped bit may leave a valid block
        for (const char* command : {"list", "verify"}) {
            ProcessResult result = pack_test::runPack({command, path});
            if (either) {
                EXPECT_TRUE(result.exited) << command << ": " << result.describe();
            } else if (valid) {
                EXPECT_TRUE(result.exitedWith(0)) << command << ": " << result.describe();
            } else {
                EXPECT_TRUE(result.exited && result.exitCode != 0) << command << ": " << result.describe();
                EXPECT_NE(result.standardError.find("error"), std::string::npos) << command;
            }
        }
        ProcessResult extracted = pack_test::runPack({"extract", path, "--output", output});
        EXPECT_TRUE(extracted.exited) << extracted.describe();
        if (!either) EXPECT_EQ(extracted.exitCode == 0, valid) << extracted.describe();
        // The whole scratch folder is searched, because a name such as ..\escape would land beside
        // out and not below it.
        for (const auto& [entry, status] : e2e::statsBelow(world.scratch().path())) {
            bool expected = entry == "out" || entry.rfind("out/", 0) == 0 || entry == "hostile.qev" ||
                            entry == "home" || entry == "cache";
            EXPECT_TRUE(expected) << "written outside the output folder: " << entry;
        }
    }
}

}  // namespace
