// reader_test.cpp - the payload stream reader: reads across decoder calls, windows, and the end of the stream.
#include <string.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "format/block.h"
#include "payload/reader.h"
#include "support.h"

namespace {

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { resetLauncherState(); }
    void TearDown() override { resetLauncherState(); }
};

std::vector<uint8_t> read(size_t count) {
    std::vector<uint8_t> bytes(count);
    readPayloadBytes(bytes.data(), count);
    return bytes;
}

size_t unreadInBlock() { return payloadReader.output.size - payloadReader.output.pos; }

std::vector<uint8_t> littleEndian32(uint32_t value) {
    return {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

std::vector<uint8_t> nameBytes(const char* ascii) {
    std::vector<uint8_t> bytes;
    for (; *ascii != 0; ++ascii) bytes.insert(bytes.end(), {(uint8_t)*ascii, 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// span-boundary.qev: the first decoder call ends one byte into the checksum
// of entry "b", which stands at offset 131,071; then come "tail" and the end marker.
constexpr size_t kSpanOffset = 131071;

std::vector<uint8_t> expectedAfterSpanOffset() {
    std::vector<uint8_t> bytes = littleEndian32((uint32_t)crc32(0, (const Bytef*)"tail", 4));
    bytes.insert(bytes.end(), {'t', 'a', 'i', 'l', 0, 0});
    return bytes;
}

TEST_F(ReaderTest, AReadAcrossTheEndOfTheDecodedBlockIsServedWhole) {
    for (size_t size : {2u, 4u, 8u, 10u}) {
        SCOPED_TRACE(size);
        openFixtureReader("span-boundary.qev");
        size_t skipped = 0;
        while (skipped < kSpanOffset) {
            size_t piece = kSpanOffset - skipped < kEntryChunkSize ? kSpanOffset - skipped : kEntryChunkSize;
            read(piece);
            skipped += piece;
        }
        // The situation this is about: one byte left of what the decoder gave.
        ASSERT_EQ(payloadReader.output.size, kReaderBlockSize);
        ASSERT_EQ(unreadInBlock(), 1u);
        std::vector<uint8_t> expected = expectedAfterSpanOffset();
        expected.resize(size);
        EXPECT_EQ(read(size), expected);
        closePayloadReader();
    }
}

void skipToSpanOffset() {
    size_t skipped = 0;
    while (skipped < kSpanOffset) {
        size_t piece = kSpanOffset - skipped < kEntryChunkSize ? kSpanOffset - skipped : kEntryChunkSize;
        read(piece);
        skipped += piece;
    }
}

// A name is read up to its zero unit and no further, also when a unit is
// split between two decoder calls; one without a zero within the room is
// read exactly as far as the room.
TEST_F(ReaderTest, ANameIsReadUpToItsZeroUnitAcrossTheEndOfTheDecodedBlock) {
    // From the span offset: the checksum of "tail" (two units), "ta", "il", then a zero unit.
    std::vector<uint8_t> stream = expectedAfterSpanOffset();
    uint32_t checksum = (uint32_t)crc32(0, (const Bytef*)"tail", 4);
    ASSERT_NE(checksum & 0xFFFF, 0u);
    ASSERT_NE(checksum >> 16, 0u);
    const size_t unitsBeforeZero = 4;
    for (size_t capacity : {1u, 2u, 4u, 5u, 16u}) {
        SCOPED_TRACE(capacity);
        openFixtureReader("span-boundary.qev");
        skipToSpanOffset();
        ASSERT_EQ(unreadInBlock(), 1u);
        uint16_t units[16] = {};
        size_t length = readPayloadName(units, capacity);
        size_t taken = capacity <= unitsBeforeZero ? capacity : unitsBeforeZero + 1;
        EXPECT_EQ(length, capacity <= unitsBeforeZero ? capacity : unitsBeforeZero);
        for (size_t i = 0; i < taken; ++i) {
            EXPECT_EQ(units[i], (uint16_t)(stream[2 * i] | stream[2 * i + 1] << 8)) << i;
        }
        if (2 * taken < stream.size()) {
            std::vector<uint8_t> rest(stream.begin() + 2 * taken, stream.end());
            EXPECT_EQ(read(rest.size()), rest);
        }
        closePayloadReader();
    }
}

TEST_F(ReaderTest, AFullBlockIsFollowedByAnotherDecoderCallEvenWithAllInputConsumed) {
    openFixtureReader("exact-block-fill-131072.qev");
    std::vector<uint8_t> first = read(kReaderBlockSize);
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(first[i], 0x40 + i) << i;
    for (size_t i = 16; i < first.size(); ++i) ASSERT_EQ(first[i], 'x') << i;
    // The decoder has taken every input byte and filled the block exactly;
    // 16 bytes are still inside it, and only a further call gives them.
    ASSERT_EQ(payloadReader.input.pos, payloadReader.input.size);
    ASSERT_TRUE(payloadReader.outputFilled);
    ASSERT_EQ(unreadInBlock(), 0u);
    EXPECT_EQ(read(16), std::vector<uint8_t>(16, 'x'));
    EXPECT_FALSE(payloadReader.outputFilled);
    // The frame stops there.
    EXPECT_EXIT(
        {
            keepOnlyStandardOutput();
            read(1);
        },
        ::testing::ExitedWithCode(2), kDecodeErrorPattern);
}

TEST_F(ReaderTest, AWindowOf2To27DecodesAndOneStepMoreIsADecodeError) {
    std::vector<uint8_t> name = nameBytes("w.txt");
    openFixtureReader("window-2-27.qev");
    EXPECT_EQ(read(name.size()), name);
    closePayloadReader();

    openFixtureReader("window-2-27-plus-step.qev");
    EXPECT_EXIT(
        {
            keepOnlyStandardOutput();
            read(2);
        },
        ::testing::ExitedWithCode(2), kDecodeErrorPattern);
}

TEST_F(ReaderTest, ContentAfterTheEndMarkerIsNeverDecoded) {
    openFixtureReader("content-after-end-marker.qev");
    const std::vector<uint8_t> block = readFixture("content-after-end-marker.qev");
    std::vector<uint8_t> name = nameBytes("kept.txt");
    EXPECT_EQ(read(name.size()), name);
    std::vector<uint8_t> size = read(8);
    EXPECT_EQ(readLittleEndian64(size.data()), 5u);
    read(4 + 5);
    EXPECT_EQ(read(2), std::vector<uint8_t>(2, 0));  // the end marker
    // The frame goes on with 2 MiB of RLE blocks and a last raw block of 25
    // bytes; the length field says where the frame and its padding end.
    uint64_t lengthField = readLittleEndian64(block.data() + block.size() - 8);
    size_t lastRawBlock = 3 + 25;
    EXPECT_LT(payloadReader.input.pos, (size_t)lengthField - kAttachedDataHeaderSize - lastRawBlock);
    closePayloadReader();
}

}  // namespace
