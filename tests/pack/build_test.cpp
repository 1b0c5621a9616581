// build_test.cpp - talvir-pack build: launchers written from the staged stubs, their images and descriptors.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::runProcess;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {


// Builds launchers with talvir-pack from the staged stubs and checks them from several sides: ELF
// and PE headers and descriptor fields are read straight from the file's bytes, Linux launchers
// are run with a scratch TMPDIR, and Windows launchers are handed to tools such as objdump and
// wrestool. The two fixtures skip their tests when a stub or a needed tool is absent. Descriptor
// offsets appear here as plain numbers, so a change to the descriptor's layout has to be carried
// into these tests. The CMake tests go through a whole user project, from configuring it to
// running the launcher it builds.
bool haveProgram(const std::string& name) {
    ProcessOptions options;
    options.argv = {"sh", "-c", "command -v " + name};
    return runProcess(options).exitedWith(0);
}

// Starts the program directly, without a shell, so paths need no quoting. The result comes back
// unchecked, and the caller decides which status counts as success.
ProcessResult run(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    return runProcess(options);
}

// True when the ELF file asks for no program interpreter and no dynamic linking.
void expectStaticElf(const std::string& image) {
    // A failed ASSERT in a helper ends the helper but not the test that called it. This one keeps
    // the header copy below from reading past a short image.
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        // The table is walked with the file's own entry size, and each entry is copied out with
        // memcpy, since bytes in a string need not be aligned for the struct.
        size_t at = header.e_phoff + i * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, image.size());
        memcpy(&segment, image.data() + at, sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "has a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

// True when the ELF file asks for a program interpreter, as a sanitizer
// build's stub does (its run time needs dynamic linking).
bool hasInterpreter(const std::string& image) {
    // A missing, short or cut-off file counts as having no interpreter. The ELF marker is not
    // looked at, so callers should pass an ELF image.
    if (image.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > image.size()) return false;
        memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type == PT_INTERP) return true;
    }
    return false;
}

// The two stub paths below are built from this string. Objects in one source file are initialized
// in the order they are written, so it has to stay first.
const std::string kStage = kStageRoot;
const std::string kLinuxStub = kStage + "/stub-linux-x86_64";
const std::string kWindowsStub = kStage + "/stub-windows-x64.exe";

// Runs cmake with these arguments; it is expected to succeed.
ProcessResult runCmake(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.argv = {TALVIR_CMAKE_COMMAND};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = runProcess(options);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    return result;
}

// The headers of a PE image, enough for a Windows main program.
const std::string kPeHead = std::string("MZ") + std::string(58, '\0') + std::string("\x40\0\0\0PE\0\0", 8) +
                            std::string(20, '\0');

bool haveFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The segment of a launcher that maps its block: read-only, exactly the block.
void expectBlockSegment(const std::string& image, const std::string& block) {
    // The block is found by its full content, and the segment must then start at exactly that file
    // offset.
    size_t at = image.find(block);
    ASSERT_NE(at, std::string::npos) << "the block is not in the launcher";
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    bool found = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        memcpy(&segment, image.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
        // Other segments are passed over, including a loadable one that merely contains the block
        // somewhere inside.
        if (segment.p_type != PT_LOAD || segment.p_offset != at) continue;
        found = true;
        EXPECT_EQ(segment.p_flags, static_cast<Elf64_Word>(PF_R));
        EXPECT_EQ(segment.p_filesz, block.size());
        // Equal sizes in the file and in memory mean that the system adds no zero-filled tail
        // behind the block.
        EXPECT_EQ(segment.p_memsz, block.size());
    }
    EXPECT_TRUE(found) << "no PT_LOAD segment of its own maps the block";
}

// A descriptor field of a launcher (format/descriptor_layout.h).
uint64_t descriptorField(const std::string& image, size_t at) {
    // The field is located relative to the first occurrence of the marker text in the file, so no
    // section or symbol table is needed.
    size_t descriptor = image.find("TalvirDescriptor");
    EXPECT_NE(descriptor, std::string::npos);
    uint64_t value = 0;
    // Eight bytes are copied whatever the field's own width. Callers after a one-byte field mask
    // the result with 0xFF, which picks the byte at the offset on a little-endian machine.
    memcpy(&value, image.data() + descriptor + at, sizeof value);
    return value;
}

class LinuxLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests below can rely on
        // the Linux stub and the fixture tree. The stubs for other targets still have to be
        // checked where they are used.
        if (!haveFile(kLinuxStub)) GTEST_SKIP() << "no stub staged in " << kStage;
        makeFixtureTree(dir, "app");
    }
    ScratchDir dir{"pack"};
};

TEST_F(LinuxLauncher, IsAStaticExecutableThatCarriesTheBlock) {
    // The block is packed separately with the same input. Because packing is deterministic, its
    // exact bytes must turn up again in the launcher, which packs the tree itself.
    ProcessResult block =
        runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output", dir.file("app.qev")});
    ASSERT_TRUE(block.exitedWith(0)) << block.describe();
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                   dir.file("launcher"), "--library-dir", kStage});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ASSERT_EQ(access(dir.file("launcher").c_str(), X_OK), 0);

    std::string image = readFile(dir.file("launcher"));
    // A sanitizer build's stub is linked dynamically, as its run time needs.
    if (!hasInterpreter(readFile(kLinuxStub))) expectStaticElf(image);
    expectBlockSegment(image, readFile(dir.file("app.qev")));
    // Field 48 holds the size of the finished launcher file, so it has to match after the block
    // has been added.
    EXPECT_EQ(descriptorField(image, 48), image.size()) << "talvirBuildFileSize";
    // The block's SHA-256 is built in as its identity.
    ProcessOptions sha256sum;
    sha256sum.argv = {"sha256sum", dir.file("app.qev")};
    ProcessResult digest = runProcess(sha256sum);
    ASSERT_TRUE(digest.exitedWith(0)) << digest.describe();
    std::string identity;
    // The first 64 characters of the tool's output are the digest. Each pair becomes one byte, so
    // the text a3 gives 0xA3 and the whole gives the 32 raw bytes that are searched for in the
    // image.
    for (size_t i = 0; i < 64; i += 2) identity.push_back((char)std::stoi(digest.standardOutput.substr(i, 2), nullptr, 16));
    EXPECT_NE(image.find(identity), std::string::npos) << "the block's identity is not in the launcher";
    // No --spec was given, so the default template must be stored, with its placeholders still
    // unexpanded.
    EXPECT_NE(image.find("{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}"), std::string::npos);

    ProcessResult fromLauncher = runPack({"list", dir.file("launcher")});
    ProcessResult fromBlock = runPack({"list", dir.file("app.qev")});
    ASSERT_TRUE(fromLauncher.exitedWith(0)) << fromLauncher.describe();
    // The list command accepts a launcher as well as a bare block and must find the same entries
    // and sizes in both.
    EXPECT_EQ(fromLauncher.standardOutput, fromBlock.standardOutput);
}

