// docs_test.cpp - the manual page and the bash completion name every option talvir-pack has, and nothing else; the manual every template key.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "format/template_keys.h"
#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::runProcess;

namespace {

// Takes the long options each command's own --help prints as the reference, then holds the
// rendered manual page and the bash completion script against it. longOptions runs the tool and
// parses the help text, and both tests call it for each entry of kCommands, so a new command has
// to be added there to be covered. The manual test asks only that each option appears on the page,
// while the completion test asks for the same set in both directions.
const std::string kSource = TALVIR_CMAKE_MODULES "/..";
const char* const kCommands[] = {"block", "build", "list", "verify", "extract"};

// The long options a command's --help lists.
std::set<std::string> longOptions(const std::string& command) {
    ProcessResult help = runPack({command, "--help"});
    EXPECT_TRUE(help.exitedWith(0)) << help.describe();
    std::set<std::string> options;
    std::string text = help.standardOutput;
    // Matches only at the start of a help line indented by exactly two spaces, with an optional
    // short form directly before it: "\n  -j,--threads" yields "--threads" as group 1. Options
    // mentioned in running text are not picked up.
    static const std::regex option(R"(\n  (?:-[a-zA-Z],)?(--[a-z0-9-]+))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        options.insert((*it)[1]);
    }
    // An empty set would let the manual's option loop pass without checking anything.
    EXPECT_FALSE(options.empty()) << text;
    return options;
}

TEST(Manual, RendersWithoutWarningsAndNamesEveryOption) {
    ProcessOptions man;
    // The shell exits with 77 when man is absent, which keeps a skip apart from a page that fails
    // to render. The path is passed as $1, with the second "sh" filling $0, so it needs no quoting
    // of its own.
    man.argv = {"sh", "-c", "command -v man >/dev/null || exit 77; MANWIDTH=200 man --warnings -P cat -l \"$1\"", "sh",
                kSource + "/docs/talvir-pack.1"};
    ProcessResult page = runProcess(man);
    if (page.exitedWith(77)) GTEST_SKIP() << "no man";
    ASSERT_TRUE(page.exitedWith(0)) << page.describe();
    EXPECT_EQ(page.standardError, "") << "groff's warnings";
    // man hyphenates and wraps; the options are looked for in the page's words.
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        EXPECT_NE(page.standardOutput.find(std::string("talvir-pack ") + command), std::string::npos);
        for (const std::string& option : longOptions(command)) {
            EXPECT_NE(page.standardOutput.find(option), std::string::npos) << option << " is not in the manual";
        }
    }
    for (const TemplateKeyInfo& key : kTemplateKeys) {
        std::string written = std::string("{") + key.name + "}";
        EXPECT_NE(page.standardOutput.find(written), std::string::npos) << written << " is not in the manual";
    }
    for (const char* variable : {"TALVIR_PACK_LIBRARY_DIR", "SOURCE_DATE_EPOCH"}) {
        EXPECT_NE(page.standardOutput.find(variable), std::string::npos) << variable;
    }
}

// What bash offers after "talvir-pack <words...>".
std::set<std::string> completions(const std::vector<std::string>& words) {
    std::string line = "talvir-pack";
    for (const std::string& word : words) line += " '" + word + "'";
    ProcessOptions bash;
    // After the shift, COMP_WORDS holds "talvir-pack" and the words, and COMP_CWORD is the index
    // of the last one: {"build", "-t", "linux-a"} gives four words and index 3.
    bash.argv = {"bash", "-c",
                 "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _talvir_pack; "
                 "printf '%s\\n' \"${COMPREPLY[@]}\"",
                 "bash", kSource + "/packaging/completion/talvir-pack.bash", "talvir-pack"};
    bash.argv.insert(bash.argv.end(), words.begin(), words.end());
    ProcessResult result = runProcess(bash);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    std::set<std::string> offered;
    size_t start = 0;
    const std::string& out = result.standardOutput;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // With no completions printf still prints one newline; dropping empty lines turns that
        // into an empty set.
        if (end > start) offered.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return offered;
}

TEST(BashCompletion, CompletesCommandsEveryOptionOfEachAndTheirValues) {
    EXPECT_EQ(completions({""}), (std::set<std::string>{"block", "build", "list", "verify", "extract", "--help",
                                                        "--version"}));
    EXPECT_EQ(completions({"ve"}), std::set<std::string>{"verify"});
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        std::set<std::string> offered = completions({command, "--"});
        std::set<std::string> options = longOptions(command);
        EXPECT_EQ(offered, options);
    }
    EXPECT_EQ(completions({"build", "-t", "linux-a"}), std::set<std::string>{"linux-aarch64"});
    EXPECT_EQ(completions({"list", "--progress", "p"}), std::set<std::string>{"plain"});
    EXPECT_EQ(completions({"build", "--subsystem", ""}), (std::set<std::string>{"console", "windows"}));
}

}  // namespace
