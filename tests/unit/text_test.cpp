// text_test.cpp - the bounded appends of platform/text.h: whole within the capacity, the end of the process past it.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "support.h"

namespace {

// capacity counts the terminator: "ab" and four more units fill 7 exactly.
struct WideAppendCase {
    const char* label;
    const char* text;
    // The limit passed to the append, not the size of the buffer, which has 16 units in both
    // tests.
    size_t capacity;
    bool fits;
};

// The last case must fail although it adds nothing: "ab" and its terminator already take 3 units,
// one more than 2.
const WideAppendCase kWideAppendCases[] = {
    {"nothing to add", "", 3, true},
    {"one unit short of the capacity", "cde", 7, true},
    {"exactly the capacity", "cdef", 7, true},
    {"one unit past it", "cdefg", 7, false},
    {"eight units past it", "cdefghijklmn", 7, false},
    {"a capacity the text already fills", "", 2, false},
};

void appendWideToAb(const char* text, size_t capacity, PathChar* buffer) {
    buffer[0] = 'a';
    buffer[1] = 'b';
    buffer[2] = 0;
    appendWideString(buffer, nativePath(text).c_str(), capacity);
}

TEST(AppendWideString, AppendsWholeWithinTheCapacity) {
    for (const WideAppendCase& c : kWideAppendCases) {
        if (!c.fits) continue;
        SCOPED_TRACE(c.label);
        PathChar buffer[16];
        appendWideToAb(c.text, c.capacity, buffer);
        EXPECT_EQ(utf8Text(buffer), std::string("ab") + c.text);
    }
}

TEST(AppendWideStringDeathTest, PastTheCapacityOrANullTextEndsTheProcess) {
    for (const WideAppendCase& c : kWideAppendCases) {
        if (c.fits) continue;
        SCOPED_TRACE(c.label);
        PathChar buffer[16];
        // The longest text needs 2 + 12 + 1 = 15 of the 16 units, so a missing check would show as
        // a child that survives, not as an overflow.
        EXPECT_DEATH(appendWideToAb(c.text, c.capacity, buffer), "");
    }
    PathChar buffer[8] = {'a', 0};
    // There is room to spare here, so only the null text can end the process.
    EXPECT_DEATH(appendWideString(buffer, nullptr, 8), "");
}

TEST(AppendNarrowAsWide, AppendsAsciiWithinTheCapacity) {
    PathChar buffer[8] = {'a', 'b', 0};
    // Four characters and the terminator fill the capacity of 5 exactly; the empty append below
    // must still succeed.
    appendNarrowAsWide(buffer, "cd", 5);
    EXPECT_EQ(utf8Text(buffer), "abcd");
    appendNarrowAsWide(buffer, "", 5);
    EXPECT_EQ(utf8Text(buffer), "abcd");
}

void appendToAb(const char* text, size_t capacity) {
    PathChar buffer[8] = {'a', 'b', 0};
    appendNarrowAsWide(buffer, text, capacity);
}

TEST(AppendNarrowAsWideDeathTest, TooLongOrNotAsciiEndsTheProcess) {
    EXPECT_DEATH(appendToAb("cde", 5), "");
    // Two bytes would fit into 8 units, so only their being outside ASCII can end the process.
    EXPECT_DEATH(appendToAb("\xC3\xA9", 8), "");
}

}  // namespace
