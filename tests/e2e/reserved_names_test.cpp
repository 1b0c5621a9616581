// reserved_names_test.cpp - the names the launcher writes are its own: payload names, the state's place, temporaries (Linux).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;

namespace fs = std::filesystem;

namespace {

// Both forms of launcher in these tests, built from a folder or around a finished block, mostly
// use this spec, and its target is then cacheDir() + "/app". Tests that spell out that path depend
// on the two staying the same.
const char* const kSpec = "{CACHE_DIR}/app";
// Expected on standard output, not standard error, together with exit code 2. The tests compare
// the whole output, so the newline at the end counts.
const char* const kDecodeMessage = "Error, couldn't decode attached data.\n";
// A marker rather than plain filler: the tests search for this content under whatever file name it
// may have landed, so no ordinary payload file here may hold the same text.
const char* const kReservedContent = "content of an entry with a reserved name\n";

// lstat does not follow links, so a dangling symbolic link counts as existing. A failure of any
// kind, not just a missing name, gives false.
bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The umask can only be read by setting it, so it is 0 for a moment and then put back. A file made
// by another thread in between would get too wide a mode.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Payload trees with a reserved name somewhere, as files below --input.
struct ReservedTree {
    const char* name;
    // Keys are paths relative to the input folder, with forward slashes; values are the file
    // contents. The main program is not listed here, since stageApplication gets its path
    // separately.
    std::map<std::string, std::string> files;
    const char* main;
};

// In the first five trees a data file carries the name while the main program is ordinary. In the
// last two the main program's own path carries it, which shows that --main is held to the same
// rule as the rest of the tree.
std::vector<ReservedTree> reservedTrees() {
    return {
        {"a file named like the temporary", {{".talvir-partial", kReservedContent}}, "bin/app"},
        {"in the first component", {{".talvir-state/index", kReservedContent}}, "bin/app"},
        {"in the last component", {{"lib/.talvir-old-1", kReservedContent}}, "bin/app"},
        {"in a middle component", {{"lib/.talvir-cache/data", kReservedContent}}, "bin/app"},
        {"the bare prefix", {{"lib/.talvir-", kReservedContent}}, "bin/app"},
        {"the main program", {{"data/x", "x"}}, ".talvir-partial"},
        {"the main program in a reserved folder", {}, ".talvir-state/app"},
    };
}

TEST(ReservedNames, TheProducerRefusesThemInAnyComponent) {
    for (const ReservedTree& tree : reservedTrees()) {
        SCOPED_TRACE(tree.name);
        LauncherWorld world("reserved-pack");
        world.stageApplication(tree.files, tree.main);
        std::string output = world.scratch().file("output");
        // The first element names its type because a range-for over a braced list needs one typed
        // element to deduce the others. Each tree goes through the three commands with one output
        // path, so an output left by an earlier command would also fail a later check.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"block"}, {"block", "--target", "windows"}, {"build"}}) {
            SCOPED_TRACE(::testing::PrintToString(command));
            std::vector<std::string> arguments = command;
            arguments.insert(arguments.end(), {"--input", world.appDir(), "--main", tree.main, "--output", output});
            ProcessResult result = pack_test::runPack(arguments);
            EXPECT_TRUE(result.exitedWith(1)) << result.describe();
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            // With the newline count below it, the refusal has to be a single line that starts
            // with the tool's name.
            EXPECT_EQ(result.standardError.rfind("talvir-pack: error: ", 0), 0u) << result.describe();
            EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
            EXPECT_FALSE(exists(output)) << "an output was written";
        }
    }
}

// The rule covers a path component that starts with ".talvir-". These names miss it narrowly: one
// has the text later in the name, one lacks the hyphen, one lacks the leading dot, and the last
// two are plain dot files. They must pack, unpack and compare equal to the staged tree.
TEST(ReservedNames, NamesThatOnlyContainThePrefixAreOrdinary) {
    LauncherWorld world("reserved-ordinary");
    const std::map<std::string, std::string> files = {
        {"lib/a.talvir-partial", "a"}, {"lib/.talvirx", "b"}, {"lib/talvir-state/index", "c"},
        {".index", "e"}, {".lock", "f"}};
    world.stageApplication(files);
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = world.run(launcher);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(e2e::payloadBelow(world.cacheDir() + "/app"), e2e::filesBelow(world.appDir()));
}