// A launcher's file is mostly its block. After a page-cache drop the first
// page of the file that anything touches is read with the pages around it
// (read_ahead_kb: megabytes on some disks), so the start must touch nothing
// past the stub before it has asked for the stub's own pages: its first
// instruction lies in the first pages that the system reads with the
// headers, and the writable data ends on a page boundary (the system zeroes
// the rest of a last page that it does not fill).
TEST_F(LinuxLauncher, TheStartTouchesNothingPastItsFirstPagesBeforeItAsksForItsCode) {
    // A sanitizer build's stub is linked dynamically: the loader starts it,
    // and it is no launcher anyone ships.
    if (hasInterpreter(readFile(kLinuxStub))) GTEST_SKIP() << "a dynamically linked stub";
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                   dir.file("launcher"), "--library-dir", kStage});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    std::string image = readFile(dir.file("launcher"));
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    // Four pages of 4096 bytes.
    const uint64_t firstPagesEnd = 16384;
    bool entryFound = false;
    int writable = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        size_t at = header.e_phoff + i * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, image.size());
        memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        if (header.e_entry >= segment.p_vaddr && header.e_entry < segment.p_vaddr + segment.p_filesz) {
            entryFound = true;
            EXPECT_EQ(segment.p_flags & PF_X, static_cast<Elf64_Word>(PF_X));
            // Turns the entry address into a file offset. With a segment at offset 0x1000 mapped
            // to 0x401000, an entry at 0x401200 lies at 0x1200, or 4608. The 64 bytes added leave
            // room for the first few instructions before the limit.
            EXPECT_LT(segment.p_offset + (header.e_entry - segment.p_vaddr) + 64, firstPagesEnd)
                << "the first instruction lies past the pages read with the headers";
        }
        if ((segment.p_flags & PF_W) != 0) {
            ++writable;
            // Offset and file size are added because the end within the file decides: data from
            // 0x3000 with a size of 0x1000 ends at 0x4000 and passes, while a size of 0x1010 would
            // leave 16 bytes in a further page.
            EXPECT_EQ((segment.p_offset + segment.p_filesz) % 4096, 0u)
                << "the writable data ends inside a page, at " << segment.p_offset + segment.p_filesz;
        }
    }
    EXPECT_TRUE(entryFound) << "no segment holds the first instruction";
    // Exactly one writable segment is expected, which also keeps the check above from passing
    // merely because no such segment was found.
    EXPECT_EQ(writable, 1);
}

