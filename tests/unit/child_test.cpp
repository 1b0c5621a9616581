// child_test.cpp - the child's command line: quoting, the Windows split of it, and its bound.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "platform/text.h"
#include "support.h"

namespace {

// Checks the child's command line by building it and then splitting it again. The tests put a
// made-up launcher path in launcherModulePath, call buildChildCommandLine, sometimes append one
// argument, and compare both the raw text of childCommandLine and what splitWindowsCommandLine
// makes of it. These buffers are globals, so the order matters: the path, and any leading
// arguments, must be in place before the line is built. The arguments of the test process itself
// also land in the line, so expectations either include them or look only at the text after them.
// The last test covers the reverse need, finding where the program name ends in a given line.
PathString text(const char* ascii) {
    PathString wide;
    for (; *ascii != 0; ++ascii) wide.push_back((PathChar)(unsigned char)*ascii);
    return wide;
}

// launcherModulePath is a global that outlives a test, so it is emptied on both sides of each one.
class ChildCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { launcherModulePath[0] = 0; }
    void TearDown() override { launcherModulePath[0] = 0; }

    // Starts a command line (the launcher's own path, then whatever arguments
    // this process has) and gives its length.
    static size_t startCommandLine(const PathString& modulePath) {
        launcherModulePath[0] = 0;
        // Runs to size() inclusive, so the ending zero is copied too. Nothing checks the length
        // here: the path must fit launcherModulePath.
        for (size_t i = 0; i <= modulePath.size(); ++i) launcherModulePath[i] = modulePath.c_str()[i];
        buildChildCommandLine();
        return textLength(childCommandLine);
    }

    // The length before the append is the offset at which the argument's text begins, so whatever
    // the line already held is left out. The expected texts have no leading space:
    // appendQuotedArgument is to write the argument alone, without a separator.
    static PathString quoted(const PathString& argument) {
        size_t start = startCommandLine(text("L"));
        appendQuotedArgument(argument.c_str());
        return PathString(childCommandLine + start);
    }
};

struct QuotingCase {
    const char* label;
    const char* argument;
    const char* quoted;
};

TEST_F(ChildCommandLineTest, ArgumentsAreQuotedOnlyWhereTheSplitNeedsIt) {
    const QuotingCase cases[] = {
        {"plain", "abc", "abc"},
        {"space", "a b", "\"a b\""},
        {"space and one trailing backslash", "a b\\", "\"a b\\\\\""},
        {"space and two trailing backslashes", "a b\\\\", "\"a b\\\\\\\\\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslash before a quote", "a\\\"b", "\"a\\\\\\\"b\""},
        {"two backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"quote alone", "\"", "\"\\\"\""},
        {"backslashes without the five characters", "c:\\dir\\", "c:\\dir\\"},
        {"a share", "\\\\server\\share", "\\\\server\\share"},
        {"backslashes inside quotes stay single", "a\\\\b c", "\"a\\\\b c\""},
        {"empty", "", "\"\""},
        {"tab", "a\tb", "\"a\tb\""},
        {"line feed", "a\nb", "\"a\nb\""},
        {"vertical tab", "a\vb", "\"a\vb\""},
        {"carriage return is no reason", "a\rb", "a\rb"},
        {"only spaces", "  ", "\"  \""},
        {"leading quote", "\"x", "\"\\\"x\""},
    };
    for (const QuotingCase& c : cases) {
        SCOPED_TRACE(c.label);
        PathString argument = text(c.argument);
        PathString result = quoted(argument);
        EXPECT_EQ(utf8Text(result), c.quoted);
        // False because this text has no program name in front; the tests that split a whole line
        // pass true.
        std::vector<PathString> split = splitWindowsCommandLine(result, false);
        // Must stop the test on failure, as the next line indexes the first element.
        ASSERT_EQ(split.size(), 1u);
        EXPECT_EQ(split[0], argument);
    }
}