// Hand-made blocks carrying a reserved name: the first entry, after others,
// nested, and alone.
struct ReservedBlock {
    const char* name;
    // Order matters, as entries go into the stream in this order. Names are UTF-16 with
    // backslashes between components, unlike the slash paths of ReservedTree.
    std::vector<pack_test::RawEntry> entries;
};

std::vector<ReservedBlock> reservedBlocks() {
    // A real program is used so that the reserved name is what sets these blocks apart from ones
    // that would start. The block with the reserved entry alone has no program at all.
    const std::string program = talvir_test::readFile(e2e::kChildProgram);
    return {
        {"first entry", {{u".talvir-partial", kReservedContent}, {u"bin\\app", program}}},
        {"after the program", {{u"bin\\app", program}, {u"bin\\.talvir-partial", kReservedContent}}},
        {"nested in the state folder", {{u"bin\\app", program}, {u".talvir-state\\index", kReservedContent}}},
        {"nested folder", {{u"bin\\app", program}, {u"lib\\.talvir-x\\data", kReservedContent}}},
        {"alone", {{u".talvir-partial", kReservedContent}}},
    };
}

TEST(ReservedNames, VerifyAndExtractRefuseABlockThatCarriesOne) {
    LauncherWorld world("reserved-inspect");
    for (const ReservedBlock& block : reservedBlocks()) {
        SCOPED_TRACE(block.name);
        std::string path = world.scratch().file("block.qev");
        // The block is put together by hand from entry stream to compressed frame to wrapper,
        // since the producer would refuse to pack these names.
        talvir_test::writeFile(path, pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(block.entries))));
        ProcessResult verified = pack_test::runPack({"verify", path});
        // Requiring a normal exit as well as a nonzero code means that a crash by signal does not
        // pass as a refusal.
        EXPECT_TRUE(verified.exited && verified.exitCode != 0) << verified.describe();
        EXPECT_NE(verified.standardError.find("error"), std::string::npos) << verified.describe();
        std::string output = world.scratch().file("out");
        // The output path is shared by the blocks in this loop, so what one extraction left is
        // removed before the next is judged.
        fs::remove_all(output);
        ProcessResult extracted = pack_test::runPack({"extract", path, "--output", output});
        EXPECT_TRUE(extracted.exited && extracted.exitCode != 0) << extracted.describe();
        // Entries before the reserved one may already have been extracted, so the presence of
        // files is no failure. What must not appear is the reserved entry's content, under any
        // name.
        for (const auto& [file, content] : e2e::filesBelow(output)) {
            EXPECT_NE(content, kReservedContent) << "extracted " << file;
        }
    }
}

TEST(ReservedNames, TheLauncherReadsOneAsADamagedBlock) {
    LauncherWorld world("reserved-launch");
    std::string target = world.cacheDir() + "/app";
    for (const ReservedBlock& block : reservedBlocks()) {
        SCOPED_TRACE(block.name);
        // Empties the cache so that each block meets a cold start. With -f, rm also succeeds when
        // the folder is already empty and the shell passes the pattern on unexpanded.
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        std::string launcher = world.buildAround(
            "launcher", pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(block.entries))),
            {"--spec", kSpec});
        ASSERT_FALSE(launcher.empty());
        ProcessResult result = world.run(launcher);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(result.standardOutput, kDecodeMessage);
        // The search covers the whole cache folder and not just the target, so content written
        // beside the target would be found too.
        for (const auto& [file, content] : e2e::filesBelow(world.cacheDir())) {
            EXPECT_NE(content, kReservedContent) << "written for the reserved name: " << file;
        }
        // An index from a refused block could make a later start take the tree for a complete one,
        // so none may remain.
        EXPECT_FALSE(exists(target + "/" + e2e::kStateName + "/index")) << "an index was written";
        EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{});
    }
}

