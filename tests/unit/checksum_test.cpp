// checksum_test.cpp - the checksum of a file on disk: CRC-32 of all of it, 0 for none, never 0 for a file.
#include <zlib.h>

#include <gtest/gtest.h>

#include "payload/crc32.h"
#include "payload/extract.h"
#include "payload/file_check.h"
#include "support.h"

namespace {

// The only four bytes whose CRC-32 is 0. For a four-byte text the CRC is
// four register steps from the preset 0xFFFFFFFF XOR the text, inverted;
// each step can be undone because the table's top bytes are all different.
std::string bytesWithCrcZero() {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t state = 0xFFFFFFFFu;  // the register before the final inversion
    for (int step = 0; step < 4; ++step) {
        uint32_t index = 0;
        while ((table[index] >> 24) != (state >> 24)) ++index;
        state = ((state ^ table[index]) << 8) | index;
    }
    uint32_t text = state ^ 0xFFFFFFFFu;
    return std::string{(char)text, (char)(text >> 8), (char)(text >> 16), (char)(text >> 24)};
}

class ChecksumTest : public ::testing::Test {
protected:
    talvir_test::ScratchDir scratch = talvir_test::ScratchDir::ofCurrentTest("unit");
    uint32_t checksumOf(const std::string& name) { return getFileChecksum(scratch.below(name).c_str()); }
};

TEST_F(ChecksumTest, FilesGiveTheirCrc32AndZeroMeansNone) {
    writeFile(scratch.path() / "check", "123456789");
    EXPECT_EQ(checksumOf("check"), 0xCBF43926u);
    writeFile(scratch.path() / "empty", "");
    EXPECT_EQ(checksumOf("empty"), 0u);
    EXPECT_EQ(checksumOf("missing"), 0u);
    std::filesystem::create_directory(scratch.path() / "directory");
    EXPECT_EQ(checksumOf("directory"), 0u);
}

TEST_F(ChecksumTest, AFileWhoseCrcIsZeroGivesOne) {
    std::string zero = bytesWithCrcZero();
    ASSERT_EQ(crc32(0, (const Bytef*)zero.data(), 4), 0u);
    writeFile(scratch.path() / "zero", zero);
    EXPECT_EQ(checksumOf("zero"), 1u);
}

TEST_F(ChecksumTest, AFileLargerThanOneReadIsCoveredWhole) {
    // Three and a half scratch buffers of 256 KiB, with a last byte that matters.
    std::string content(7 * 128 * 1024 + 3, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 131 >> 3);
    writeFile(scratch.path() / "large", content);
    uint32_t whole = (uint32_t)crc32(0, (const Bytef*)content.data(), (uInt)content.size());
    EXPECT_EQ(checksumOf("large"), whole == 0 ? 1u : whole);
    content.back() ^= 1;
    writeFile(scratch.path() / "large", content);
    EXPECT_NE(checksumOf("large"), whole);
}

// The CRC-32 of two pieces from each piece's: the value zlib gives the whole,
// wherever the cut, whatever the lengths (empty, odd, past 4 GiB).
TEST(CrcCombine, TwoPiecesGiveTheCrcOfTheWhole) {
    std::string text(300000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = (char)(i * 7919 >> 5);
    const Bytef* bytes = (const Bytef*)text.data();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}, size_t{65537}, text.size() - 1, text.size()}) {
        SCOPED_TRACE(cut);
        uint32_t first = (uint32_t)crc32(0, bytes, (uInt)cut);
        uint32_t second = (uint32_t)crc32(0, bytes + cut, (uInt)(text.size() - cut));
        EXPECT_EQ(combineCrc32(first, second, text.size() - cut), (uint32_t)crc32(0, bytes, (uInt)text.size()));
    }
    // Past 4 GiB: a piece of n + m bytes is a piece of n then one of m.
    uint32_t a = 0x12345678u, b = 0x9ABCDEF0u, c = 0x0F1E2D3Cu;
    for (uint64_t n : {uint64_t{1} << 32, (uint64_t{5} << 32) + 12345}) {
        uint64_t m = (uint64_t{3} << 31) + 7;
        EXPECT_EQ(combineCrc32(combineCrc32(a, b, n), c, m), combineCrc32(a, combineCrc32(b, c, m), n + m));
    }
}

// A file large enough to be read in ranges on several threads gives the CRC
// of all of it: a change in any range, the last byte included, is seen.
TEST_F(ChecksumTest, AFileReadInRangesIsCoveredWhole) {
    std::string content((37u << 20) + 5, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 131 >> 3);
    auto path = scratch.below("ranges");
    std::vector<uint8_t> buffer(64 * 1024);
    for (size_t flip : {size_t{0}, size_t{9} << 20, size_t{21} << 20, content.size() - 1, std::string::npos}) {
        SCOPED_TRACE(flip);
        std::string changed = content;
        if (flip != std::string::npos) changed[flip] ^= 1;
        writeFile(scratch.path() / "ranges", changed);
        ContentCheck check;
        ASSERT_TRUE(checkFileContent(path.c_str(), buffer.data(), buffer.size(), &check));
        EXPECT_EQ(check.size, changed.size());
        EXPECT_EQ(memcmp(check.leadingBytes, changed.data(), 4), 0);
        uint32_t whole = (uint32_t)crc32(0, (const Bytef*)changed.data(), (uInt)changed.size());
        EXPECT_EQ(check.crc, whole);
        EXPECT_TRUE(check.seen.consistent);
    }
}

}  // namespace