// What the layout above is for, on this machine's own disk: a start that
// finds its tree in place reads one page of its block, the header, however
// much the system reads ahead. The launcher's pages are dropped from the
// page cache before that start; a file system that keeps them skips.
TEST_F(LinuxLauncher, AWarmStartReadsOnePageOfItsBlock) {
    if (hasInterpreter(readFile(kLinuxStub))) GTEST_SKIP() << "a dynamically linked stub";
    // Six MiB that hardly compress, so the block stays about that large and spans many pages. With
    // compressible data a start that read the whole block could look almost as good as one that
    // read its header.
    std::string noise(6 << 20, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (char& byte : noise) {
        // A xorshift generator with a fixed seed, so every run packs the same noise. The seed must
        // not be zero, since these steps would then yield zero forever.
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = (char)(state >> 24);
    }
    // The block is made by the test's own helpers, so its bytes are known and can be searched for
    // in the launcher. The script ends with 7, a status that shows the packed program itself ran.
    std::string block = wrapBlock(compressFrame(entryStream({{u"main", "#!/bin/sh\nexit 7\n"}, {u"noise", noise}})));
    writeFile(dir.file("noise.qev"), block);
    ProcessResult build = runPack({"build", "--attached-data", dir.file("noise.qev"), "--output",
                                   dir.file("launcher"), "--library-dir", kStage, "--spec", "{TEMP}/noise"});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    std::string image = readFile(dir.file("launcher"));
    size_t blockAt = image.find(block);
    ASSERT_NE(blockAt, std::string::npos);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    ProcessOptions options;
    options.argv = {dir.file("launcher")};
    options.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
    // The first start unpacks the tree into the scratch TMPDIR. The start measured later must find
    // it there, which is why both use the same options.
    ASSERT_TRUE(runProcess(options).exitedWith(7)) << "the first start";

    int file = open(dir.file("launcher").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto residentBlockPages = [&]() {
        void* mapped = mmap(nullptr, image.size(), PROT_READ, MAP_SHARED, file, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        std::vector<unsigned char> pages((image.size() + 4095) / 4096);
        // mincore reports which pages of the mapping are in memory without touching them, so
        // measuring does not load the pages it counts.
        EXPECT_EQ(mincore(mapped, image.size(), pages.data()), 0);
        munmap(mapped, image.size());
        size_t resident = 0;
        // Counts the pages the block touches, with the end rounded up. A block of 20000 bytes at
        // offset 10000 ends at 30000, so the loop covers pages 2 to 7.
        for (size_t page = blockAt / 4096; page < (blockAt + block.size() + 4095) / 4096; ++page) {
            // Only the lowest bit of each result byte has a defined meaning; the others are masked
            // off.
            resident += pages[page] & 1;
        }
        return resident;
    };
    // Dirty pages cannot be dropped from the page cache, so the freshly written launcher has to
    // reach the disk before the loop below asks for that.
    ASSERT_EQ(fdatasync(file), 0);
    // Pages that a process still maps stay: the first start's helper that
    // looks for old trees may still run for a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A length of 0 means up to the end of the file. The call returns its error number
        // directly and does not set errno.
        ASSERT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
        if (residentBlockPages() == 0) break;
        // With 100 attempts of 50 ms each, the wait ends after about five seconds, and the test
        // then skips if pages are still resident.
        usleep(50 * 1000);
    }
    if (residentBlockPages() != 0) {
        close(file);
        GTEST_SKIP() << "this file system keeps the launcher's pages in memory";
    }
    ProcessResult warm = runProcess(options);
    EXPECT_TRUE(warm.exitedWith(7)) << warm.describe();
    // One page is allowed for the header, and none at all would pass too. The division in the
    // message rounds down, so it may name a page or two less than the block spans.
    EXPECT_LE(residentBlockPages(), 1u) << "of " << block.size() / 4096 << " pages of the block";
    close(file);
}

TEST_F(LinuxLauncher, ReadyBlocksAreCheckedUnlessToldNot) {
    // The entry carries a checksum of 7 that does not belong to its data, while everything around
    // it is well formed. The refusal must therefore come from checking the content.
    writeFile(dir.file("bad.qev"), wrapBlock(compressFrame(entryStream({{u"main", "x", std::nullopt, 7}}))));
    std::vector<std::string> arguments = {"build", "--attached-data", dir.file("bad.qev"), "--output",
                                          dir.file("launcher"), "--library-dir", kStage};
    ProcessResult refused = runPack(arguments);
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
    EXPECT_NE(refused.standardError.find("is broken: checksum mismatch in main"), std::string::npos)
        << refused.describe();
    // A refused block must leave no launcher behind. The second build, with --no-check added, then
    // writes to the same path.
    EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);

    arguments.push_back("--no-check");
    ProcessResult accepted = runPack(arguments);
    EXPECT_TRUE(accepted.exitedWith(0)) << accepted.describe();
    EXPECT_EQ(access(dir.file("launcher").c_str(), X_OK), 0);
}

// The texts reach the launcher exactly: its spec names every one of them.
TEST_F(LinuxLauncher, TextsReachTheLauncherExactly) {
    // Quote, backslash, ampersand, angle brackets, dashes and a non-ASCII letter would each need
    // escaping in some generated source or command line. There is no slash, so the text stays a
    // single folder name.
    std::string product = "Qu\"o\\rv\xc3\xa4ne & <b> --";
    std::string block = wrapBlock(compressFrame(entryStream({{u"main", "#!/bin/sh\necho ran\n"}})));
    // A block path with characters that no tool must be told about.
    std::string odd = "we\"ird \\ d\xc3\xafr ?\?/";
    // The odd text ends with a slash, so its last part is a folder and b.qev is the file inside
    // it.
    writeFile(dir.file(odd + "b.qev"), block);
    ProcessResult build = runPack({"build", "--attached-data", dir.file(odd + "b.qev"), "--output", dir.file("launcher"),
                                   "--product", product, "--app-version", "2.5-\xe2\x82\xac", "--file-version", "3.4",
                                   "--product-version", "9",
                                   "--spec", "{TEMP}/x y/{PRODUCT}/{VERSION}/{FILE_VERSION}/{PRODUCT_VERSION}"});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessOptions options;
    options.argv = {dir.file("launcher")};
    options.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    ProcessResult launched = runProcess(options);
    ASSERT_TRUE(launched.exitedWith(0)) << launched.describe();
    EXPECT_EQ(launched.standardOutput, "ran\n");
    // The path spells out all four texts in the order of the template, so a text that was changed,
    // cut or swapped would leave the file somewhere else.
    EXPECT_EQ(readFile(dir.file("tmp/x y/" + product + "/2.5-\xe2\x82\xac/3.4/9/main")), "#!/bin/sh\necho ran\n");
    std::string image = readFile(dir.file("launcher"));
    expectBlockSegment(image, block);
    ProcessResult list = runPack({"list", dir.file("launcher")});
    EXPECT_TRUE(list.exitedWith(0)) << list.describe();
}

// Pruning is on by default when the template's last folder changes between
// builds or runs, and --prune / --no-prune decide otherwise.
TEST_F(LinuxLauncher, PruningByDefaultAndByOption) {
    struct Case {
        std::vector<std::string> options;
        uint64_t prune;
    };
    // What counts is the last folder of the template. A version, identity or time there turns
    // pruning on, even with fixed text beside it; a version further up with a fixed last folder
    // does not. The last two cases override both defaults.
    for (const Case& c : {Case{{"--spec", "{TEMP}/app/{VERSION}"}, 1}, Case{{"--spec", "{TEMP}/app/{IDENTITY}-x"}, 1},
                          Case{{"--spec", "{TEMP}/{VERSION}/app"}, 0}, Case{{"--spec", "{TEMP}/app/{time_us}"}, 1},
                          Case{{"--spec", "{TEMP}/app/{VERSION}", "--no-prune"}, 0},
                          Case{{"--spec", "{TEMP}/app", "--prune"}, 1}}) {
        SCOPED_TRACE(c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                              dir.file("launcher")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult build = runPack(arguments);
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        // Pruning is the single byte at offset 88. The bytes behind it belong to other settings,
        // so they are masked off.
        EXPECT_EQ(descriptorField(readFile(dir.file("launcher")), 88) & 0xFF, c.prune);
    }
}

// The leading arguments as the descriptor keeps them, after the four texts:
// each zero-terminated, one more zero after the last; filled to its end.
TEST_F(LinuxLauncher, LeadingArgumentsFillTheirFieldInOrder) {
    // 96 bytes of fixed fields, 4096 for the template and four texts of 1024 each put the leading
    // arguments at offset 8288 of the descriptor.
    const size_t field = 96 + 4096 + 4 * 1024;
    struct Case {
        std::vector<std::string> options;
        std::string stored;
    };
    // The middle text is cut to 20 bytes: 13 for the first argument, a zero, 2 for the second, a
    // zero and 3 for the third. Its closing zeros are covered by the check of the rest. The last
    // case takes 4093 + 2 = 4095 bytes, exactly the limit that the error message for too many
    // arguments names.
    for (const Case& c : {Case{{}, std::string(1, '\0')},
                          Case{{"--arg", "{TREE}/app.py", "--arg=-x", "--arg", "a b"},
                               std::string("{TREE}/app.py\0-x\0a b\0\0", 20)},
                          Case{{"--arg", std::string(4093, 'a')}, std::string(4093, 'a') + std::string(2, '\0')}}) {
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                              dir.file("launcher")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult build = runPack(arguments);
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        std::string image = readFile(dir.file("launcher"));
        size_t descriptor = image.find("TalvirDescriptor");
        ASSERT_NE(descriptor, std::string::npos);
        EXPECT_EQ(image.substr(descriptor + field, c.stored.size()), c.stored);
        // The remainder of the 4096 bytes must be zero, so nothing from the stub or an earlier
        // text can pass for another argument.
        EXPECT_EQ(image.substr(descriptor + field + c.stored.size(), 4096 - c.stored.size()),
                  std::string(4096 - c.stored.size(), '\0'));
    }
}

// The default product is the launcher's own file name (".exe" dropped), never
// the main's: two applications whose mains are both "bin/tool" get trees apart.
TEST_F(LinuxLauncher, TheDefaultProductIsTheOutputsName) {
    struct Case {
        std::string output;
        std::vector<std::string> options;
        std::string product;
    };
    // The ending is dropped whatever its case, but other dots stay, as in tool-1.2. A name that is
    // nothing but .exe is kept whole, since dropping it would leave an empty product.
    for (const Case& c : {Case{"dist/mytool", {}, "mytool"}, Case{"dist/other.EXE", {}, "other"},
                          Case{"dist/tool-1.2", {}, "tool-1.2"}, Case{"dist/.exe", {}, ".exe"},
                          Case{"dist/x", {"--product", "Named"}, "Named"}}) {
        SCOPED_TRACE(c.output);
        // The folder exists from the second case on, so the result is not looked at; the same goes
        // for tmp below.
        mkdir(dir.file("dist").c_str(), 0700);
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                              dir.file(c.output), "--spec", "{TEMP}/{PRODUCT}/{VERSION}"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult build = runPack(arguments);
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        ProcessOptions options;
        options.argv = {dir.file(c.output)};
        options.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
        mkdir(dir.file("tmp").c_str(), 0700);
        ProcessResult launched = runProcess(options);
        ASSERT_TRUE(launched.exitedWith(0)) << launched.describe();
        // No --app-version was given, so the folder under the product is the default version,
        // 1.0.1. Each case has its own product and so looks at a tree that no earlier case made.
        EXPECT_EQ(access(dir.file("tmp/" + c.product + "/1.0.1/bin/tool").c_str(), F_OK), 0);
    }
}

// --check-content is one byte of the descriptor, off unless asked for.
TEST_F(LinuxLauncher, CheckContentIsStoredInTheDescriptor) {
    for (bool checkContent : {false, true}) {
        SCOPED_TRACE(checkContent ? "--check-content" : "default");
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                              dir.file("launcher")};
        if (checkContent) arguments.push_back("--check-content");
        ProcessResult build = runPack(arguments);
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        // The flag is the byte at offset 90, read with its neighbours and masked. Running both
        // values shows that it is really written and not just left over from the stub.
        EXPECT_EQ(descriptorField(readFile(dir.file("launcher")), 90) & 0xFF, checkContent ? 1u : 0u);
    }
}

// No compiler, linker or resource compiler is needed: PATH reaches nothing
// (as in every runPack), and every target's launcher comes out sound.
TEST_F(LinuxLauncher, EveryTargetIsWrittenWithNoToolsOnPath) {
    // The Windows target needs a main program with PE headers, so it gets a tree of its own next
    // to the Linux one.
    dir.write("winapp/main.exe", kPeHead);
    dir.write("winapp/data/x.txt", "x");
    struct Case {
        const char* target;
        const char* stub;
        const char* output;
    };
    for (const Case& c : {Case{"linux", "stub-linux-x86_64", "launcher"},
                          Case{"linux-aarch64", "stub-linux-aarch64", "launcher-arm"},
                          Case{"windows", "stub-windows-x64.exe", "launcher.exe"}}) {
        SCOPED_TRACE(c.target);
        // The fixture vouches for the Linux stub alone. Another target without a stub is passed
        // over, and the rest of the loop still runs.
        if (!haveFile(kStage + "/" + c.stub)) continue;
        bool windows = std::string(c.target) == "windows";
        ProcessResult build = runPack({"build", "--target", c.target, "--input", dir.file(windows ? "winapp" : "app"),
                                       "--main", windows ? "main.exe" : "bin/tool", "--output", dir.file(c.output)});
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        ProcessResult verify = runPack({"verify", dir.file(c.output)});
        EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
    }
    // The other launchers are for a different system or processor, so verify has to do for them,
    // and just the native one is started.
    ProcessResult launched = run({dir.file("launcher")});
    EXPECT_TRUE(launched.exitedWith(0) || launched.exitedWith(2)) << launched.describe();
}

// The same input gives the same bytes: other folders, another time (the
// output's file name is part of a Windows launcher's version record).
TEST_F(LinuxLauncher, SameInputSameBytesForEveryTarget) {
    ScratchDir other("pack-again");
    // The second tree has the same content under another scratch folder and a deeper path, so a
    // source path that leaked into the launcher would make the files differ.
    makeFixtureTree(other, "elsewhere/app");
    for (const ScratchDir* tree : {&dir, &other}) {
        std::string root = tree == &dir ? "winapp/" : "elsewhere/winapp/";
        tree->write(root + "main.exe", kPeHead);
        tree->write(root + "data/x.txt", "x");
    }
    for (const char* target : {"linux", "linux-aarch64", "windows"}) {
        SCOPED_TRACE(target);
        std::string stub = std::string(target) == "windows" ? "stub-windows-x64.exe"
                           : std::string(target) == "linux" ? "stub-linux-x86_64" : "stub-linux-aarch64";
        if (!haveFile(kStage + "/" + stub)) continue;
        bool windows = std::string(target) == "windows";
        const char* main = windows ? "main.exe" : "bin/tool";
        // Every target writes to a file called same.exe, in both folders, because the output's
        // name is itself an input to the Windows version record.
        ProcessResult first = runPack({"build", "--target", target, "--input", dir.file(windows ? "winapp" : "app"),
                                       "--main", main, "--output", dir.file("same.exe")});
        ASSERT_TRUE(first.exitedWith(0)) << first.describe();
        // Moves the clock on by at least a second, so that a build time stored in whole seconds
        // would show up as a difference.
        sleep(1);
        ProcessResult second = runPack({"build", "--target", target, "--input",
                                        other.file(windows ? "elsewhere/winapp" : "elsewhere/app"), "--main", main,
                                        "--output", other.file("same.exe")});
        ASSERT_TRUE(second.exitedWith(0)) << second.describe();
        ProcessResult compare = run({"cmp", dir.file("same.exe"), other.file("same.exe")});
        EXPECT_TRUE(compare.exitedWith(0)) << compare.describe();
    }
}

TEST(BuildErrors, MissingStubBadOptionsOrTexts) {
    ScratchDir dir("pack");
    dir.write("app/main", "m");
    dir.write("junk/stub-linux-x86_64", "not an ELF file");
    // Reading the real stub and changing one header field gives a file that is valid except for
    // its machine. If no stub is staged, the size check below keeps the edit from writing past the
    // end.
    std::string foreign = readFile(kLinuxStub);
    // e_machine is a 16-bit little-endian field at offset 18, so 183 goes into the low byte and
    // the high byte becomes 0.
    if (foreign.size() > 20) foreign[18] = static_cast<char>(183), foreign[19] = 0;  // e_machine: aarch64
    dir.write("foreign-stub", foreign);
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        int exitCode;
        const char* message;
    };
    // Status 2 stands for options that are unknown, contradictory or meant for another target.
    // Status 1 stands for a bad stub, or for a text or version whose option is right but whose
    // value cannot be stored. The long arguments take 2048 + 2047 bytes and three zeros, 4098 in
    // all, against a limit of 4095.
    for (const Case& c : {
             Case{"no stage", {"--library-dir", "/nonexistent/stage"}, 1,
                  "stub for linux is not in /nonexistent/stage (stub-linux-x86_64 is missing)"},
             Case{"not a stub", {"--library-dir", dir.file("junk")}, 1, "the stub is not a 64-bit little-endian ELF"},
             Case{"stub of another machine", {"--stub", dir.file("foreign-stub")}, 1,
                  "the stub is for another machine (ELF machine 183)"},
             Case{"both inputs", {"--attached-data", "x.qev"}, 2, "--attached-data and --input contradict each other"},
             Case{"bad target", {"--target", "mac"}, 2, "--target must be linux, linux-x86_64, linux-aarch64 or windows"},
             Case{"bad subsystem", {"--target", "windows", "--subsystem", "native"}, 2, "--subsystem must be console or windows"},
             Case{"long product", {"--product", std::string(1024, 'p'), "--spec", "{TEMP}/x"}, 1, "--product is too long: at most 1023 bytes"},
             Case{"windows file version", {"--target", "windows", "--file-version", "1.x"}, 1,
                  "file version '1.x' must be one to four numbers"},
             Case{"windows five parts", {"--target", "windows", "--file-version", "1.2.3.4.5"}, 1,
                  "must be one to four numbers"},
             Case{"ctrl-c for linux", {"--ctrl-c", "program"}, 2, "--ctrl-c is for --target windows only"},
             Case{"portable for linux", {"--portable"}, 2, "--portable is for --target windows only"},
             Case{"bad ctrl-c", {"--target", "windows", "--ctrl-c", "always"}, 2, "--ctrl-c must be grace or program"},
             Case{"leading arguments past their field", {"--arg", std::string(2048, 'a'), "--arg", std::string(2047, 'b')},
                  1, "the --arg texts are too long together: at most 4095 bytes"},
         }) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "main", "--output",
                                              dir.file("launcher")};
        // The case's options come after a complete set of valid ones. That is how --attached-data
        // meets an --input and contradicts it.
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ProcessResult result = runPack(arguments);
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
        // Both names are looked for because a Windows build adds .exe to an output given without
        // it.
        EXPECT_NE(access(dir.file("launcher.exe").c_str(), F_OK), 0);
    }
}