// Payload files that the old state names would have overwritten.
const std::map<std::string, std::string> kStateLikeFiles = {
    {".index", "payload file .index\n"},
    {".lock", "payload file .lock\n"},
    {".index.partial", "payload file .index.partial\n"},
    {"data/x", "x\n"},
};

// The tree below root holds the payload, the state folder and nothing else
// (besides the names in extra).
void expectPayloadAndState(const std::string& root, const std::map<std::string, std::string>& payload,
                           const std::set<std::string>& extra = {}) {
    // This first check compares file paths and contents. It cannot see an empty folder, which is
    // why the names at the top level are compared separately below.
    std::map<std::string, std::string> files = e2e::payloadBelow(root);
    // Only exact file paths are erased here. A folder named in extra is therefore accepted at the
    // top level, but files inside it would still count as a difference.
    for (const std::string& name : extra) files.erase(name);
    EXPECT_EQ(e2e::treeDifference(payload, files), "");
    struct stat status;
    EXPECT_TRUE(lstat((root + "/" + e2e::kStateName).c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        << "no state folder in " << root;
    std::set<std::string> top, expected(extra);
    for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename().string());
    // Keeps the first component: "data/x" gives "data". For ".index" find returns npos, and substr
    // then keeps the whole name.
    for (const auto& [path, content] : payload) expected.insert(path.substr(0, path.find('/')));
    expected.insert(e2e::kStateName);
    EXPECT_EQ(top, expected);
}

TEST(StatePlace, ATargetEndingInASeparatorKeepsItsStateInside) {
    // Each spelling means the same folder. A state path made by adding text to the spec as written
    // could end up somewhere else for one of them, so each is tried in a world of its own.
    for (const char* spec : {"{CACHE_DIR}/app/", "{CACHE_DIR}/app//", "{CACHE_DIR}/app/."}) {
        SCOPED_TRACE(spec);
        LauncherWorld world("separator");
        world.stageApplication(kStateLikeFiles);
        std::string launcher = world.build("launcher", {"--spec", spec});
        ASSERT_FALSE(launcher.empty());
        std::map<std::string, std::string> payload = e2e::filesBelow(world.appDir());
        // The cold round unpacks into nothing; the warm round starts again on the tree the first
        // one left, and must find its state in the same place.
        for (const char* round : {"cold", "warm"}) {
            SCOPED_TRACE(round);
            ProcessResult result = world.run(launcher);
            EXPECT_TRUE(result.exitedWith(0)) << result.describe();
            expectPayloadAndState(world.cacheDir() + "/app", payload);
            // State kept next to the target instead of inside it would show here as a second name
            // in the cache folder.
            std::set<std::string> cache;
            for (const auto& entry : fs::directory_iterator(world.cacheDir())) {
                cache.insert(entry.path().filename().string());
            }
            EXPECT_EQ(cache, std::set<std::string>{"app"}) << "written beside the target";
        }
    }
}

// `/` itself as the target: in a mount namespace of its own, a scratch folder
// becomes the root of the launcher's world (chroot), with /proc mounted.
TEST(StatePlace, TheRootFolderAsTargetKeepsItsStateInside) {
    LauncherWorld world("root-target");
    std::string root = world.scratch().file("root");
    world.scratch().makeDirectory("root/proc");
    // Sets the mode regardless of the umask, so that the folder that becomes "/" is not writable
    // by group or others.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // The child has to be linked statically because the new root holds no loader and no shared
    // libraries.
    world.scratch().write("app/bin/app", talvir_test::readFile(E2E_STATIC_CHILD_EXE), 0755);
    for (const auto& [path, content] : kStateLikeFiles) world.scratch().write("app/" + path, content);
    std::string launcher = world.build("launcher", {"--spec", "/"});
    ASSERT_FALSE(launcher.empty());
    if (e2e::isDynamicallyLinked(launcher)) GTEST_SKIP() << "a launcher linked dynamically (sanitizer build) needs a full root";
    // After chroot only paths below root can be reached, so the launcher itself is copied in. That
    // is why it is later listed among the extra names.
    talvir_test::writeFile(root + "/launcher", talvir_test::readFile(launcher), 0755);
    std::map<std::string, std::string> payload = e2e::filesBelow(world.appDir());
    // Root unshares the mount namespace; another user maps itself to root in a user namespace.
    std::vector<std::string> unshare = e2e::isRoot()
                                           ? std::vector<std::string>{"unshare", "-m", "--propagation", "private"}
                                           : std::vector<std::string>{"unshare", "-r", "-m", "-p", "-f"};
    // The argument after the script becomes its $0, so the root path needs no quoting inside the
    // script text. For an ordinary user, mounting proc needs a PID namespace of its own (-p), and
    // -f is needed because only children of unshare enter that namespace.
    auto inRoot = [&](const std::string& command) {
        ProcessOptions options = world.options("sh");
        options.argv = unshare;
        options.argv.insert(options.argv.end(),
                            {"sh", "-c", "mount -t proc proc \"$0/proc\" && exec chroot \"$0\" " + command, root});
        return talvir_test::runProcess(options);
    };
    for (const char* round : {"cold", "warm"}) {
        SCOPED_TRACE(round);
        ProcessResult result = inRoot("/launcher");
        // A message that begins with one of these tool names means the system does not allow the
        // setup, so the test is skipped. Other failures, including one from chroot, still reach
        // the checks below.
        for (const char* tool : {"unshare: ", "mount: "}) {
            if (result.standardError.rfind(tool, 0) == 0) {
                GTEST_SKIP() << "no mount namespace with / as a scratch folder here: " << result.describe();
            }
        }
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, "child-started\n");
        // The proc mount exists only in the child's mount namespace. Seen from the test, root/proc
        // is an empty folder, so it adds a top-level name but no files.
        expectPayloadAndState(root, payload, {"launcher", "proc"});
    }
}

