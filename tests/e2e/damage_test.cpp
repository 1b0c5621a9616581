// damage_test.cpp - damaged blocks, launchers cut short, and what a start mends in place (Linux).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "format/block.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;

namespace {

const char* const kSpec = "{CACHE_DIR}/app";
const char* const kDecodeMessage = "Error, couldn't decode attached data.\n";

bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = (char)random();
    return bytes;
}

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string flipBit(std::string data, size_t bit) {
    data[bit / 8] ^= (char)(1 << (bit % 8));
    return data;
}

// What a damaged start leaves: the message and status, the damaged file not in
// place (absent, or still the sound one from before), no index written anew
// and no temporary.
void expectDamagedStart(const ProcessResult& result, const std::string& target, const std::string& damagedPath,
                        const std::string* soundContent, const std::string& indexBefore) {
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.standardOutput, kDecodeMessage);
    EXPECT_EQ(result.standardError, "");
    std::string path = target + "/" + damagedPath;
    if (soundContent == nullptr) {
        EXPECT_FALSE(exists(path)) << damagedPath << " was put in place";
    } else {
        EXPECT_TRUE(talvir_test::readFile(path) == *soundContent) << damagedPath << " was replaced";
    }
    std::string index = target + "/" + e2e::kStateName + "/index";
    if (indexBefore.empty()) {
        EXPECT_FALSE(exists(index)) << "an index was written";
    } else if (exists(index)) {
        EXPECT_TRUE(talvir_test::readFile(index) == indexBefore) << "the index was written anew";
    }
    EXPECT_FALSE(exists(index + ".partial"));
    EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{}) << "a temporary was left";
}

// A block whose data decodes but no longer matches its stored checksum: one
// bit of one file flipped, in the first entry, a small file and deep in a
// large one.
TEST(DamagedData, AFlippedBitInFileDataIsNeverPutInPlace) {
    LauncherWorld world("flipped");
    std::string target = world.cacheDir() + "/app";
    const std::string program = talvir_test::readFile(e2e::kChildProgram);
    const std::string small = "payload bytes\n";
    const std::string large = randomBytes(300 * 1024, 4);
    struct Case {
        const char* name;
        const char* path;
        size_t bit;
    } cases[] = {
        {"the main program", "bin/app", program.size() * 8 - 3},
        {"a small file", "lib/data", 5},
        {"past the first chunk of a large file", "lib/large", 200000 * 8 + 1},
    };
    auto blockWith = [&](const std::string& flippedPath, size_t bit) {
        std::vector<pack_test::RawEntry> entries;
        for (const auto& [name, path, data] : {std::make_tuple(u"bin\\app", "bin/app", &program),
                                               std::make_tuple(u"lib\\data", "lib/data", &small),
                                               std::make_tuple(u"lib\\large", "lib/large", &large)}) {
            pack_test::RawEntry entry{name, *data};
            if (flippedPath == path) {
                entry.checksum = storedChecksumFromCrc(pack_test::crc32Of(*data));
                entry.data = flipBit(*data, bit);
            }
            entries.push_back(entry);
        }
        return pack_test::wrapBlock(pack_test::compressFrame(pack_test::entryStream(entries)));
    };
    std::string sound = world.buildAround("sound", blockWith("", 0), {"--spec", kSpec});
    ASSERT_FALSE(sound.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = world.buildAround("damaged", blockWith(c.path, c.bit), {"--spec", kSpec});
        ASSERT_FALSE(damaged.empty());
        // On an empty cache, and over the sound tree of an earlier start.
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        expectDamagedStart(world.run(damaged), target, c.path, nullptr, "");
        ASSERT_TRUE(world.run(sound).exitedWith(0));
        std::string index = e2e::readIfPresent(target + "/" + e2e::kStateName + "/index");
        EXPECT_FALSE(index.empty()) << "a sound start keeps an index";
        // An older version in place must be written over, and stays as it is.
        const std::string older = "an older version\n";
        talvir_test::writeFile(target + "/" + c.path, older, 0755);
        expectDamagedStart(world.run(damaged), target, c.path, &older, index);
        // The sound launcher repairs what the damaged one could not write.
        ProcessResult repaired = world.run(sound);
        EXPECT_TRUE(repaired.exitedWith(0)) << repaired.describe();
    }
}