// A PE image's sizes are 32-bit: a tree past that is refused up front, before
// any compression (the file is sparse, so nothing is read if the check holds).
TEST(BuildErrors, WindowsLauncherPastWhatAnImageHoldsIsRefusedUpFront) {
    if (!haveFile(kWindowsStub)) GTEST_SKIP() << "no Windows stub staged in " << kStage;
    ScratchDir dir("pack");
    dir.write("app/main.exe", kPeHead);
    dir.write("app/huge", "");
    // 4500 MiB is 4718592000 bytes, past the 4294967296 that 32 bits can count. The ll suffix
    // matters, as the shift would overflow an int.
    ASSERT_EQ(truncate(dir.file("app/huge").c_str(), 4500ll << 20), 0);
    ProcessResult result = runPack({"build", "--target", "windows", "--input", dir.file("app"), "--main", "main.exe",
                                    "--output", dir.file("launcher")});
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_NE(result.standardError.find("bytes to pack; a Windows launcher holds at most"), std::string::npos)
        << result.describe();
    EXPECT_NE(access(dir.file("launcher.exe").c_str(), F_OK), 0);
}

TEST(BuildCMake, FunctionBuildsTheLauncherAndRebuildsOnChange) {
    if (!haveFile(kLinuxStub) || !haveProgram("make")) GTEST_SKIP() << "no stub or no make";
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\necho first\n", 0755);
    dir.write("project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
              "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
              "talvir_add_launcher(NAME app_launcher INPUT \"" + dir.file("app") + "\" MAIN main OUTPUT "
              "${CMAKE_BINARY_DIR}/app SPEC \"{TEMP}/with space/{PRODUCT}\" PRODUCT \"P \\\"q\\\"\" APP_VERSION 4.2 LEVEL 9)\n");
    // Runs the built launcher with the scratch TMPDIR. Both launches share that folder, so the
    // second one meets the tree that the first one left.
    auto launch = [&]() {
        ProcessOptions options;
        options.argv = {dir.file("build/app")};
        options.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
        return runProcess(options);
    };
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    runCmake({"-S", dir.file("project"), "-B", dir.file("build"), "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
    runCmake({"--build", dir.file("build")});
    ProcessResult first = launch();
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_EQ(first.standardOutput, "first\n");
    // The quotes in the product have passed through the CMake script and the generated build
    // command and must still arrive as typed, as must the space in the folder name.
    EXPECT_EQ(access(dir.file("tmp/with space/P \"q\"/main").c_str(), F_OK), 0);

    // A changed input file must lead to a new launcher on the next build.
    // The old launcher is dated back, so that no clock granularity hides the change.
    struct timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("build/app").c_str(), past, 0), 0);
    // The content changes but the template holds neither version nor identity, so both launchers
    // use the same folder. Printing the new text requires a rebuilt launcher and also that the
    // first tree is replaced.
    dir.write("app/main", "#!/bin/sh\necho second\n", 0755);
    runCmake({"--build", dir.file("build")});
    ProcessResult second = launch();
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_EQ(second.standardOutput, "second\n");
}