// Walking down to the target, each folder is checked before the next is made in it.
TEST(StatePlace, NothingIsMadeBelowAFolderThatIsRefused) {
    LauncherWorld world("check-first");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", "{TEMP}/shared/a/b/app"});
    ASSERT_FALSE(launcher.empty());
    std::string temp = world.scratch().file("tmp");
    world.scratch().makeDirectory("tmp");
    // The parent is made private so that a refusal can come only from the "shared" folder below
    // it, whose mode and owner the cases vary.
    ASSERT_EQ(chmod(temp.c_str(), 0700), 0);
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool refused;
    } cases[] = {
        {"world-writable, not sticky", 0777, false, true},
        {"group- and world-writable, not sticky, above a folder made earlier", 0777, false, true},
        {"owned by another user", 0755, true, true},
        {"world-writable with the sticky bit", 01777, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root this case is left out and the others still run.
        if (c.otherOwner && !e2e::isRoot()) continue;  // only root can give a folder away
        fs::remove_all(temp + "/shared");
        world.scratch().makeDirectory("tmp/shared");
        // The case is picked by the words in its name, so rewording the name would drop this
        // setup. Here "a" already exists and has an ordinary owner and mode; a launcher that
        // checked only the deepest existing folder would accept it and miss "shared" above.
        if (std::string(c.name).find("made earlier") != std::string::npos) world.scratch().makeDirectory("tmp/shared/a");
        // The mode is set with chmod after the folder is made, so the umask cannot remove the
        // write bits or the sticky bit a case depends on.
        ASSERT_EQ(chmod((temp + "/shared").c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown((temp + "/shared").c_str(), e2e::kOtherUser, e2e::kOtherUser), 0);
        }
        auto before = e2e::statsBelow(temp + "/shared");
        ProcessOptions options = world.options(launcher);
        options.setEnvironment.push_back({"TMPDIR", temp});
        ProcessResult result = talvir_test::runProcess(options);
        if (c.refused) {
            EXPECT_TRUE(result.exitedWith(2)) << result.describe();
            EXPECT_TRUE(e2e::isRefusal(result.standardError)) << result.describe();
            // Only the paths are compared, before and after. A refused start must add no name
            // below "shared", not even the first folder on the way to the target.
            std::set<std::string> made, had;
            for (const auto& [path, status] : e2e::statsBelow(temp + "/shared")) made.insert(path);
            for (const auto& [path, status] : before) had.insert(path);
            EXPECT_EQ(made, had) << "made below the refused folder";
        } else {
            EXPECT_TRUE(result.exitedWith(0)) << result.describe();
            // The sticky bit keeps other users from renaming or removing what they do not own, so
            // the same write bits are accepted and the whole path is made.
            EXPECT_TRUE(exists(temp + "/shared/a/b/app/bin/app"));
        }
    }
}

