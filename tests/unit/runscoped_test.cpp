// runscoped_test.cpp - run-scoped values: made once, published, reused; the random text.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "platform/random.h"
#include "template/template.h"
#include "support.h"

namespace {

// Checks the template keys whose value holds for a whole run, and the encoding of the random text.
// The fixture tests expand a spec and then look at the environment variable behind the key: where
// it is unset or empty a value is made, otherwise its text is used as it stands. Random text and
// times are published in their variables, so a second expansion repeats them, while the process's
// own id is not. The environment belongs to the whole process, so the fixture removes the four
// variables around each of its tests.
const char* const kRunScopedVariables[] = {"TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_RANDOM",
                                           "TALVIR_ONEFILE_TIME_US", "TALVIR_ONEFILE_START"};

class RunScopedTest : public ::testing::Test {
protected:
    // Cleared before the test too: the test binary may have inherited such a variable, and its
    // value would be reused instead of a new one being made.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kRunScopedVariables) setVariable(name, nullptr);
    }
};

std::string expanded(const char* spec) {
    WidePath output;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has a result.
    bool ok = expandTargetSpec(output, nativePath(spec).c_str(), kWidePathCapacity);
    EXPECT_TRUE(ok) << spec;
    return utf8Text(output);
}

bool onlyCharactersOf(const std::string& text, const char* alphabet) {
    // An empty text passes, so callers check the length separately.
    return text.find_first_not_of(alphabet) == std::string::npos;
}

const char* const kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(RandomBytes, TheXorshiftSequenceOfSeedOneAndZero) {
    const uint8_t expected[kRandomByteCount] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
    // A xorshift state of zero stays zero for ever, so seed 0 has to give the sequence of seed 1
    // instead.
    for (uint32_t seed : {1u, 0u}) {
        SCOPED_TRACE(seed);
        uint8_t bytes[kRandomByteCount] = {};
        generateRandomBytesFromSeed(seed, bytes);
        EXPECT_EQ(0, memcmp(bytes, expected, sizeof expected));
    }
}

TEST(RandomText, UnpaddedBase64UrlOfTheEightBytes) {
    struct Case {
        uint8_t bytes[kRandomByteCount];
        const char* text;
    };
    // Eight bytes are 64 bits: ten characters of six bits, then an eleventh with the last four
    // bits and two zero bits. All ones therefore end in 111100, which is 60, the character '8'.
    const Case cases[] = {
        {{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}, "IQHFT9HQGrI"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "__________8"},
        {{0xFB, 0xFF, 0xBF, 0xFB, 0xFF, 0xBF, 0xFB, 0xFF}, "-_-_-_-_-_8"},
    };
    for (const Case& c : cases) {
        PathChar text[kRandomTextCapacity + 1];
        // A guard unit just behind the capacity: eleven characters and the terminator fill the
        // twelve units before it.
        text[kRandomTextCapacity] = (PathChar)'#';
        encodeRandomBytes(c.bytes, text);
        EXPECT_EQ(utf8Text(text), c.text);
        EXPECT_EQ(text[kRandomTextCapacity], (PathChar)'#') << "written past the twelve units";
    }
}

TEST_F(RunScopedTest, RandomIsMadeOnceAndPublished) {
    std::string first = expanded("{RANDOM}");
    EXPECT_EQ(first.size(), 11u);
    EXPECT_TRUE(onlyCharactersOf(first, kBase64Url)) << first;
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_RANDOM"), first);
    // The key matches in either letter case, and both uses in one spec give the published text.
    EXPECT_EQ(expanded("{RANDOM}-{random}"), first + "-" + first);
}

TEST_F(RunScopedTest, AnEmptyVariableCountsAsUnset) {
    setVariable("TALVIR_ONEFILE_RANDOM", "");
    std::string made = expanded("{RANDOM}");
    EXPECT_EQ(made.size(), 11u);
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_RANDOM"), made);
}

TEST_F(RunScopedTest, InheritedValuesAreUsedUnchangedWhateverTheirForm) {
    setVariable("TALVIR_ONEFILE_RANDOM", "not base64!");
    setVariable("TALVIR_ONEFILE_TIME_US", "x");
    setVariable("TALVIR_ONEFILE_START", "12");
    EXPECT_EQ(expanded("{RANDOM}|{TIME_US}|{TIME}"), "not base64!|x|12");
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_RANDOM"), "not base64!");
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_TIME_US"), "x");
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_START"), "12");
}

TEST_F(RunScopedTest, TimesAreMadeOnceAsDecimalTextAndPublished) {
    std::string microseconds = expanded("{TIME_US}");
    // The length is fixed, so a small value passes only with leading zeros.
    EXPECT_EQ(microseconds.size(), 6u);
    EXPECT_TRUE(onlyCharactersOf(microseconds, "0123456789")) << microseconds;
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_TIME_US"), microseconds);

    std::string time = expanded("{TIME}");
    EXPECT_TRUE(onlyCharactersOf(time, "0123456789")) << time;
    // 100-ns intervals since 1601: 2012 and later have 18 digits.
    EXPECT_EQ(time.size(), 18u) << time;
    // This compares text, which orders as numbers do only because both sides have 18 digits.
    EXPECT_GT(time, "130000000000000000");
    EXPECT_EQ(variableValue("TALVIR_ONEFILE_START"), time);
    // Both are reused from their variables from now on.
    EXPECT_EQ(expanded("{TIME}/{TIME_US}"), utf8Text(nativePath(time + "/" + microseconds)));
}

TEST_F(RunScopedTest, ThePidIsTheInheritedDigitsAsTheyStandElseOurOwnUnpublished) {
    EXPECT_EQ(expanded("{PID}"), std::to_string(platformProcessId()));
    EXPECT_FALSE(variableIsSet("TALVIR_ONEFILE_PARENT"));
    setVariable("TALVIR_ONEFILE_PARENT", "");
    EXPECT_EQ(expanded("{PID}"), std::to_string(platformProcessId()));
    setVariable("TALVIR_ONEFILE_PARENT", "0042");
    EXPECT_EQ(expanded("{PID}"), "0042");
    // Too large for a 64-bit integer, so it comes through only if the digits are never converted
    // to a number.
    setVariable("TALVIR_ONEFILE_PARENT", "99999999999999999999999");
    EXPECT_EQ(expanded("{pid}"), "99999999999999999999999");
}

TEST_F(RunScopedTest, APidVariableWithAnythingButDigitsEndsTheProcess) {
    // The last value is the UTF-8 form of U+0663, a decimal digit outside ASCII, which must be
    // refused like a letter.
    for (const char* value : {"12a", "-1", " 42", "4 2", "+7", "\xD9\xA3"}) {
        SCOPED_TRACE(value);
        // The statement runs in a child process, so the bad value never enters this process's
        // environment. The empty pattern accepts any message.
        EXPECT_DEATH(
            {
                setVariable("TALVIR_ONEFILE_PARENT", value);
                expanded("{PID}");
            },
            "");
    }
}

}  // namespace
