// child_test.cpp - the child's command line: quoting, the Windows split of it, and its bound.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "platform/text.h"
#include "support.h"

namespace {

PathString text(const char* ascii) {
    PathString wide;
    for (; *ascii != 0; ++ascii) wide.push_back((PathChar)(unsigned char)*ascii);
    return wide;
}

class ChildCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { launcherModulePath[0] = 0; }
    void TearDown() override { launcherModulePath[0] = 0; }

    // Starts a command line (the launcher's own path, then whatever arguments
    // this process has) and gives its length.
    static size_t startCommandLine(const PathString& modulePath) {
        launcherModulePath[0] = 0;
        for (size_t i = 0; i <= modulePath.size(); ++i) launcherModulePath[i] = modulePath.c_str()[i];
        buildChildCommandLine();
        return textLength(childCommandLine);
    }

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
        std::vector<PathString> split = splitWindowsCommandLine(result, false);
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
    EXPECT_EQ(quoted(bare), bare);
}

TEST_F(ChildCommandLineTest, TheLaunchersOwnPathIsTheFirstArgumentQuotedWhenItHasASpace) {
    PathString module = text("C:\\Program Files\\Quorvane Vessik\\launcher.exe");
    startCommandLine(module);
    PathString line = childCommandLine;
    PathString expectedStart = PATH_TEXT("\"") + module + PATH_TEXT("\"");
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
    for (int i = 1; arguments != nullptr && i < count; ++i) expected.push_back(arguments[i]);
    EXPECT_EQ(split, expected);
}

TEST_F(ChildCommandLineTest, ALineOf32767UnitsFits) {
    size_t start = startCommandLine(text("L"));
    PathString filler(kChildCommandLineCapacity - 1 - start, 'a');
    appendQuotedArgument(filler.c_str());
    EXPECT_EQ(textLength(childCommandLine), kChildCommandLineCapacity - 1);
    EXPECT_EQ(PathString(childCommandLine + start), filler);
}

TEST_F(ChildCommandLineTest, OneUnitMoreEndsTheProcessInsteadOfCuttingTheLine) {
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