// A failure the launcher sees removes its temporary before the process ends.
TEST(Temporaries, AFailedStartLeavesNone) {
    LauncherWorld world("no-temporary");
    std::string target = world.cacheDir() + "/app";
    const std::string program = talvir_test::readFile(e2e::kChildProgram);
    const std::string big(256 * 1024, 'b');
    // The big file comes last on purpose. Cutting 100 KiB off the end of the stream then lands
    // inside its 256 KiB of data, after the program has gone through whole.
    std::string stream = pack_test::entryStream({{u"bin\\app", program}, {u"lib\\big", big}});
    struct Case {
        const char* name;
        std::string block;
        // Words placed in front of the launcher's path; empty means that the launcher is run
        // directly.
        std::vector<std::string> wrapper;
        const char* standardOutput;
        std::string standardError;
    } cases[] = {
        {"stream ends inside a file's data",
         pack_test::wrapBlock(pack_test::compressFrame(stream.substr(0, stream.size() - 100 * 1024))), {},
         kDecodeMessage, ""},
        {"checksum that does not match",
         pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(
             {{u"bin\\app", program}, {u"lib\\big", big, std::nullopt, pack_test::crc32Of(big) ^ 1}}))),
         {}, kDecodeMessage, ""},
        // A file size limit of 64 KiB, with SIGXFSZ ignored, makes the write fail with EFBIG.
        {"write that fails with EFBIG", pack_test::wrapBlock(pack_test::compressFrame(stream)),
         {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\""}, "",
         "Error, couldn't unpack file to target path. ([Error 27] File too large)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        std::string launcher = world.buildAround("launcher", c.block, {"--spec", kSpec});
        ASSERT_FALSE(launcher.empty());
        ProcessOptions options = world.options(launcher);
        // With the wrapper in front, the launcher's path becomes $0 of the shell script, which
        // replaces itself by exec. The file size limit and the ignored signal both carry over into
        // the launcher.
        options.argv.insert(options.argv.begin(), c.wrapper.begin(), c.wrapper.end());
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        if (c.standardError.empty()) {
            EXPECT_EQ(result.standardError, "");
        } else {
            // Then the cause, naming the file that could not be written.
            EXPECT_EQ(e2e::writeFailureDifference(result.standardError, c.standardError, target), "");
        }
        // Two things are checked after the failure: no temporary remains, and the file that could
        // not be completed does not stand under its final name, where it could be taken for a
        // whole one.
        EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{});
        EXPECT_FALSE(exists(target + "/lib/big"));
    }
}