// What a user of the installed producer does: one install, then a project of its own.
TEST(Installed, FindPackageThenTalvirAddLauncherBuildsALauncherThatRuns) {
    if (!haveFile(kLinuxStub)) GTEST_SKIP() << "no stub staged in " << kStage;
    if (!haveProgram("make")) GTEST_SKIP() << "no make";
    ScratchDir dir("pack");
    // Installs from the build tree into a scratch prefix, so the project below works with the
    // installed files and not with those in the source tree.
    runCmake({"--install", TALVIR_BINARY_DIR, "--prefix", dir.file("prefix")});
    ASSERT_EQ(access(dir.file("prefix/bin/talvir-pack").c_str(), X_OK), 0);
    ASSERT_EQ(access(dir.file("prefix/lib/talvir/stub-linux-x86_64").c_str(), X_OK), 0);
    ASSERT_EQ(access(dir.file("prefix/lib/cmake/TalvirOnefile/TalvirOnefileConfig.cmake").c_str(), R_OK), 0);

    dir.write("project/app/bin/hello", "#!/bin/sh\necho \"hello from $0\"\n", 0755);
    dir.write("project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
              "find_package(TalvirOnefile 0.1 REQUIRED)\n"
              "talvir_add_launcher(NAME hello_launcher INPUT ${CMAKE_CURRENT_SOURCE_DIR}/app MAIN bin/hello\n"
              "                    OUTPUT ${CMAKE_BINARY_DIR}/hello SPEC \"{TEMP}/hello-{VERSION}\" APP_VERSION 2.0)\n");
    ProcessResult configured = runCmake({"-S", dir.file("project"), "-B", dir.file("build"),
                                      "-DCMAKE_PREFIX_PATH=" + dir.file("prefix")});
    EXPECT_NE(configured.standardOutput.find("Configuring done"), std::string::npos);
    runCmake({"--build", dir.file("build")});
    ProcessOptions launch;
    launch.argv = {dir.file("build/hello")};
    launch.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
    dir.makeDirectory("tmp");
    ProcessResult launched = runProcess(launch);
    EXPECT_TRUE(launched.exitedWith(0)) << launched.describe();
    // A position of 0 means that the output begins with this text. What follows is the script's
    // own path, which differs from run to run.
    EXPECT_EQ(launched.standardOutput.find("hello from "), 0u) << launched.describe();
    // The template's version comes from APP_VERSION in the project, and the script must still be
    // executable after unpacking.
    EXPECT_EQ(access(dir.file("tmp/hello-2.0/bin/hello").c_str(), X_OK), 0);

    // An installed copy without a target's stub names the package it comes with, not the build scripts.
    unlink(dir.file("prefix/lib/talvir/stub-windows-x64.exe").c_str());
    ProcessOptions windows;
    windows.argv = {dir.file("prefix/bin/talvir-pack"), "build", "--target", "windows", "--input",
                    dir.file("project/app"), "--main", "bin/hello", "--output", dir.file("hello")};
    // The variable could point the installed program at another folder with stubs. Without it, the
    // program has to look in its own installation, where the Windows stub was just removed.
    windows.unsetEnvironment = {"TALVIR_PACK_LIBRARY_DIR"};
    ProcessResult missing = runProcess(windows);
    EXPECT_TRUE(missing.exitedWith(1)) << missing.describe();
    EXPECT_NE(missing.standardError.find("stub-windows-x64.exe is missing); this installation lacks it: the "
                                         "talvir-onefile package carries the Windows stub"),
              std::string::npos)
        << missing.describe();
    // An installed copy has no build scripts, so advice to run one from tools/ would lead nowhere.
    EXPECT_EQ(missing.standardError.find("tools/"), std::string::npos) << missing.describe();
}