// The same fault as it comes: one bit of a launcher file flipped inside a
// file's data, which the compressed frame carries as it stands.
TEST(DamagedData, AFlippedBitInALauncherFile) {
    LauncherWorld world("flipped-launcher");
    const std::string noise = randomBytes(512 * 1024, 7);
    world.stageApplication({{"data/noise.bin", noise}, {"data/greeting.txt", "hello\n"}});
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty());
    std::string bytes = talvir_test::readFile(launcher);
    size_t place = bytes.find(noise.substr(256 * 1024, 64));
    ASSERT_NE(place, std::string::npos) << "incompressible data is stored as it is";
    talvir_test::writeFile(launcher, flipBit(bytes, (place + 10) * 8 + 2), 0755);
    std::string target = world.cacheDir() + "/app";
    expectDamagedStart(world.run(launcher), target, "data/noise.bin", nullptr, "");
}

// An interrupted download: the launcher names both sizes in one line and ends.
TEST(ShortLauncher, ALauncherCutShortSaysSoAndEnds) {
    LauncherWorld world("short");
    // Incompressible data larger than the program, as most applications are:
    // the block is more than half the file (whatever the build of the stub).
    world.stageApplication({});
    std::string bare = world.build("bare", {"--spec", kSpec});
    ASSERT_FALSE(bare.empty());
    const size_t kNoise = talvir_test::readFile(bare).size() + (1 << 20);
    world.stageApplication({{"data/noise.bin", randomBytes(kNoise, 8)}});
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty());
    const std::string whole = talvir_test::readFile(launcher);
    ASSERT_LT(whole.size() / 2, kNoise) << "half the file would reach into the program";
    std::string target = world.cacheDir() + "/app";
    struct Case {
        const char* name;
        size_t cut;
        bool warm;  // the tree in place from a start of the whole launcher
    } cases[] = {
        {"1 byte", 1, false},
        {"9 KiB", 9 * 1024, false},
        // The block lies at the end of the file, after the program itself: a
        // download cut short loses block pages first (a cut into the program
        // leaves nothing that can run at all).
        {"most of its block", 200 * 1024, false},
        {"half its size", whole.size() / 2, false},
        {"1 byte, tree in place", 1, true},
        {"9 KiB, tree in place", 9 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        if (c.warm) {
            ASSERT_TRUE(world.run(launcher).exitedWith(0));
        }
        std::string cutShort = world.scratch().file("cut-short");
        talvir_test::writeFile(cutShort, whole.substr(0, whole.size() - c.cut), 0755);
        ProcessResult result = world.run(cutShort);
        std::string message = "Error, launcher file is shorter than it was built: expected " +
                              std::to_string(whole.size()) + " bytes, found " +
                              std::to_string(whole.size() - c.cut) + ".\n";
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(result.standardOutput + result.standardError, message);
        if (!c.warm) {
            EXPECT_FALSE(exists(target + "/bin/app")) << "a cut launcher unpacked its program";
        }
    }
}

// The index as the launcher writes it: its trailer is the CRC of all before it.
bool indexChecksumHolds(const std::string& index) {
    if (index.size() < 4) return false;
    std::string body = index.substr(0, index.size() - 4);
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | (uint8_t)index[body.size() + i];
    return stored == storedChecksumFromCrc(pack_test::crc32Of(body));
}

// Magic, version, the 32-byte block identity, the record count and the child's record.
constexpr size_t kIndexHeaderBytes = 4 + 4 + 32 + 4 + 4;