// Files in the target that are no payload's stay as they are, whatever the
// start: one that verifies, one that repairs, one of a damaged block.
TEST(Temporaries, TheLauncherRemovesNoNameItDidNotMake) {
    LauncherWorld world("foreign-names");
    world.stageApplication({{"data/x", "x\n"}});
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    // The entry data\x holds "y\n" but records the checksum of "x\n", so the block reads well up
    // to that file and fails there.
    std::string stream = pack_test::entryStream({{u"bin\\app", talvir_test::readFile(e2e::kChildProgram)},
                                                 {u"data\\x", "y\n", std::nullopt, pack_test::crc32Of("x\n")}});
    std::string damaged = world.buildAround("damaged", pack_test::wrapBlock(pack_test::compressFrame(stream)),
                                            {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty() || damaged.empty());
    std::string target = world.cacheDir() + "/app";
    // The first start creates the tree, so the user's files below are added to a target the
    // launcher already knows.
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    const std::map<std::string, std::string> userFiles = {
        {"notes.txt", "the user's own\n"}, {"data/partial", "not the launcher's\n"},
        {"data/.partial", "nor this\n"}, {".lock", "nor this\n"}, {"app.index", "nor this\n"}};
    for (const auto& [path, content] : userFiles) talvir_test::writeFile(target + "/" + path, content);
    std::map<std::string, std::string> expected = e2e::filesBelow(world.appDir());
    expected.insert(userFiles.begin(), userFiles.end());
    struct Step {
        const char* name;
        std::string launcher;
        // When set, data/x is changed before the start, so the launcher has something to write and
        // does not merely check the tree.
        bool repair;
        int exitCode;
    } steps[] = {{"a start that verifies", launcher, false, 0},
                 {"a start that repairs", launcher, true, 0},
                 {"a start of a damaged block", damaged, true, 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.repair) talvir_test::writeFile(target + "/data/x", "changed\n");
        ProcessResult result = world.run(step.launcher);
        EXPECT_TRUE(result.exitedWith(step.exitCode)) << result.describe();
        if (step.exitCode == 0) {
            // The expected map is the payload plus the user's files, so this shows both that
            // data/x was repaired and that nothing foreign was removed or changed.
            EXPECT_EQ(e2e::payloadBelow(target), expected);
        } else {
            // After the damaged block the state of the payload is left open and only the user's
            // files are compared. This step comes last because the steps share one target.
            for (const auto& [path, content] : userFiles) EXPECT_EQ(e2e::readIfPresent(target + "/" + path), content);
        }
    }
}

// Files whose content makes them neither a script nor a program, so 0644.
std::map<std::string, std::string> dataFiles(int count, size_t size, unsigned seed) {
    // A fixed seed gives the same files in each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        // Each file is one byte longer than the one before, so no two have the same size.
        std::string content(size + (size_t)i, '\0');
        for (char& c : content) c = (char)random();
        // The first byte is fixed because random bytes could by chance begin like a script ("#!")
        // or a program, and the file would then be expected to be executable.
        content[0] = 'd';
        // Spreads the files over three folders: number 4 becomes data/d1/f4.
        files["data/d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = content;
    }
    return files;
}

void expectOwnModes(const std::string& target, const std::map<std::string, std::string>& files) {
    const mode_t mask = currentUmask();
    for (const auto& [path, content] : files) {
        struct stat status;
        ASSERT_EQ(stat((target + "/" + path).c_str(), &status), 0) << path;
        // With a umask of 022 this gives 0755 for the main program and 0644 for data; with 077 it
        // gives 0700 and 0600.
        mode_t expected = path == "bin/app" ? 0755 & ~mask : 0644 & ~mask;
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those would also fail the check.
        EXPECT_EQ(status.st_mode & 07777, expected) << path;
    }
}

// A temporary left by a start that was killed is removed, never reused with
// its mode: every file of the next start has its own.
TEST(Temporaries, AStaleTemporaryGivesNoFileItsMode) {
    LauncherWorld world("stale");
    world.stageApplication(dataFiles(24, 128 * 1024, 3));
    std::string launcher = world.build("launcher", {"--spec", kSpec, "--level", "1"});
    ASSERT_FALSE(launcher.empty());
    std::string target = world.cacheDir() + "/app";
    std::map<std::string, std::string> app = e2e::filesBelow(world.appDir());
    // Planted: a temporary of the main program's mode in every folder.
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    // Each payload file is removed so that the next start has to write it again, next to a
    // leftover with mode 0755. A data file written into that leftover would keep the execute bits,
    // which expectOwnModes would see. Files that share a folder plant the same temporary again.
    for (const auto& [path, content] : app) {
        std::string folder = target + "/" + fs::path(path).parent_path().string();
        unlink((target + "/" + path).c_str());
        talvir_test::writeFile(folder + "/.talvir-partial", "left by a killed start", 0755);
    }
    ProcessResult result = world.run(launcher);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    expectOwnModes(target, app);
    EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{});
    // Left by real kills during a first start.
    int interrupted = 0;
    // The delays are spread out to hit different moments of unpacking. A kill may also come before
    // the first write or after the start has finished, and the checks below hold in each case.
    for (int delayMs : {2, 5, 9, 14, 20}) {
        SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        talvir_test::RunningProcess process(world.options(launcher));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        process.signalProcess(SIGKILL);
        // Adds 1 if the process ended by a signal and 0 if it had already exited by itself.
        interrupted += process.wait().signaled;
        ProcessResult next = world.run(launcher);
        EXPECT_TRUE(next.exitedWith(0)) << next.describe();
        EXPECT_EQ(e2e::treeDifference(app, e2e::payloadBelow(target)), "");
        expectOwnModes(target, app);
        EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{});
    }
    // Recorded and not checked, since how many kills hit a running process depends on the speed of
    // the machine.
    RecordProperty("kills_during_unpacking", interrupted);
}

