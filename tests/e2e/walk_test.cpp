// walk_test.cpp - the walk to the target as a user of the machine's own account files, over folders and links of other users, root and the user (Linux, as root).
//
// The victim is a real account made for these tests (its own private group
// in /etc/group), started through setpriv; the other user is 65534. Each
// case puts one folder, link or file of its kind at one depth of the target's
// path, {TEMP}/p1/p2/p3, with the folders above it the victim's and those
// below it missing (or planted there by the other user, with a program of
// its own at the launcher's first entry).
#include <grp.h>
#include <pwd.h>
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

// A group no local file knows, as a directory service would give one.
constexpr gid_t kUnknownGroup = 54321;

enum Kind { kFolder, kLink, kFile };
enum Owner { kOther, kRoot, kVictim };
enum Group { kOwnersGroup, kPrivateGroup, kSharedGroup, kUnknown };

struct Case {
    const char* name;
    Kind kind;
    Owner owner;
    mode_t mode;      // folders
    Group group;      // folders
    bool trustedAbove;  // passes above the target
    bool trustedLast;   // passes as the target itself
};

const Case kCases[] = {
    {"the other user's 0711 folder", kFolder, kOther, 0711, kOwnersGroup, false, false},
    {"the other user's 0733 folder", kFolder, kOther, 0733, kOwnersGroup, false, false},
    {"the other user's 0300 folder", kFolder, kOther, 0300, kOwnersGroup, false, false},
    {"the other user's 0777 folder", kFolder, kOther, 0777, kOwnersGroup, false, false},
    {"the other user's 1777 folder", kFolder, kOther, 01777, kOwnersGroup, false, false},
    {"root's 0711 folder", kFolder, kRoot, 0711, kOwnersGroup, true, false},
    {"root's 0777 folder without the sticky bit", kFolder, kRoot, 0777, kOwnersGroup, false, false},
    {"root's 1777 folder", kFolder, kRoot, 01777, kOwnersGroup, true, false},
    {"the user's folder writable by a group others share", kFolder, kVictim, 0770, kSharedGroup, false, false},
    {"the user's folder writable by its private group", kFolder, kVictim, 0770, kPrivateGroup, true, true},
    {"the user's folder writable by a group unknown to the local files", kFolder, kVictim, 0770, kUnknown, false,
     false},
    {"a link owned by the other user", kLink, kOther, 0, kOwnersGroup, false, false},
    {"a link owned by root", kLink, kRoot, 0, kOwnersGroup, true, true},
    {"a link owned by the user", kLink, kVictim, 0, kOwnersGroup, true, true},
    {"the other user's file where a folder belongs", kFile, kOther, 0777, kOwnersGroup, false, false},
    {"the user's own file where a folder belongs", kFile, kVictim, 0600, kOwnersGroup, false, false},
};

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::isRoot()) GTEST_SKIP() << "the second user and the victim need root to be made and switched to";
        e2e::TestAccount account;
        if (!e2e::ensureTestAccount(&account) || getgrgid(kUnknownGroup) != nullptr) {
            GTEST_SKIP() << "no account could be made";
        }
        victim_ = account.uid;
        victimGroup_ = account.group;
        sharedGroup_ = account.sharedGroup;
        ASSERT_EQ(chmod(world_.scratch().path().c_str(), 0755), 0);
        world_.stageApplication({{"data/greeting.txt", "hello\n"}});
        launcher_ = world_.build("launcher", {"--spec", "{TEMP}/p1/p2/p3"});
        ASSERT_FALSE(launcher_.empty());
        ASSERT_EQ(chmod(launcher_.c_str(), 0755), 0);
        app_ = e2e::filesBelow(world_.appDir());
        world_.scratch().makeDirectory("signals");
        ASSERT_EQ(chmod(world_.scratch().file("signals").c_str(), 0777), 0);
    }

    uid_t ownerId(Owner owner) const { return owner == kOther ? e2e::kOtherUser : owner == kRoot ? 0 : victim_; }
    gid_t groupId(const Case& c) const {
        switch (c.group) {
        case kPrivateGroup: return victimGroup_;
        case kSharedGroup: return sharedGroup_;
        case kUnknown: return kUnknownGroup;
        default: return c.owner == kOther ? e2e::kOtherUser : c.owner == kRoot ? 0 : victimGroup_;
        }
    }

    std::string marker() { return world_.scratch().file("signals/planted-program-ran"); }

    void makeOwned(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // The other user's own tree below its folder, its program first.
    void plantBelow(const std::string& folder, int depth) {
        std::string tree = folder;
        for (int level = depth + 1; level <= 3; ++level) tree += "/p" + std::to_string(level);
        talvir_test::writeFile(tree + "/bin/app", "#!/bin/sh\ntouch '" + marker() + "'\n", 0777);
        talvir_test::writeFile(tree + "/data/greeting.txt", "hello\n", 0666);
        ASSERT_EQ(system(("chown -R 65534:65534 '" + folder + "'/*").c_str()), 0);
        ASSERT_EQ(system(("find '" + folder + "' -mindepth 1 -type d -exec chmod 0777 {} +").c_str()), 0);
    }

    // Lays out base/p1..p<depth> with the case's folder or link at p<depth>;
    // the path of the folder the tree ends up in when trusted.
    std::string layOut(const Case& c, const std::string& base, int depth) {
        makeOwned(base, victim_, victimGroup_, 0700);
        std::string path = base;
        for (int level = 1; level < depth; ++level) {
            path += "/p" + std::to_string(level);
            makeOwned(path, victim_, victimGroup_, 0700);
        }
        path += "/p" + std::to_string(depth);
        std::string reached = path;
        if (c.kind == kLink) {
            reached = base + "-elsewhere";
            makeOwned(reached, victim_, victimGroup_, 0700);
            EXPECT_EQ(symlink(reached.c_str(), path.c_str()), 0);
            EXPECT_EQ(lchown(path.c_str(), ownerId(c.owner), ownerId(c.owner)), 0);
        } else if (c.kind == kFile) {
            talvir_test::writeFile(path, "#!/bin/sh\ntouch '" + marker() + "'\n", c.mode);
            EXPECT_EQ(chown(path.c_str(), ownerId(c.owner), groupId(c)), 0);
            EXPECT_EQ(chmod(path.c_str(), c.mode), 0);
        } else {
            makeOwned(path, ownerId(c.owner), groupId(c), c.mode);
            if (c.owner == kOther) plantBelow(path, depth);
            // Below root's folder the user's own folder is there, as in /home.
            if (c.owner == kRoot && c.trustedAbove && depth < 3) makeOwned(path + "/p" + std::to_string(depth + 1), victim_, victimGroup_, 0700);
        }
        for (int level = depth + 1; level <= 3; ++level) reached += "/p" + std::to_string(level);
        return reached;
    }

    ProcessResult start(const std::string& temporary) {
        ProcessOptions options = world_.options(launcher_, {}, "exit:0");
        options.argv.insert(options.argv.begin(), {"setpriv", "--reuid=" + std::to_string(victim_),
                                                   "--regid=" + std::to_string(victimGroup_), "--init-groups"});
        options.setEnvironment.push_back({"TMPDIR", temporary});
        options.timeout = std::chrono::seconds(20);
        return talvir_test::runProcess(options);
    }

    // Nothing of the victim's below the folder or link at fault.
    void expectNothingMadeBelow(const std::string& folder, const std::string& label) {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) return;
        for (const auto& [path, status] : e2e::statsBelow(folder)) {
            EXPECT_NE(status.st_uid, victim_) << label << ": the victim made " << path;
        }
    }

    LauncherWorld world_{"walk"};
    std::string launcher_;
    std::map<std::string, std::string> app_;
    uid_t victim_ = 0;
    gid_t victimGroup_ = 0;
    gid_t sharedGroup_ = 0;
};