TEST_F(ChildCommandLineTest, NonAsciiArgumentsPassUnchanged) {
    PathString argument = nativePath("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5");  // "été 日", with a space
    std::vector<PathString> split = splitWindowsCommandLine(quoted(argument), false);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0], argument);
    PathString bare = nativePath("\xC3\xA9t\xC3\xA9");
    // With no space in it the argument gets no quotes, so bytes outside ASCII are no reason for
    // quoting.
    EXPECT_EQ(quoted(bare), bare);
}

TEST_F(ChildCommandLineTest, TheLaunchersOwnPathIsTheFirstArgumentQuotedWhenItHasASpace) {
    PathString module = text("C:\\Program Files\\Quorvane Vessik\\launcher.exe");
    startCommandLine(module);
    PathString line = childCommandLine;
    PathString expectedStart = PATH_TEXT("\"") + module + PATH_TEXT("\"");
    // Only the start is compared, because arguments of the test process may follow.
    EXPECT_EQ(line.substr(0, expectedStart.size()), expectedStart);
    std::vector<PathString> split = splitWindowsCommandLine(line, true);
    ASSERT_GE(split.size(), 1u);
    EXPECT_EQ(split[0], module);
}

TEST_F(ChildCommandLineTest, TheProcessArgumentsComeBackFromTheSplitOfTheBuiltLine) {
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    startCommandLine(text("C:\\Q V\\launcher.exe"));
    std::vector<PathString> split = splitWindowsCommandLine(childCommandLine, true);
    std::vector<PathString> expected = {text("C:\\Q V\\launcher.exe")};
    // Starts at 1, since the module path stands in for the process's own name. A null list leaves
    // the path as the only expected element.
    for (int i = 1; arguments != nullptr && i < count; ++i) expected.push_back(arguments[i]);
    EXPECT_EQ(split, expected);
}

// '/' as the target's separator, '@' as a drive ("C:" on Windows), '%' as
// a drive that is a root ("R:").
PathString native(const std::string& ascii) {
    // The drive is dropped off Windows, so "@/t" gives a path under C: there and "/t" elsewhere,
    // while "%/" is a root on both.
    PathString out;
    for (char c : ascii) {
        if (c == '@' || c == '%') {
            if (kPlatformIsWindows) out += c == '@' ? PATH_TEXT("C:") : PATH_TEXT("R:");
        } else {
            out.push_back(c == '/' ? kPathSeparator : (PathChar)(unsigned char)c);
        }
    }
    return out;
}

// Stored as the descriptor holds them: each ends in a zero, then one more.
PathString storedArguments(const std::vector<std::string>& arguments) {
    PathString stored;
    for (const std::string& argument : arguments) {
        stored += native(argument);
        stored.push_back(0);
    }
    // This extra zero ends the list; with no arguments it is the only unit stored.
    stored.push_back(0);
    return stored;
}

struct LeadingCase {
    const char* label;
    const char* tree;
    std::vector<std::string> stored;
    std::vector<std::string> given;
};

// The build's leading arguments come after the launcher's path and before the
// user's, {TREE} in them the tree's folder, in the vector and in the line alike.
TEST_F(ChildCommandLineTest, LeadingArgumentsComeFirstWithTheTreeInPlace) {
    // In the root case the tree already ends in a separator, so {TREE}/app.py must not gain a
    // second one, yet {TREE} alone keeps its own.
    const LeadingCase cases[] = {
        {"a script in the tree", "@/t/Q V/1.0", {"{TREE}/lib/app.js", "--flag=a b", "\"q\""},
         {"@/t/Q V/1.0/lib/app.js", "--flag=a b", "\"q\""}},
        {"the tree alone and inside a word", "@/t/x", {"{TREE}", "x{TREE}y{TREE}"}, {"@/t/x", "x@/t/xy@/t/x"}},
        {"a tree at a root keeps one separator", "%/", {"{TREE}/app.py", "{TREE}"}, {"%/app.py", "%/"}},
        {"no leading arguments", "@/t", {}, {}},
    };
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    for (const LeadingCase& c : cases) {
        SCOPED_TRACE(c.label);
        PathString tree = native(c.tree);
        for (size_t i = 0; i <= tree.size(); ++i) targetDirectory[i] = tree.c_str()[i];
        PathString stored = storedArguments(c.stored);
        // Needs targetDirectory set above, and must come before startCommandLine, which builds the
        // line with the expanded arguments.
        expandLeadingArguments(stored.c_str());
        std::vector<PathString> expected = {text("C:\\Q V\\launcher.exe")};
        for (const std::string& given : c.given) expected.push_back(native(given));
        for (int i = 1; arguments != nullptr && i < count; ++i) expected.push_back(arguments[i]);
        startCommandLine(text("C:\\Q V\\launcher.exe"));
        EXPECT_EQ(splitWindowsCommandLine(childCommandLine, true), expected);
        // Called after startCommandLine, which set the launcher path expected as the first
        // element. The list ends at a null pointer.
        PathChar** vector = buildChildArguments();
        std::vector<PathString> fromVector;
        for (PathChar** each = vector; *each != nullptr; ++each) fromVector.push_back(*each);
        EXPECT_EQ(fromVector, expected);
    }
    // A lone zero is an empty list. Expanding it clears the leading arguments, which TearDown does
    // not do, so later tests build their lines without them.
    PathString none(1, 0);
    expandLeadingArguments(none.c_str());
    targetDirectory[0] = 0;
}

