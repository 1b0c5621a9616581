// posix_walk_test.cpp - the walk's reading of the account files and its way through links, on files of the test's own.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/posix_accounts.h"
#include "tests/support/scratch.h"

namespace {

// Points the walk at account files of the test's own, and back afterwards.
class AccountFiles : public ::testing::Test {
protected:
    // Can be called repeatedly within one test. The globals receive pointers into passwdPath_ and
    // groupPath_, so the paths live in the fixture: held in locals, they would dangle as soon as
    // this returned.
    void use(const std::string& passwd, const std::string& group) {
        scratch_.write("passwd", passwd);
        scratch_.write("group", group);
        passwdPath_ = scratch_.file("passwd");
        groupPath_ = scratch_.file("group");
        platformPasswdFile = passwdPath_.c_str();
        platformGroupFile = groupPath_.c_str();
    }
    // The globals outlive the fixture, whose strings are destroyed after this runs; without the
    // reset they would be left dangling. It also undoes a path that a test set directly.
    void TearDown() override {
        platformPasswdFile = "/etc/passwd";
        platformGroupFile = "/etc/group";
    }
    talvir_test::ScratchDir scratch_{"accounts"};
    std::string passwdPath_;
    std::string groupPath_;
};

// Users 1003 and 1004 share primary group 500, and 1002 has a home without a leading slash. The
// comment line stands before "me", so a lookup of uid 1000 has to get past it.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "# a comment line\n"
    "me:x:1000:1000::/home/me:/bin/sh\n"
    "other:x:1001:1001::/home/other:/bin/sh\n"
    "relative:x:1002:1002::home/relative:/bin/sh\n"
    "joined:x:1003:500::/home/joined:/bin/sh\n"
    "lodger:x:1004:500::/home/lodger:/bin/sh\n";

TEST_F(AccountFiles, APrivateGroupIsTheUsersPrimaryAloneAndKnown) {
    // Each group text is the whole group file of its row. The "staff" row lists no members, yet
    // false is expected because 1004 also has 500 as primary group; in the "alias" row the first
    // entry with gid 1000 looks private and only the second one spoils it.
    struct Case {
        const char* name;
        const char* group;
        uid_t uid;
        gid_t gid;
        bool isPrivate;
    } cases[] = {
        {"no members listed", "me:x:1000:\n", 1000, 1000, true},
        {"the user listed", "users:x:100:me,other\nme:x:1000:me\n", 1000, 1000, true},
        {"another member", "me:x:1000:me,other\n", 1000, 1000, false},
        {"another member after an empty one", "me:x:1000:,other\n", 1000, 1000, false},
        {"not in the group file", "users:x:100:\n", 1000, 1000, false},
        {"not the user's primary group", "me:x:1000:\nusers:x:100:\n", 1000, 100, false},
        {"a second entry of the gid with members", "me:x:1000:\nalias:x:1000:other\n", 1000, 1000, false},
        {"another user's primary group too", "staff:x:500:\n", 1003, 500, false},
        {"a uid without an entry", "ghost:x:4000:\n", 4000, 4000, false},
        {"root's own", "root:x:0:\n", 0, 0, true},
    };
    for (const auto& c : cases) {
        use(kPasswd, c.group);
        EXPECT_EQ(accountGroupIsPrivate(c.uid, c.gid), c.isPrivate) << c.name;
    }
    // Only the group path changes: passwd still gives uid 1000 the primary group 1000, so the
    // refusal must come from the group file.
    platformGroupFile = "/nonexistent/group";
    EXPECT_FALSE(accountGroupIsPrivate(1000, 1000)) << "an unreadable group file knows no group";
}

TEST_F(AccountFiles, TheHomeIsTheFirstEntrysAbsoluteFolder) {
    // The appended line is a second entry for uid 1000; getting /home/me below shows that the
    // first one wins.
    use(kPasswd + std::string("me:x:1000:1000::/elsewhere:/bin/sh\n"), "");
    char home[64];
    EXPECT_TRUE(accountHome(1000, home, sizeof home));
    EXPECT_STREQ(home, "/home/me");
    EXPECT_FALSE(accountHome(1002, home, sizeof home)) << "a relative home";
    EXPECT_FALSE(accountHome(4000, home, sizeof home)) << "no entry";
    // sizeof counts the terminator: "/home/me" has 8 characters and takes 9 bytes, so a room of 8
    // must fail and the 9 of the next line just suffices.
    EXPECT_FALSE(accountHome(1000, home, sizeof "/home/me" - 1)) << "no room for the terminator";
    EXPECT_TRUE(accountHome(1000, home, sizeof "/home/me"));
}

// Links of the user's own, relative, absolute and through "..", are followed
// to the folder they name; loops, files and ".." that would leave the folder
// walked before are not.
TEST(PosixWalk, LinksOfTheUsersOwnAreFollowedAndEndsAreNamed) {
    talvir_test::ScratchDir scratch("walk-links");
    ASSERT_EQ(chmod(scratch.path().c_str(), 0700), 0);
    scratch.makeDirectory("real/inner");
    scratch.write("file", "x");
    scratch.symlink("real", "relative");
    scratch.symlink(scratch.file("real"), "absolute");
    // A relative link is read from the folder that holds it: from real, "../real/inner" goes up to
    // the scratch folder and down again, so real/up/deeper is made as real/inner/deeper.
    scratch.symlink("../real/inner", "real/up");
    scratch.symlink("loop-b", "loop-a");
    scratch.symlink("loop-a", "loop-b");
    scratch.symlink("file", "to-file");
    scratch.symlink("missing-target", "dangling");
    struct Case {
        const char* path;
        bool make;
        TargetCheck check;
        const char* madeAt;  // relative to the scratch folder, where the walk made the last folder
    } cases[] = {
        {"relative/new", true, kTargetPrivate, "real/new"},
        {"absolute/inner/new", true, kTargetPrivate, "real/inner/new"},
        {"real/up/deeper", true, kTargetPrivate, "real/inner/deeper"},
        {"relative/../real/inner", false, kTargetPrivate, nullptr},
        {"relative/absent", false, kTargetMissing, nullptr},
        {"loop-a/x", true, kTargetMissing, nullptr},
        {"to-file/x", true, kTargetMissing, nullptr},
        {"file/x", true, kTargetMissing, nullptr},
        {"dangling", true, kTargetPrivate, "missing-target"},
    };
    for (const auto& c : cases) {
        std::string path = scratch.file(c.path);
        EXPECT_EQ(platformCheckPrivateDirectory(path.c_str(), c.make), c.check)
            << c.path << ": " << platformTargetRefusal.component << ": " << platformTargetRefusal.reason;
        if (c.madeAt != nullptr) {
            struct stat status;
            // lstat does not follow a link at the end of the path, so the folder itself must stand
            // at madeAt.
            EXPECT_EQ(lstat(scratch.file(c.madeAt).c_str(), &status), 0) << c.path;
            EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.path;
            EXPECT_EQ(status.st_mode & 07777, 0700u) << c.path;
        }
    }
    // The rows after the loop were refused for other reasons, so each refusal is provoked again
    // right before platformTargetRefusal is read.
    platformCheckPrivateDirectory(scratch.file("loop-a/x").c_str(), true);
    EXPECT_STREQ(platformTargetRefusal.reason, "too many links on the way");
    platformCheckPrivateDirectory(scratch.file("file/x").c_str(), true);
    EXPECT_EQ(std::string(platformTargetRefusal.component), scratch.file("file"));
    EXPECT_STREQ(platformTargetRefusal.reason, "it is not a folder");
}

}  // namespace