// A PE image's header field: offset from the optional header.
uint32_t peField(const std::string& image, size_t at, size_t size) {
    // A PE file stores the offset of its PE header at byte 60. The optional header follows 24
    // bytes later, after 4 bytes of signature and 20 of file header. In kPeHead the offset is
    // 0x40, so the optional header starts at 88. As value starts at zero, a 2-byte field reads
    // correctly on a little-endian machine; size may be at most 4.
    uint32_t peHeader = 0, value = 0;
    memcpy(&peHeader, image.data() + 60, 4);
    memcpy(&value, image.data() + peHeader + 24 + at, size);
    return value;
}

// Returns a changed copy of a PE image. The subsystem is a 16-bit field at offset 68 of the
// optional header, where 2 means a GUI program and 3 a console program. The checksum is not
// brought up to date, so the result serves as a packed main program and not as a sound image.
std::string withSubsystem(std::string image, uint16_t subsystem) {
    uint32_t peHeader = 0;
    memcpy(&peHeader, image.data() + 60, 4);
    memcpy(&image[peHeader + 24 + 68], &subsystem, 2);
    return image;
}

// The image checksum as the loader computes it.
uint32_t peChecksum(std::string image) {
    uint32_t peHeader = 0;
    memcpy(&peHeader, image.data() + 60, 4);
    // The checksum field is part of the file but must not count towards itself, so it is taken as
    // zero. The image is passed by value, so the caller's copy keeps its field.
    memset(&image[peHeader + 24 + 64], 0, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < image.size(); i += 2) {
        sum += static_cast<uint8_t>(image[i]) | static_cast<uint8_t>(image[i + 1]) << 8;
        // Folds the carry back into 16 bits after each word: 0xFFFF plus 3 gives 0x10002, which
        // becomes 2 + 1 = 3.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The file's length is added in full after the last fold, so the result can be wider than 16
    // bits.
    return ((sum & 0xFFFF) + (sum >> 16)) + static_cast<uint32_t>(image.size());
}

class WindowsImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFile(kWindowsStub)) GTEST_SKIP() << "no Windows stub staged in " << kStage;
        // These tools read the finished launcher independently of the packer. Without them nothing
        // here could be judged, so the tests skip rather than fail.
        if (!haveProgram("x86_64-w64-mingw32-objdump") || !haveProgram("wrestool") || !haveProgram("python3")) {
            GTEST_SKIP() << "no objdump, wrestool or python3";
        }
    }
    // Builds app/<main> into name.exe; returns objdump -p of the launcher.
    std::string build(const std::string& name, const std::string& main, const std::vector<std::string>& extra) {
        // The name is given without an ending and read back with .exe, so each test that uses this
        // helper also relies on the packer adding it.
        std::vector<std::string> arguments = {"build", "--target", "windows", "--input", dir.file("app"), "--main", main,
                                              "--output", dir.file(name)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ProcessResult build = runPack(arguments);
        EXPECT_TRUE(build.exitedWith(0)) << build.describe();
        // The -h option adds the section table to the headers, which the test of the block's own
        // section searches.
        ProcessResult objdump = run({"x86_64-w64-mingw32-objdump", "-p", "-h", dir.file(name + ".exe")});
        EXPECT_TRUE(objdump.exitedWith(0)) << objdump.describe();
        return objdump.standardOutput;
    }
    ScratchDir dir{"pack"};
};

