// names_test.cpp - the entry name rules of both targets, and composing a name into a path.
#include <string.h>

#include <gtest/gtest.h>

#include "payload/entry_file.h"
#include "payload/extract.h"
#include "format/names.h"
#include "platform/text.h"
#include "support.h"

namespace {

// Runs tables of UTF-16 names through the name rules and the two path builders. The rule check
// takes its rule set as an argument, so both targets' answers are tested in one build.
// appendEntryName is chosen by the buffer's character type: char gives UTF-8 with slashes, wchar_t
// the units unchanged. composeTargetPath is held against the expectation for the platform the test
// runs on. The path builders get no name length and so need names ending in a zero unit, while the
// rule check gets a pointer and a length.
struct NameCase {
    const char* label;
    // Held as a string with its own length rather than a pointer, so that a row can carry a zero
    // unit in the middle of its name.
    std::u16string name;
    // The expected answers under the POSIX and the Windows rules; a row where they differ shows a
    // rule that only one target has.
    bool posix;
    bool windows;
};

// count units: components of 200 'n' separated by '\'.
std::u16string nameOfUnits(size_t count) {
    // A component and its separator take 201 units, so separators fall at indices 200, 401, 602
    // and so on. Components stay below the limit of 255, which leaves the total length as the only
    // thing that can refuse the name.
    std::u16string name;
    while (name.size() < count) name.push_back(name.size() % 201 == 200 ? u'\\' : u'n');
    // A count divisible by 201 would end in a separator and be refused for that instead of its
    // length. 1023 and 1024 end in components of 18 and 19 letters and are not touched. The count
    // must not be zero, since back() needs a non-empty string.
    if (name.back() == u'\\') name.back() = u'n';
    return name;
}

// The rows are built on the first call and stay for the rest of the process, so the reference
// returned remains valid.
const std::vector<NameCase>& nameCases() {
    static const std::vector<NameCase> cases = {
        {"plain", u"a", true, true},
        {"nested", u"dir\\sub\\file.txt", true, true},
        {"dots inside a component", u"..a\\a..b\\.hidden", true, true},
        {"empty", u"", false, false},
        {"dot", u".", false, false},
        {"dotdot", u"..", false, false},
        {"dotdot first", u"..\\escape", false, false},
        {"dotdot inside", u"a\\..\\b", false, false},
        {"dotdot last", u"a\\..", false, false},
        {"dot inside", u"a\\.\\b", false, false},
        {"empty component", u"a\\\\b", false, false},
        {"leading separator", u"\\a", false, false},
        {"trailing separator", u"a\\", false, false},
        {"separator alone", u"\\", false, false},
        {"drive relative", u"C:x", false, false},
        {"drive absolute", u"c:\\x", false, false},
        {"drive alone", u"C:", false, false},
        {"zero unit inside", std::u16string(u"a\0b", 3), false, false},
        {"1023 units", nameOfUnits(1023), true, true},
        {"1024 units", nameOfUnits(1024), false, false},
        {"slash", u"a/b", false, false},
        {"leading slash", u"/etc", false, false},
        {"drive letter any case", u"a:b", false, false},
        {"colon", u"ab:c", true, false},
        {"colon after a digit", u"1:x", true, false},
        {"CON", u"CON", true, false},
        {"con lower case", u"con", true, false},
        {"nul with extension", u"nul.txt", true, false},
        {"aux two extensions", u"Aux.tar.gz", true, false},
        {"device in a directory", u"dir\\PRN", true, false},
        {"COM1", u"COM1", true, false},
        {"LPT9", u"LPT9", true, false},
        {"COM with superscript one", u"COM\u00B9", true, false},
        {"LPT with superscript two and an extension", u"lpt\u00B2.txt", true, false},
        {"COM with superscript three", u"Com\u00B3", true, false},
        {"COM10 is no device", u"COM10", true, true},
        {"CONSOLE is no device", u"CONSOLE", true, true},
        {"device as a suffix is no device", u"xcon", true, true},
        {"trailing dot", u"a.", true, false},
        {"trailing space", u"a ", true, false},
        {"directory with trailing dot", u"dir.\\x", true, false},
        {"directory with trailing space", u"dir \\x", true, false},
        {"device, space, extension", u"nul .txt", true, false},
        {"device, spaces and dots, extension", u"con . .log", true, false},
        {"numbered device, space, extension", u"com1 .x", true, false},
        {"device in a directory, space, extension", u"dir\\LPT2  .txt", true, false},
        {"console input device", u"CONIN$", true, false},
        {"console output device with extension", u"conout$.txt", true, false},
        {"device with a trailing space inside a word", u"nul x.txt", true, true},
        {"question mark", u"a?b", true, false},
        {"asterisk", u"c*d", true, false},
        {"less than", u"e<f", true, false},
        {"greater than", u"g>h", true, false},
        {"double quote", u"q\"r", true, false},
        {"vertical bar", u"s|t", true, false},
        {"tab", u"tab\there", true, false},
        {"line feed in a directory", u"dir\nx\\f", true, false},
        {"unit 0x1F", u"a\x1F" u"b", true, false},
        {"unit 0x7F is allowed", u"a\x7F" u"b", true, true},
        {"unpaired high surrogate", u"a\xD800", false, true},
        {"unpaired low surrogate", u"\xDC00" u"a", false, true},
        {"high surrogate before a letter", u"\xD800" u"a", false, true},
        {"reversed pair", u"\xDE00\xD83D", false, true},
        {"surrogate pair", u"emoji-\xD83D\xDE00.txt", true, true},
        {"accents", u"donn\u00e9es\\\u00e9t\u00e9.txt", true, true},
        {"CJK", u"\u65e5\u672c\\\u30d5\u30a1\u30a4\u30eb", true, true},
        // One component holds at most 255 bytes on Linux (NAME_MAX), 255 units on Windows.
        {"component of 255 units", u"dir\\" + std::u16string(255, u'n'), true, true},
        {"component of 256 units", u"dir\\" + std::u16string(256, u'n') + u"\\f", false, false},
        {"128 two-byte letters: 256 bytes", std::u16string(128, u'\u00e9'), false, true},
        {"85 three-byte letters: 255 bytes", std::u16string(85, u'\u65e5'), true, true},
        {"86 three-byte letters: 258 bytes", std::u16string(86, u'\u65e5'), false, true},
        {"63 pairs and three letters: 255 bytes", [] {
             std::u16string s(u"abc");
             // A pair is two units but four bytes in UTF-8: 3 + 63 * 4 = 255 bytes, just within
             // the POSIX limit, and 3 + 63 * 2 = 129 units, far within the Windows one.
             for (int i = 0; i < 63; ++i) s += u"\xD83D\xDE00";
             return s;
         }(), true, true},
    };
    return cases;
}

TEST(EntryNameRules, EachTargetAcceptsExactlyTheNamesItCanWriteInsideTheTarget) {
    for (const NameCase& c : nameCases()) {
        // No terminator is added here: the length goes along with the pointer, so the row with a
        // zero unit inside is judged over all three of its units.
        std::vector<uint16_t> units = utf16Units(c.name);
        // An expectation rather than an assertion, so one wrong row does not hide the rows after
        // it; the label tells which row and which rule set failed.
        EXPECT_EQ(isAcceptableEntryName(units.data(), units.size(), kPosixNameRules), c.posix)
            << "POSIX: " << c.label;
        EXPECT_EQ(isAcceptableEntryName(units.data(), units.size(), kWindowsNameRules), c.windows)
            << "Windows: " << c.label;
    }
}

// ---- appendEntryName ----------------------------------------------------------

struct Utf8Case {
    const char* label;
    std::u16string name;
    // False where a surrogate stands without its partner; such a row has a null utf8, which must
    // not be read.
    bool converts;
    const char* utf8;
};

TEST(AppendEntryName, PosixPathsAreUtf8WithSlashes) {
    const Utf8Case cases[] = {
        {"ascii", u"a.txt", true, "a.txt"},
        {"separators", u"dir\\sub\\f", true, "dir/sub/f"},
        {"two-byte", u"\u00e9", true, "\xC3\xA9"},
        {"three-byte", u"\u20AC", true, "\xE2\x82\xAC"},
        {"last of the BMP", u"\uFFFD", true, "\xEF\xBF\xBD"},
        {"surrogate pair", u"\xD83D\xDE00", true, "\xF0\x9F\x98\x80"},
        {"highest pair", u"\xDBFF\xDFFF", true, "\xF4\x8F\xBF\xBF"},
        {"high at the end", u"a\xD800", false, nullptr},
        {"high before a letter", u"\xD800" u"a", false, nullptr},
        {"low alone", u"\xDC00", false, nullptr},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint16_t> units = utf16Units(c.name);
        // appendEntryName is told the capacity of the path but not the length of the name, so the
        // zero unit is what ends the name.
        units.push_back(0);
        // Set up anew for each row, because the name goes behind the text already in the buffer.
        char path[64] = "base/";
        EXPECT_EQ(appendEntryName(path, units.data(), sizeof path), c.converts);
        // After a refusal only the return value is checked; building the expected text from a null
        // pointer would be undefined.
        if (c.converts) {
            EXPECT_EQ(std::string(path), std::string("base/") + c.utf8);
        }
    }
}

TEST(AppendEntryName, WindowsPathsTakeTheUnitsAsTheyStand) {
    // The unpaired surrogate and the slash are the point here: the char form refuses the first,
    // and neither may be changed or refused in the wchar_t form. The letter x is no hex digit, so
    // the escape before it ends after four digits.
    std::vector<uint16_t> units = utf16Units(u"dir\\\xD800x/\u00e9");
    units.push_back(0);
    wchar_t path[32] = L"C:\\t\\";
    EXPECT_TRUE(appendEntryName(path, units.data(), 32));
    // Spelled unit by unit, since the cast can produce a lone surrogate whatever the width of
    // wchar_t.
    const wchar_t expected[] = {L'C', L':', L'\\', L't', L'\\', L'd', L'i', L'r', L'\\',
                                (wchar_t)0xD800, L'x', L'/', (wchar_t)0xE9, 0};
    EXPECT_EQ(std::wstring(path), std::wstring(expected));
}

// The capacity counts the terminator and the text already there. For wchar_t that is 2 + 3 + 1 =
// 6, one less than for char, where the accented letter takes two bytes.
TEST(AppendEntryName, AResultThatFitsItsCapacityExactlyIsWhole) {
    std::vector<uint16_t> units = utf16Units(u"cd\u00e9");
    units.push_back(0);
    char narrow[8] = "ab";
    EXPECT_TRUE(appendEntryName(narrow, units.data(), 7));  // "abcd" + 2 bytes + terminator
    EXPECT_STREQ(narrow, "abcd\xC3\xA9");
    wchar_t wide[6] = L"ab";
    EXPECT_TRUE(appendEntryName(wide, units.data(), 6));
    EXPECT_EQ(std::wstring(wide), std::wstring(L"abcd\u00e9"));
}

// Unlike composeTargetPath, which reports a path that is too long, appendEntryName ends the
// process.
TEST(AppendEntryNameDeathTest, AResultOneUnitTooLongEndsTheProcess) {
    std::vector<uint16_t> units = utf16Units(u"cd\u00e9");
    units.push_back(0);
    // Seven bytes are needed and six are offered, but the array has eight. The capacity passed
    // must therefore be what stops the call, as the array itself would not be overrun. The wide
    // case is built alike, with six units needed and five offered.
    EXPECT_DEATH(
        {
            char narrow[8] = "ab";
            appendEntryName(narrow, units.data(), 6);
        },
        "");
    EXPECT_DEATH(
        {
            wchar_t wide[6] = L"ab";
            appendEntryName(wide, units.data(), 5);
        },
        "");
}

// ---- composeTargetPath --------------------------------------------------------

struct ComposeCase {
    const char* label;
    std::string directory;  // UTF-8, '/' between components (the target's own separator in the test)
    std::u16string name;
    // Two expectations, because an unpaired surrogate has no UTF-8 form on POSIX but is an
    // ordinary unit on Windows.
    ComposedPath posix;
    ComposedPath windows;
    std::string composed;  // UTF-8, '/' between components, when composed
};

std::vector<uint16_t> terminatedUnits(const std::u16string& name) {
    std::vector<uint16_t> units = utf16Units(name);
    units.push_back(0);
    return units;
}

TEST(ComposeTargetPath, TheDirectoryOneSeparatorAndTheNameAsTheTargetsText) {
    const ComposeCase cases[] = {
        {"below a folder", "/t/app", u"dir\\a.txt", kPathComposed, kPathComposed, "/t/app/dir/a.txt"},
        {"below a folder ending in a separator", "/t/app/", u"a", kPathComposed, kPathComposed, "/t/app/a"},
        {"below a root", "/", u"a", kPathComposed, kPathComposed, "/a"},
        {"relative to its tree", "", u"dir\\a", kPathComposed, kPathComposed, "dir/a"},
        {"beyond ASCII", "/t", u"\u00e9\\\xD83D\xDE00", kPathComposed, kPathComposed, "/t/\xC3\xA9/\xF0\x9F\x98\x80"},
        {"an unpaired surrogate", "/t", u"a\xD800", kPathMalformed, kPathComposed, ""},
    };
    for (const ComposeCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint16_t> name = terminatedUnits(c.name);
        WidePath path = {0};
        // The directory's temporary text lives until the end of this statement, which is enough
        // because only the result code and the buffer are used afterwards.
        ComposedPath result = composeTargetPath(path, nativePath(c.directory).c_str(), name.data());
        EXPECT_EQ(result, kPlatformIsWindows ? c.windows : c.posix);
        // The row with the unpaired surrogate is composed on Windows but has no expected text in
        // UTF-8, so it ends here after its result was checked.
        if (result != kPathComposed || c.composed.empty()) continue;
        // Both sides take the same way through the native form, so the platform's separator does
        // not matter to the comparison.
        EXPECT_EQ(utf8Text(path), utf8Text(nativePath(c.composed)));
    }
}

// The bound: a path of kWidePathCapacity - 1 units fits, one unit more does
// not; a path that does not fit leaves the buffer as it was.
TEST(ComposeTargetPath, APathFitsUpToItsCapacityAndIsNeverCut) {
    const size_t nameUnits = 1000;
    for (size_t extra : {0, 1, 8}) {
        SCOPED_TRACE(extra);
        // The three ones stand for the terminator, the leading slash and the separator before the
        // name. With a capacity of 4096 the directory has 1 + 3093 units, and 3094 + 1 + 1000 =
        // 4095 just fits; extra then adds what is too much.
        std::string directory = "/" + std::string(kWidePathCapacity - 1 - 1 - 1 - nameUnits + extra, 'd');
        std::vector<uint16_t> name = terminatedUnits(std::u16string(nameUnits, u'n'));
        // A known text in the buffer shows whether a refused path was partly written.
        WidePath path = {'k', 'e', 'p', 't', 0};
        ComposedPath result = composeTargetPath(path, nativePath(directory).c_str(), name.data());
        if (extra == 0) {
            // An assertion, because the length of the path means nothing unless it was composed.
            ASSERT_EQ(result, kPathComposed);
            EXPECT_EQ(textLength(path), kWidePathCapacity - 1);
        } else {
            EXPECT_EQ(result, kPathTooLong);
            EXPECT_EQ(utf8Text(path), "kept");
        }
    }
}

// Wherever the name breaks, it is malformed, even in a path that would not
// fit (a damaged block, not an overflow); a name in three-byte characters
// counts by its bytes on POSIX.
TEST(ComposeTargetPath, AMalformedNameIsToldAsSuchAndNamesCountByTheirTargetText) {
    // 3501 units of directory, a separator and 1001 units of name make 4503, too long on both
    // platforms. POSIX must still report the broken name, while on Windows nothing is wrong with
    // the name and only the length counts.
    std::string directory = "/" + std::string(3500, 'd');
    std::vector<uint16_t> malformed = terminatedUnits(std::u16string(1000, u'n') + u"\xDC00");
    WidePath path = {0};
    EXPECT_EQ(composeTargetPath(path, nativePath(directory).c_str(), malformed.data()),
              kPlatformIsWindows ? kPathTooLong : kPathMalformed);
    // 300 characters are 300 units on Windows, and 3501 + 1 + 300 = 3802 fits. On POSIX they are
    // 900 bytes, and 3501 + 1 + 900 = 4402 does not.
    std::vector<uint16_t> wide = terminatedUnits(std::u16string(300, u'\u20AC'));
    EXPECT_EQ(composeTargetPath(path, nativePath(directory).c_str(), wide.data()),
              kPlatformIsWindows ? kPathComposed : kPathTooLong);
}

}  // namespace
