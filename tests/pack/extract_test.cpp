// extract_test.cpp - extract stays inside its directory whatever is already there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

// Extracts hand-made blocks into an output directory that may already hold links, files or
// directories in the way, and checks what was replaced, refused or left alone. blockOf turns raw
// entries into a stream, a compressed frame and a wrapped block; extract writes that as b.qev and
// runs the command. A test that needs something in the output directory has to put it there before
// calling extract.
std::string blockOf(const std::vector<RawEntry>& entries) { return wrapBlock(compressFrame(entryStream(entries))); }

ProcessResult extract(const ScratchDir& dir, const std::vector<RawEntry>& entries) {
    writeFile(dir.file("b.qev"), blockOf(entries));
    return runPack({"extract", dir.file("b.qev"), "--output", dir.file("out")});
}

TEST(ExtractConfinement, RefusesASymlinkedDirectoryInsideTheOutput) {
    ScratchDir dir("pack");
    dir.makeDirectory("elsewhere");
    // The target is resolved from inside out, so it leads to the sibling directory elsewhere.
    // Following it would put the entry link\evil at elsewhere/evil, which is checked below.
    dir.symlink("../elsewhere", "out/link");
    ProcessResult result = extract(dir, {{u"main", "m"}, {u"link\\evil", "planted"}});
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_NE(result.standardError.find("refusing to follow the symbolic link link"), std::string::npos)
        << result.describe();
    EXPECT_NE(access(dir.file("elsewhere/evil").c_str(), F_OK), 0) << "wrote through the link";
}

TEST(ExtractConfinement, ReplacesLinksAtTheFileNameInsteadOfWritingThroughThem) {
    ScratchDir dir("pack");
    dir.write("victim", "original");
    dir.write("victim2", "original");
    dir.symlink("../victim", "out/soft");
    // Both names now share one inode, so truncating and rewriting out/hard would change victim2 as
    // well. Only replacing the directory entry keeps the two apart.
    ASSERT_EQ(link(dir.file("victim2").c_str(), dir.file("out/hard").c_str()), 0);
    ProcessResult result = extract(dir, {{u"soft", "new soft"}, {u"hard", "new hard"}});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(dir.read("victim"), "original");
    EXPECT_EQ(dir.read("victim2"), "original");
    EXPECT_EQ(dir.read("out/soft"), "new soft");
    EXPECT_EQ(dir.read("out/hard"), "new hard");
    struct stat info;
    // lstat looks at the name itself; stat would follow a link left in place and report its
    // regular target.
    ASSERT_EQ(lstat(dir.file("out/soft").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(ExtractConfinement, ExistingFilesAreReplacedWithTheirNewMode) {
    ScratchDir dir("pack");
    // Both old modes differ from the expected ones, so a file rewritten in place with its mode
    // kept would be noticed.
    dir.write("out/main", "old", 0600);
    dir.write("out/doc", "old", 0777);
    ProcessResult result = extract(dir, {{u"main", "new main"}, {u"doc", "new doc"}});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // The mask can be read only by setting it, so it is put back at once. With a mask of 077 the
    // expected modes become 0700 and 0600.
    mode_t mask = umask(0);
    umask(mask);
    struct stat info;
    ASSERT_EQ(stat(dir.file("out/main").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755 & ~mask);
    ASSERT_EQ(stat(dir.file("out/doc").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
    EXPECT_EQ(dir.read("out/doc"), "new doc");
}

TEST(ExtractConfinement, AFileWhereADirectoryIsNeededOrTheReverseIsAnError) {
    struct Case {
        const char* label;
        std::vector<RawEntry> entries;
        const char* message;
    };
    // The order of the entries makes the conflict: main is written as a file before main\x needs
    // it as a directory, and d exists as a directory for d\x before the file d arrives.
    for (const Case& c : {
             Case{"file as parent", {{u"main", ""}, {u"main\\x", ""}}, "cannot open the directory for main/x"},
             Case{"directory as file", {{u"d\\x", ""}, {u"d", ""}}, "cannot replace d"},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        ProcessResult result = extract(dir, c.entries);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
    }
}

}  // namespace