// An index damaged while every file of its tree is whole: the start does not
// trust it, checks the tree the normal way, runs the right program and
// writes the index anew. A damaged index that were trusted would be kept.
TEST(DamagedIndex, AnIndexDamagedWhileEveryFileIsWholeIsWrittenAnew) {
    LauncherWorld world("damaged-index");
    const std::map<std::string, std::string> files = {
        {"data/greeting.txt", "hello\n"},
        {"lib/large", randomBytes(200 * 1024, 7)},
    };
    world.stageApplication(files);
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    const std::string indexPath = world.targetDir() + "/" + e2e::kStateName + "/index";
    std::map<std::string, std::string> tree = files;
    tree["bin/app"] = talvir_test::readFile(e2e::kChildProgram);

    // Files just written are recorded once a later start sees them past the
    // window in which their times may lag; from then on the index is trusted
    // and a start keeps it as it is.
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    const std::string sound = e2e::readIfPresent(indexPath);
    ASSERT_TRUE(indexChecksumHolds(sound)) << "no sound index after two starts";
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    ASSERT_TRUE(e2e::readIfPresent(indexPath) == sound) << "a trusted index was not kept as it is";

    // The first record: u16 name units, u8 flags, the name, then its u64 size.
    ASSERT_GT(sound.size(), kIndexHeaderBytes + 3);
    const size_t firstName = kIndexHeaderBytes + 3;
    const size_t firstUnits = (uint8_t)sound[kIndexHeaderBytes] | (uint8_t)sound[kIndexHeaderBytes + 1] << 8;
    const size_t firstSize = firstName + 2 * firstUnits;
    ASSERT_LT(firstSize + 8, sound.size() - 4);
    struct Case {
        const char* name;
        std::string index;
    } cases[] = {
        {"trailer CRC wrong", flipBit(sound, (sound.size() - 1) * 8 + 2)},
        {"cut short in the trailer", sound.substr(0, sound.size() - 1)},
        {"cut short in the records", sound.substr(0, sound.size() / 2)},
        {"a byte of a record's name flipped", flipBit(sound, firstName * 8)},
        {"a byte of a record's size flipped", flipBit(sound, firstSize * 8 + 1)},
        {"the record count raised", flipBit(sound, (kIndexHeaderBytes - 8) * 8 + 4)},
        {"the magic changed", flipBit(sound, 0)},
        {"a byte appended", sound + std::string(1, '\0')},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        talvir_test::writeFile(indexPath, c.index, 0600);
        ProcessResult result = world.run(launcher, {}, "tree");
        e2e::expectCompleteListing(result, tree);
        EXPECT_EQ(e2e::treeDifference(tree, e2e::payloadBelow(world.targetDir())), "");
        std::string after = e2e::readIfPresent(indexPath);
        EXPECT_TRUE(after != c.index) << "the damaged index was kept";
        EXPECT_TRUE(indexChecksumHolds(after)) << "no sound index written anew";
        EXPECT_FALSE(exists(indexPath + ".partial"));
    }
}