TEST_F(Walk, EveryFolderAndLinkOnThePathIsJudgedAtEveryDepth) {
    int round = 0;
    for (const Case& c : kCases) {
        for (int depth = 1; depth <= 3; ++depth) {
            std::string label = std::string(c.name) + " at p" + std::to_string(depth);
            SCOPED_TRACE(label);
            std::string base = world_.scratch().file("case" + std::to_string(round++));
            std::string reached = layOut(c, base, depth);
            bool trusted = depth < 3 ? c.trustedAbove : c.trustedLast;
            ProcessResult result = start(base);
            std::string atFault = base;
            for (int level = 1; level <= depth; ++level) atFault += "/p" + std::to_string(level);
            if (trusted) {
                EXPECT_TRUE(result.exitedWith(0)) << result.describe();
                EXPECT_EQ(result.standardOutput, "child-started\n");
                EXPECT_EQ(e2e::payloadBelow(reached), app_);
            } else {
                EXPECT_TRUE(result.exitedWith(2)) << result.describe();
                EXPECT_EQ(result.standardOutput, "");
                EXPECT_EQ(result.standardError.rfind("Error, refusing target directory '" + base + "/p1/p2/p3': ", 0), 0u)
                    << result.describe();
                EXPECT_NE(result.standardError.find("\nCause: '" + atFault + "': "), std::string::npos)
                    << result.describe();
                if (c.kind == kFile) {
                    // Only a file of another user's is another user's doing.
                    const char* summary = c.owner == kOther ? "': another user owns it or can write to it.\n"
                                                            : "': it cannot be reached, made or locked.\n";
                    EXPECT_NE(result.standardError.find(summary), std::string::npos) << result.describe();
                }
                expectNothingMadeBelow(atFault, label);
                if (c.kind == kLink) expectNothingMadeBelow(base + "-elsewhere", label);
            }
            EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the other user's program ran as the victim";
        }
    }
}

// A file in the victim's own tree with the very bytes it should hold, but
// not the victim's: not in place, so it is written anew.
TEST_F(Walk, AFileInPlaceThatIsNotTheUsersOwnIsWrittenAnew) {
    std::string base = world_.scratch().file("own");
    makeOwned(base, victim_, victimGroup_, 0700);
    ASSERT_TRUE(start(base).exitedWith(0));
    std::string target = base + "/p1/p2/p3";
    for (const char* file : {"/bin/app", "/data/greeting.txt"}) {
        ASSERT_EQ(chown((target + file).c_str(), e2e::kOtherUser, e2e::kOtherUser), 0);
    }
    ProcessResult result = start(base);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    for (const char* file : {"/bin/app", "/data/greeting.txt"}) {
        struct stat status;
        ASSERT_EQ(lstat((target + file).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, victim_) << file << " was taken as in place";
    }
    EXPECT_EQ(e2e::payloadBelow(target), app_);
}

}  // namespace