// The launcher takes its main program's subsystem unless --subsystem says otherwise.
TEST_F(WindowsImage, SubsystemFollowsTheMainProgram) {
    // The Windows stub doubles as the packed main program. It is a complete PE image at hand, and
    // only its subsystem field needs to differ between the two copies.
    std::string stub = readFile(kWindowsStub);
    dir.write("app/console.exe", withSubsystem(stub, 3));
    dir.write("app/gui.exe", withSubsystem(stub, 2));
    struct Case {
        const char* main;
        std::vector<std::string> extra;
        const char* subsystem;
    };
    for (const Case& c : {Case{"console.exe", {}, "(Windows CUI)"}, Case{"gui.exe", {}, "(Windows GUI)"},
                          Case{"gui.exe", {"--subsystem", "console"}, "(Windows CUI)"},
                          Case{"console.exe", {"--subsystem", "windows"}, "(Windows GUI)"}}) {
        SCOPED_TRACE(std::string(c.main) + (c.extra.empty() ? "" : " " + c.extra[1]));
        std::string objdump = build("launcher", c.main, c.extra);
        EXPECT_NE(objdump.find(c.subsystem), std::string::npos) << objdump;
        // A stack reserve of 0x1000000 bytes, or 16 MiB, is expected whichever subsystem is
        // chosen.
        EXPECT_NE(objdump.find("SizeOfStackReserve\t0000000001000000"), std::string::npos);
    }
    // A ready block: the subsystem of its first entry.
    for (const char* main : {"console.exe", "gui.exe"}) {
        SCOPED_TRACE(std::string("ready block, ") + main);
        // Here the launcher is built from a finished block, with no input tree to look at. The
        // subsystem has to be read from the headers of the main program inside the compressed
        // data.
        ProcessResult block = runPack({"block", "--target", "windows", "--input", dir.file("app"), "--main", main,
                                       "--output", dir.file("app.qev")});
        ASSERT_TRUE(block.exitedWith(0)) << block.describe();
        ProcessResult build = runPack({"build", "--target", "windows", "--attached-data", dir.file("app.qev"), "--output",
                                       dir.file("ready")});
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        ProcessResult objdump = run({"x86_64-w64-mingw32-objdump", "-p", dir.file("ready.exe")});
        EXPECT_NE(objdump.standardOutput.find(std::string(main) == "console.exe" ? "(Windows CUI)" : "(Windows GUI)"),
                  std::string::npos);
    }
}

// --ctrl-c and --portable each set their own byte of the descriptor; the
// leading arguments are UTF-16 there.
TEST_F(WindowsImage, ConsoleEventsPortableAndLeadingArgumentsReachTheDescriptor) {
    dir.write("app/console.exe", withSubsystem(readFile(kWindowsStub), 3));
    struct Case {
        std::vector<std::string> extra;
        uint8_t ctrlCProgram, portable;
    };
    for (const Case& c : {Case{{}, 0, 0}, Case{{"--ctrl-c", "grace"}, 0, 0}, Case{{"--ctrl-c", "program"}, 1, 0},
                          Case{{"--portable"}, 0, 1}, Case{{"--portable", "--ctrl-c", "program", "--arg", "\xC3\xA9"}, 1, 1}}) {
        build("launcher", "console.exe", c.extra);
        std::string image = readFile(dir.file("launcher.exe"));
        size_t descriptor = image.find("TalvirDescriptor");
        ASSERT_NE(descriptor, std::string::npos);
        EXPECT_EQ((uint8_t)image[descriptor + 91], c.ctrlCProgram);
        EXPECT_EQ((uint8_t)image[descriptor + 92], c.portable);
        // Texts take two bytes per character in a Windows descriptor, so the template and the four
        // texts double in size and the arguments start at 96 + 2 * 8192 = 16480.
        std::string arguments = image.substr(descriptor + 96 + 2 * (4096 + 4 * 1024), 6);
        // Just one case has five options, and it is the one with --arg. Its letter U+00E9 is
        // stored as E9 00, followed by a zero unit that ends the argument and another that ends
        // the list. The other cases must show zeros.
        EXPECT_EQ(arguments, c.extra.size() == 5 ? std::string("\xE9\0\0\0\0\0", 6) : std::string(6, '\0'));
    }
}

// The block has a read-only data section of its own; sizes and checksum hold.
TEST_F(WindowsImage, BlockSectionImageSizeAndChecksum) {
    dir.write("app/main.exe", kPeHead);
    dir.write("app/data.bin", std::string(300000, 'd'));
    std::string objdump = build("launcher", "main.exe", {});
    std::string image = readFile(dir.file("launcher.exe"));
    size_t section = objdump.find(" .tblock ");
    ASSERT_NE(section, std::string::npos) << objdump;
    EXPECT_NE(objdump.find("CONTENTS, ALLOC, LOAD, READONLY, DATA", section), std::string::npos) << objdump;
    EXPECT_EQ(peField(image, 64, 4), peChecksum(image)) << "CheckSum";
    // 0x20b in the optional header's first field marks a 64-bit image.
    EXPECT_EQ(peField(image, 0, 2), 0x20bu);
    EXPECT_EQ(descriptorField(image, 48), image.size()) << "talvirBuildFileSize";
    ProcessResult list = runPack({"list", dir.file("launcher.exe")});
    EXPECT_TRUE(list.exitedWith(0)) << list.describe();
    EXPECT_NE(list.standardOutput.find("  main.exe\n"), std::string::npos) << list.describe();

    // A ready block of odd length, linked as it stands: its last byte is the
    // low half of a word of the checksum, whose next byte is padding.
    std::string odd(100001, '\0');
    // The values run from 1 to 251 and are never zero, so the final byte changes the sum and a
    // checksum that left it out would not match.
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 7 % 251 + 1);
    dir.write("odd.bin", odd);
    // The bytes are no block at all, so --no-check is needed to have them built in unchanged.
    ProcessResult ready = runPack({"build", "--target", "windows", "--attached-data", dir.file("odd.bin"), "--no-check",
                                   "--output", dir.file("odd")});
    ASSERT_TRUE(ready.exitedWith(0)) << ready.describe();
    std::string oddImage = readFile(dir.file("odd.exe"));
    EXPECT_EQ(peField(oddImage, 64, 4), peChecksum(oddImage)) << "CheckSum with an odd-length block";
    EXPECT_EQ(descriptorField(oddImage, 48), oddImage.size()) << "talvirBuildFileSize";
}