// A file in place without the mode it needs is not in place.
TEST(Mends, AFileThatLostItsExecBitIsRepaired) {
    LauncherWorld world("exec-bit");
    world.stageApplication({{"lib/tool.sh", "#!/bin/sh\necho tool\n"}, {"data/greeting.txt", "hello\n"}});
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty());
    std::string target = world.cacheDir() + "/app";
    const mode_t executable = 0755 & ~currentUmask();
    struct Case {
        const char* name;
        const char* path;
        bool keepIndex;
    } cases[] = {
        {"main program, index in place", "bin/app", true},
        {"main program, no index", "bin/app", false},
        {"a script beside it", "lib/tool.sh", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(world.run(launcher).exitedWith(0));
        ASSERT_EQ(chmod((target + "/" + c.path).c_str(), 0644), 0);  // chmod -x
        if (!c.keepIndex) {
            ASSERT_EQ(unlink((target + "/" + e2e::kStateName + "/index").c_str()), 0);
        }
        ProcessResult result = world.run(launcher, {}, "exit:5");
        EXPECT_TRUE(result.exitedWith(5)) << result.describe();
        struct stat status;
        ASSERT_EQ(stat((target + "/" + c.path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, executable);
        EXPECT_EQ(talvir_test::readFile(target + "/data/greeting.txt"), "hello\n");
    }
}

// $HOME is looked up only where the template or the cache folder needs it.
TEST(Mends, AStartWithoutHomeWorksWhenTheTargetDoesNotNeedIt) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a uid without an account needs root to switch to it";
    LauncherWorld world("no-home");
    world.stageApplication({});
    std::string cache = world.build("launcher-cache", {"--spec", kSpec});
    std::string temp = world.build("launcher-temp", {"--spec", "{TEMP}/app"});
    std::string home = world.build("launcher-home", {"--spec", "{HOME}/app"});
    ASSERT_FALSE(cache.empty() || temp.empty() || home.empty());
    world.scratch().makeDirectory("tmp");
    ASSERT_EQ(chmod(world.scratch().file("tmp").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string launcher;
        bool warm;
        bool withCache;  // XDG_CACHE_HOME absolute
        bool runs;
    } cases[] = {
        {"{CACHE_DIR}, warm start, XDG_CACHE_HOME absolute", cache, true, true, true},
        {"{CACHE_DIR}, cold start, XDG_CACHE_HOME absolute", cache, false, true, true},
        {"{TEMP}, cold start", temp, false, false, true},
        {"{CACHE_DIR} without XDG_CACHE_HOME needs $HOME", cache, false, false, false},
        {"{HOME} needs $HOME", home, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/* '" + world.scratch().file("tmp") + "'/*").c_str()), 0);
        if (c.warm) {
            ProcessOptions first = world.options(c.launcher);
            e2e::becomeUserWithoutAccount(world, first, {world.cacheDir(), world.scratch().file("tmp")});
            ASSERT_TRUE(talvir_test::runProcess(first).exitedWith(0));
        }
        ProcessOptions options = world.options(c.launcher, {}, "exit:3");
        // No account either, so that nothing gives a home in place of HOME.
        e2e::becomeUserWithoutAccount(world, options, {world.cacheDir(), world.scratch().file("tmp")});
        options.setEnvironment.erase(options.setEnvironment.begin(), options.setEnvironment.begin() + 2);
        options.unsetEnvironment = {"HOME", "XDG_CACHE_HOME"};
        if (c.withCache) options.setEnvironment.push_back({"XDG_CACHE_HOME", world.cacheDir()});
        options.setEnvironment.push_back({"TMPDIR", world.scratch().file("tmp")});
        ProcessResult result = talvir_test::runProcess(options);
        if (c.runs) {
            EXPECT_TRUE(result.exitedWith(3)) << result.describe();
            EXPECT_EQ(result.standardError, "");
        } else {
            EXPECT_EQ(result.standardOutput, "");
            // The cause first, then the failure the expansion always gave.
            EXPECT_EQ(result.standardError.rfind("Cause: HOME is not set to a full path", 0), 0u) << result.describe();
            EXPECT_NE(result.standardError.find(".\nError, couldn't runtime expand spec '"), std::string::npos)
                << result.describe();
        }
    }
}

// A launcher whose file has no name to pass on (a memfd, a file deleted
// since it started) ends like a path cut short, never passing on a text that
// names some other file or none.
TEST(Mends, ALauncherWithoutAPathOfItsOwnEndsWithoutRunning) {
    LauncherWorld world("no-path");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", kSpec});
    ASSERT_FALSE(launcher.empty());
    struct Case {
        const char* how;
        bool runs;
    } cases[] = {{"file", true}, {"memfd", false}, {"deleted", false}, {"decoy", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ProcessOptions options = world.options(e2e::kChildProgram, {"--exec-from", c.how, launcher}, "env");
        ProcessResult result = talvir_test::runProcess(options);
        if (c.runs) {
            EXPECT_TRUE(result.exitedWith(0)) << result.describe();
            EXPECT_EQ(e2e::childVariable(result.standardOutput, "TALVIR_ONEFILE_DIRECTORY"), world.scratch().path());
        } else {
            // Never a silent end: one line names the cause.
            EXPECT_TRUE(result.signaled && result.signal == SIGABRT) << result.describe();
            EXPECT_EQ(result.standardOutput, "");
            EXPECT_EQ(result.standardError.rfind("Cause: ", 0), 0u) << result.describe();
            EXPECT_EQ(result.standardError.find('\n'), result.standardError.size() - 1) << result.describe();
        }
    }
}

}  // namespace