// Near the path capacity: every target that is accepted has room for its
// state, and the longest accepted length is one number; longer ones end as
// any path over its capacity does (an abort without a message) before
// anything is made.
TEST(StatePlace, LongTargetsEitherFitWithTheirStateOrAbort) {
    // 4095 units less the longest name the launcher adds, "/.talvir-state/product.partial".
    const int kLongestTarget = 4065;
    LauncherWorld world("long-target");
    // The main program is named "a" so that the payload's own paths stay shorter than the state's,
    // and the state alone sets the limit.
    world.stageApplication({}, "a");
    std::string launcher = world.build("launcher", {"--spec", "{TEMP}/t"});
    ASSERT_FALSE(launcher.empty());
    // A base folder of 3,980 characters, then one last folder of the length needed.
    std::string base = world.scratch().file("long");
    while (base.size() < 3700) base += "/" + std::string(200, 'd');
    // The extra 1 is for the slash. From 3,800 characters, for example, 179 letters follow, and
    // 3,800 + 1 + 179 = 3,980.
    base += "/" + std::string(3980 - base.size() - 1, 'e');
    fs::create_directories(base);
    int longestAccepted = -1;
    for (int length = 3990; length <= 4095; ++length) {
        SCOPED_TRACE("target of " + std::to_string(length) + " characters");
        // The 3 stands for the slash before this folder and the "/t" of the spec. For 3990 that
        // leaves 7 letters: 3,980 + 1 + 7 + 2 = 3,990. For 4095 it leaves 112, still within one
        // component.
        std::string temp = base + "/" + std::string(length - base.size() - 3, 'f');
        std::string target = temp + "/t";
        ASSERT_EQ(target.size(), (size_t)length);
        // A new folder for each length means a cold start each time, with nothing left by a
        // shorter target.
        ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        ProcessOptions options = world.options(launcher);
        options.setEnvironment.push_back({"TMPDIR", temp});
        ProcessResult result = talvir_test::runProcess(options);
        if (length > kLongestTarget) {
            EXPECT_TRUE(result.signaled && result.signal == SIGABRT) << result.describe();
            EXPECT_EQ(result.standardOutput + result.standardError, "");
            // Even the longest target, 4,095 characters and the ending null, fits the system's
            // path limit of 4,096, so lstat can really look for it here.
            EXPECT_FALSE(exists(target)) << "made before it was refused";
            continue;
        }
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, "child-started\n");
        struct stat status;
        EXPECT_TRUE(lstat((target + "/" + e2e::kStateName).c_str(), &status) == 0 && S_ISDIR(status.st_mode));
        // Lengths only go up, so the last success is the longest. If the checks above hold, the
        // recorded value is 4065.
        if (result.exitedWith(0)) longestAccepted = length;
    }
    RecordProperty("longest_accepted_target", longestAccepted);
}

}  // namespace