TEST_F(ChildCommandLineTest, ALineOf32767UnitsFits) {
    size_t start = startCommandLine(text("L"));
    // Plain letters need no quotes, so the filler adds exactly its own length and the line ends
    // one unit below the capacity, leaving room for the zero.
    PathString filler(kChildCommandLineCapacity - 1 - start, 'a');
    appendQuotedArgument(filler.c_str());
    EXPECT_EQ(textLength(childCommandLine), kChildCommandLineCapacity - 1);
    EXPECT_EQ(PathString(childCommandLine + start), filler);
}

TEST_F(ChildCommandLineTest, OneUnitMoreEndsTheProcessInsteadOfCuttingTheLine) {
    // EXPECT_DEATH runs each block in a separate process, so the line must be started inside it.
    // The first filler takes the last unit, which the ending zero needs. The second begins with a
    // space to force quotes: with the opening quote the line reaches capacity - 1, the most that
    // fits.
    EXPECT_DEATH(
        {
            size_t start = startCommandLine(text("L"));
            PathString filler(kChildCommandLineCapacity - start, 'a');
            appendQuotedArgument(filler.c_str());
        },
        "");
    // The closing quote is the unit too many.
    EXPECT_DEATH(
        {
            size_t start = startCommandLine(text("L"));
            PathString filler(kChildCommandLineCapacity - 2 - start, 'a');
            filler[0] = ' ';
            appendQuotedArgument(filler.c_str());
        },
        "");
}

struct ProgramNameCase {
    const char* label;
    const char* line;
    const char* rest;
};

TEST(CommandLineAfterProgramName, TheRestStandsAsItIsAfterTheNameTheSplitFinds) {
    // A name that opens with a quote runs to the next quote, even with text right behind it, or to
    // the end of the line if none comes. Any other name ends at the first space or tab, and a
    // quote inside does not protect a space: l"x y".exe z is cut after l"x.
    const ProgramNameCase cases[] = {
        {"quoted name", "\"C:\\Q V\\l.exe\" a b", " a b"},
        {"plain name", "l.exe  \"a\"\"b\" c", "  \"a\"\"b\" c"},
        {"tab after the name", "l.exe\tx", "\tx"},
        {"nothing after the name", "\"l.exe\"", ""},
        {"name alone, unquoted", "l.exe", ""},
        {"quoted name with text right after", "\"l.exe\"x y", "x y"},
        {"a quote inside a plain name", "l\"x y\".exe z", " y\".exe z"},
        {"unterminated quote", "\"l.exe a", ""},
        {"backslashes stay", "l.exe a\\\\\" b", " a\\\\\" b"},
    };
    for (const ProgramNameCase& c : cases) {
        PathString line = text(c.line);
        EXPECT_EQ(utf8Text(PathString(commandLineAfterProgramName(line.c_str()))), c.rest) << c.label;
    }
}

}  // namespace
