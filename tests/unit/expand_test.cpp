// expand_test.cpp - spec expansion on every target: the grammar, the bounds, the build texts and {PROGRAM...}.
#include <ctype.h>
#include <gtest/gtest.h>

#include "core/executable.h"
#include "format/template_keys.h"
#include "platform/text.h"
#include "template/template.h"
#include "support.h"
#include "test_block.h"

namespace {

constexpr PathChar kGuard = (PathChar)'#';
constexpr size_t kGuardUnits = 8;

struct Expanded {
    bool ok;
    PathString text;
};

// Expands into a buffer of exactly capacity units followed by guard units,
// and fails the test if the expansion wrote past its capacity.
Expanded expandWithCapacity(const PathString& spec, size_t capacity) {
    std::vector<PathChar> buffer(capacity + kGuardUnits, kGuard);
    bool ok = expandTargetSpec(buffer.data(), spec.c_str(), capacity);
    for (size_t i = capacity; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], kGuard) << "written past the capacity at " << i;
    }
    return {ok, PathString(buffer.data())};
}

Expanded expand(const std::string& spec, size_t capacity = kWidePathCapacity) {
    return expandWithCapacity(nativePath(spec), capacity);
}

PathString expandedText(const std::string& spec) {
    Expanded result = expand(spec);
    EXPECT_TRUE(result.ok) << spec;
    return result.text;
}

struct GrammarCase {
    const char* spec;
    size_t capacity;
    bool ok;
    const char* text;  // '/' for the separator
};

TEST(SpecExpansion, GrammarAndBounds) {
    const GrammarCase cases[] = {
        {"", kWidePathCapacity, true, ""},
        {"abc", kWidePathCapacity, true, "abc"},
        {"{VERSION}", kWidePathCapacity, true, "1.0.1"},
        {"{version}", kWidePathCapacity, true, "1.0.1"},
        {"{Version}", kWidePathCapacity, true, "1.0.1"},
        {"{PRODUCT}", kWidePathCapacity, true, "Quorvane Vessik"},
        {"{FILE_VERSION}", kWidePathCapacity, true, "1.0.1.0"},
        {"{PRODUCT_VERSION}", kWidePathCapacity, true, "1.0.1-unit"},
        // The test build's block identity is all zero.
        {"{IDENTITY}", kWidePathCapacity, true, "0000000000000000"},
        {"v-{identity}", kWidePathCapacity, true, "v-0000000000000000"},
        {"a/{VERSION}/b", kWidePathCapacity, true, "a/1.0.1/b"},
        {"{}", kWidePathCapacity, false, ""},
        {"abc{}", kWidePathCapacity, false, "abc"},
        {"abc{NOPE}", kWidePathCapacity, false, "abc"},
        {"abc{NOPE}def", kWidePathCapacity, false, "abc"},
        {"{VERSION}{NOPE}", kWidePathCapacity, false, "1.0.1"},
        // No prefix match: each key is compared whole.
        {"{VERSIONX}", kWidePathCapacity, false, ""},
        {"{VERSIO}", kWidePathCapacity, false, ""},
        {"{TIME_U}", kWidePathCapacity, false, ""},
        {"{PROGRAM_}", kWidePathCapacity, false, ""},
        {"{ VERSION}", kWidePathCapacity, false, ""},
        // A placeholder never closed is dropped with its key.
        {"abc{TEMP", kWidePathCapacity, true, "abc"},
        {"abc{", kWidePathCapacity, true, "abc"},
        // A second "{" starts the key anew.
        {"A{B{VERSION}", kWidePathCapacity, true, "A1.0.1"},
        {"{{VERSION}", kWidePathCapacity, true, "1.0.1"},
        // A "}" outside a placeholder is text.
        {"a}b", kWidePathCapacity, true, "a}b"},
        {"}{VERSION}}", kWidePathCapacity, true, "}1.0.1}"},
        // Literal text that does not fit gives false, with what fitted.
        {"abc", 4, true, "abc"},
        {"abc", 3, false, "ab"},
        {"a", 1, false, ""},
        {"", 1, true, ""},
        // A value that fits exactly.
        {"{PRODUCT}", 16, true, "Quorvane Vessik"},
        {"x{VERSION}", 7, true, "x1.0.1"},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " in " + std::to_string(c.capacity));
        Expanded result = expand(c.spec, c.capacity);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(utf8Text(result.text), utf8Text(nativePath(c.text)));
    }
}