// The version record and the manifest, for names that break naive quoting.
TEST_F(WindowsImage, VersionRecordAndWellFormedManifestForAnyName) {
    dir.write("app/main.exe", kPeHead);
    std::string icon = readFile(std::string(TALVIR_CMAKE_MODULES) + "/../resources/talvir.ico");
    dir.write("my.ico", icon);
    // Each name breaks a different kind of careless output: quotes, ampersand and brackets in
    // markup, a comment end in XML, characters outside ASCII, and a bare -- that could pass for an
    // option.
    for (const std::string& product : {std::string("A \"quoted\" & <b>"), std::string("two -- dashes-->"),
                                       std::string("caf\xc3\xa9 \xe5\x90\x8d\xe5\x89\x8d"), std::string("--")}) {
        SCOPED_TRACE(product);
        build("launcher", "main.exe",
              {"--product", product, "--file-version", "2.3.4.5", "--product-version", "7.1-beta", "--company",
               "Holmbrand & Co", "--copyright", "(c) 2026", "--icon", dir.file("my.ico"),
               // The record takes any text; the path one folder name.
               "--spec", "{CACHE_DIR}\\App\\{VERSION}"});
        // Resource type 24 is the manifest. Python's XML parser stops with an error on malformed
        // markup, which makes the pipeline fail. For a sound manifest it prints the description
        // with its escapes undone, so the result must equal the product exactly.
        ProcessResult manifest = run({"sh", "-c", "wrestool -x --raw -t 24 '" + dir.file("launcher.exe") +
                                                      "' | python3 -c 'import sys, xml.dom.minidom as m; "
                                                      "d = m.parseString(sys.stdin.buffer.read()); "
                                                      "sys.stdout.buffer.write(d.getElementsByTagName(\"description\")[0]"
                                                      ".firstChild.data.encode())'"});
        ASSERT_TRUE(manifest.exitedWith(0)) << manifest.describe();
        EXPECT_EQ(manifest.standardOutput, product);
        // windres turns the resources back into script text, which lets the version record be
        // checked by its readable lines. The four numbers of --file-version appear as FILEVERSION,
        // while the product version may be free text.
        ProcessResult version = run({"x86_64-w64-mingw32-windres", "-i", dir.file("launcher.exe"), "-O", "rc"});
        ASSERT_TRUE(version.exitedWith(0)) << version.describe();
        for (const char* expected : {"FILEVERSION 2, 3, 4, 5", "VALUE \"CompanyName\", \"Holmbrand & Co\"",
                                     "VALUE \"LegalCopyright\", \"(c) 2026\"", "VALUE \"InternalName\", \"launcher\"",
                                     "VALUE \"OriginalFilename\", \"launcher.exe\"", "VALUE \"FileVersion\", \"2.3.4.5\"",
                                     "VALUE \"ProductVersion\", \"7.1-beta\"", "VALUE \"Translation\", 0x409, 1200"}) {
            EXPECT_NE(version.standardOutput.find(expected), std::string::npos) << expected << "\n" << version.standardOutput;
        }
        // Only the presence of these two keys is checked, since the script text would show their
        // quotes and non-ASCII characters in an escaped form.
        EXPECT_NE(version.standardOutput.find("VALUE \"ProductName\""), std::string::npos);
        EXPECT_NE(version.standardOutput.find("VALUE \"FileDescription\""), std::string::npos);
        // The icon's images are the .ico file's own.
        ProcessResult icons = run({"wrestool", "-l", "-t", "3", dir.file("launcher.exe")});
        EXPECT_NE(icons.standardOutput.find("--name=2"), std::string::npos) << icons.describe();
    }
}

// Without --icon a launcher carries the default icon at every size Explorer
// asks for, the largest PNG-compressed.
TEST_F(WindowsImage, TheDefaultIconHasEverySizeUpTo256) {
    dir.write("app/main.exe", kPeHead);
    build("launcher", "main.exe", {});
    // Type 14 is the icon group, the directory of the images. od prints it as decimal numbers, so
    // binary data need not pass through the text output.
    ProcessResult group = run({"sh", "-c", "wrestool -x --raw -t 14 '" + dir.file("launcher.exe") + "' | od -An -v -tu1"});
    ASSERT_TRUE(group.exitedWith(0)) << group.describe();
    std::vector<int> bytes;
    std::istringstream numbers(group.standardOutput);
    for (int value; numbers >> value;) bytes.push_back(value);
    ASSERT_GE(bytes.size(), 6u);
    // The group starts with three 16-bit values: a reserved word, the type and the number of
    // images. Byte 4 is therefore the low half of the count.
    ASSERT_EQ(bytes[4], 6) << "images in the group";
    std::vector<int> widths;
    // After the 6-byte header each image has a record of 14 bytes that starts with its width, so
    // the third width is at 6 + 28 = 34. The width is a single byte, too small for 256, which is
    // written as 0.
    for (size_t i = 0; i < 6 && 6 + 14 * i < bytes.size(); ++i) widths.push_back(bytes[6 + 14 * i]);
    EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 64, 0})) << "0 stands for 256";
    // Takes the sixth and largest image and shows its first 8 bytes, which for a PNG file are the
    // fixed signature compared below.
    ProcessResult largest = run({"sh", "-c", "wrestool -x --raw -t 3 -n 6 '" + dir.file("launcher.exe") + "' | head -c 8 | od -An -tx1"});
    EXPECT_NE(largest.standardOutput.find("89 50 4e 47 0d 0a 1a 0a"), std::string::npos) << largest.describe();
}

}  // namespace
