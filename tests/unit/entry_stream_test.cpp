// entry_stream_test.cpp - the fields of an entry stream read from decoded pieces of any size, and a stream that gives out.
#include <gtest/gtest.h>

#include <vector>

#include "format/entry_stream.h"

namespace {

// Hands out the bytes in pieces of a fixed size, an empty piece before each.
struct PieceSource {
    std::vector<uint8_t> bytes;
    size_t pieceSize;
    size_t handedOut = 0;
    bool emptyNext = true;
    size_t refills = 0;
};

bool refillFromPieces(EntryStream& stream) {
    PieceSource& source = *static_cast<PieceSource*>(stream.owner);
    ++source.refills;
    if (source.handedOut == source.bytes.size()) return false;
    stream.position = 0;
    if (source.emptyNext) {
        stream.size = 0;
    } else {
        size_t left = source.bytes.size() - source.handedOut;
        stream.data = source.bytes.data() + source.handedOut;
        stream.size = left < source.pieceSize ? left : source.pieceSize;
        source.handedOut += stream.size;
    }
    source.emptyNext = !source.emptyNext;
    return true;
}

EntryStream streamOver(PieceSource& source) { return EntryStream{nullptr, 0, 0, refillFromPieces, &source}; }

// "ab", size 0x0102030405060708, checksum 0xA1B2C3D4, the end marker, and
// three bytes after it that no read may take.
constexpr size_t kAfterEndMarker = 3;
std::vector<uint8_t> oneEntryStream() {
    return {'a', 0, 'b', 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0,
            0xEE, 0xEE, 0xEE};
}

class EntryStreamPieces : public ::testing::TestWithParam<size_t> {};

TEST_P(EntryStreamPieces, NameFieldsAndEndMarkerReadAlikeWhereverThePiecesSplitThem) {
    PieceSource source{oneEntryStream(), GetParam()};
    EntryStream stream = streamOver(source);
    uint16_t name[8];
    ASSERT_EQ(readEntryName(stream, name, 8), 2u);
    EXPECT_EQ(name[0], 'a');
    EXPECT_EQ(name[1], 'b');
    EntryFields fields{};
    ASSERT_TRUE(readEntryFields(stream, fields));
    EXPECT_EQ(fields.size, 0x0102030405060708u);
    EXPECT_EQ(fields.checksum, 0xA1B2C3D4u);
    EXPECT_EQ(readEntryName(stream, name, 8), 0u);
    // Whatever follows the end marker is left where it is.
    EXPECT_EQ(stream.size - stream.position + source.bytes.size() - source.handedOut, kAfterEndMarker);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EntryStreamPieces, ::testing::Values(1, 2, 3, 5, 7, 64));

TEST(EntryStream, AStreamThatGivesOutIsReportedWhereverItEnds) {
    std::vector<uint8_t> whole = oneEntryStream();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, size_t{13}, size_t{17}}) {
        SCOPED_TRACE(cut);
        PieceSource source{std::vector<uint8_t>(whole.begin(), whole.begin() + cut), 3};
        EntryStream stream = streamOver(source);
        uint16_t name[8];
        size_t length = readEntryName(stream, name, 8);
        if (cut < 6) {
            EXPECT_EQ(length, kEntryStreamCutShort);
            continue;
        }
        ASSERT_EQ(length, 2u);
        EntryFields fields{};
        EXPECT_FALSE(readEntryFields(stream, fields));
    }
}

TEST(EntryStream, ANameWithoutItsZeroWithinTheBufferStopsThereAndTakesNoMore) {
    PieceSource source{{'x', 0, 'y', 0, 'z', 0, 0, 0}, 64};
    EntryStream stream = streamOver(source);
    uint16_t name[2];
    EXPECT_EQ(readEntryName(stream, name, 2), 2u);
    // The third unit is still there to be read.
    uint8_t next[2];
    ASSERT_TRUE(readEntryBytes(stream, next, 2));
    EXPECT_EQ(next[0], 'z');
}

TEST(EntryStream, BytesSkippedWithoutADestinationAreTakenAllTheSame) {
    PieceSource source{{1, 2, 3, 4, 5, 6, 7}, 2};
    EntryStream stream = streamOver(source);
    ASSERT_TRUE(readEntryBytes(stream, nullptr, 5));
    uint8_t rest[2];
    ASSERT_TRUE(readEntryBytes(stream, rest, 2));
    EXPECT_EQ(rest[0], 6);
    EXPECT_EQ(rest[1], 7);
    EXPECT_FALSE(readEntryBytes(stream, rest, 1));
}

}  // namespace