TEST(SpecExpansion, EarlierOutputIsReplaced) {
    PathChar buffer[16];
    for (PathChar& unit : buffer) unit = 'z';
    buffer[15] = 0;
    EXPECT_TRUE(expandTargetSpec(buffer, PATH_TEXT(""), 16));
    EXPECT_EQ(buffer[0], 0);
}

TEST(SpecExpansion, KeysOfAnyLengthThatMatchNoNameGiveFalse) {
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(length);
        Expanded result = expand("ab{" + std::string(length, 'K') + "}cd");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, nativePath("ab"));
    }
    // A known key at the start of an overlong one is no match either.
    EXPECT_FALSE(expand("{VERSION" + std::string(1100, 'X') + "}").ok);
}

// The producer accepts exactly the keys of this table: each must be one the
// launcher knows, in any letter case.
TEST(SpecExpansion, EveryKeyOfTheSharedTableExpands) {
    for (const TemplateKeyInfo& key : kTemplateKeys) {
        SCOPED_TRACE(key.name);
        std::string lower = key.name;
        for (char& c : lower) c = (char)tolower((unsigned char)c);
        EXPECT_TRUE(expand(std::string("{") + key.name + "}").ok);
        EXPECT_TRUE(expand("{" + lower + "}").ok);
    }
}

TEST(SpecExpansionDeathTest, AValueThatDoesNotFitEndsTheProcess) {
    EXPECT_DEATH(expand("{PRODUCT}", 10), "");
    EXPECT_DEATH(expand("{PRODUCT}", 15), "");
    EXPECT_DEATH(expand("x{VERSION}", 6), "");
}

TEST(SpecExpansion, TempIsADirectoryWithoutItsTrailingSeparator) {
    PathString temp = expandedText("{TEMP}");
    ASSERT_FALSE(temp.empty());
    EXPECT_NE(temp.back(), kPathSeparator);
    EXPECT_EQ(expandedText("{TEMP}/x"), temp + kPathSeparator + PATH_TEXT("x"));
    EXPECT_EQ(expandedText("{TEMP}x"), temp + PATH_TEXT("x"));
    EXPECT_EQ(expandedText("{temp}"), temp);
    EXPECT_EQ(expandedText("{Temp}"), temp);
}

TEST(SpecExpansion, TheBuildSpecNamesTheProductFolderBelowTheCacheDirectory) {
    PathString cache = expandedText("{CACHE_DIR}");
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(expandedText(kTestBuildSpec), cache + nativePath("/Holmbrand/QuorvaneVessik/1.0.1"));
}

TEST(SpecExpansion, ProgramKeysComeFromTheLaunchersOwnPath) {
    PathString program = expandedText("{PROGRAM}");
    EXPECT_EQ(program, PathString(getExecutablePath()));
    ASSERT_GE(program.size(), 2u);

    size_t separator = program.rfind(kPathSeparator);
    ASSERT_NE(separator, PathString::npos);
    EXPECT_EQ(expandedText("{PROGRAM_DIR}"), program.substr(0, separator));
    EXPECT_EQ(expandedText("{program_dir}/x"), program.substr(0, separator) + kPathSeparator + PATH_TEXT("x"));

    // The test binary is unit_tests.exe on Windows and unit_tests elsewhere.
    PathString base = program;
    if (base.size() >= 4 && textEqualNoCase(base.c_str() + base.size() - 4, PATH_TEXT(".exe"))) {
        base.resize(base.size() - 4);
    }
    EXPECT_EQ(expandedText("{PROGRAM_BASE}"), base);
    EXPECT_EQ(expandedText("[{PROGRAM_BASE}]"), PATH_TEXT("[") + base + PATH_TEXT("]"));
}

TEST(SpecExpansion, AProgramPathThatDoesNotFitIsAFailureNeverAShortPath) {
    PathString program = expandedText("{PROGRAM}");
    for (const char* key : {"{PROGRAM}", "{PROGRAM_BASE}", "{PROGRAM_DIR}"}) {
        SCOPED_TRACE(key);
        Expanded cut = expand(std::string("ab") + key, program.size() + 2);
        EXPECT_FALSE(cut.ok);
        EXPECT_EQ(cut.text, PATH_TEXT("ab"));
        Expanded whole = expand(std::string("ab") + key, program.size() + 3);
        EXPECT_TRUE(whole.ok);
    }
}

}  // namespace
