// command_line.cpp - what every command of talvir-pack shares on its command line: the common options and the rules that refuse what cannot be meant.
#include "pack/commands/command_line.h"

#include <ctype.h>

#include <algorithm>

#include "pack/commands/options.h"
#include "pack/build/template_check.h"
#include "pack/input/tree.h"
#include "pack/support/errors.h"
#include "pack/support/progress.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// Registers the options commands share with CLI11, turns the parsed texts into settings and words
// usage errors. The add functions must run before parsing; applyProgress, packRequest,
// refuseExtras, refuseRepeats and refuseTogether work on its results. refuseUnknownCommand and
// refuseOptionBeforeCommand look at the raw arguments instead. addCommand makes CLI11 lenient
// about leftovers and repeats, so that the refuse functions can report them in their own words,
// with a suggestion from nearest where a name is close. Faults are thrown as UsageError, while
// usageText rewords the errors CLI11 raises itself.
size_t editDistance(const std::string& a, const std::string& b) {
    // One row of the Levenshtein table is enough: before round i, row[j] is the distance from the
    // first i - 1 characters of a to the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous round's value for j - 1, which the inner loop has
        // overwritten by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // The cheapest of dropping a character of a, adding one of b, or replacing one. Two
            // swapped letters cost 2, as in "biuld" and "build".
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

Target parseTarget(const std::string& text) {
    if (std::optional<Target> target = targetFromName(text)) return *target;
    throw UsageError("--target must be linux, linux-x86_64, linux-aarch64 or windows, not '" + printable(text) + "'");
}

// CLI11 writes into common during parsing, so it must outlive the parse; the same holds for the
// tree of addTreeOptions.
void addQuiet(CLI::App* app, CommonOptions& common) {
    app->add_flag("-q,--quiet", common.quiet, "no progress and no summary line; warnings and errors only");
    app->add_option("--progress", common.progress, "auto (default: a refreshed line on a terminal, else a line "
                    "per tenth done or every 5 s), plain (those lines always) or none")->type_name("HOW");
}

void applyProgress(const Command& command, const CommonOptions& common) {
    // Looks both options up by name, so addQuiet must have been called for this command.
    refuseTogether(command, "--quiet", "--progress", "--quiet shows no progress");
    const std::string& how = common.progress;
    if (common.quiet || how == "none") {
        setProgressMode(ProgressMode::None);
    } else if (how == "plain") {
        setProgressMode(ProgressMode::Plain);
    } else if (how.empty() || how == "auto") {
        setProgressMode(ProgressMode::Auto);
    } else {
        throw UsageError("--progress must be auto, plain or none, not '" + printable(how) + "'");
    }
}

void addTreeOptions(CLI::App* app, TreeArguments& tree) {
    app->add_option("-i,--input", tree.input, "the application's directory")->type_name("DIR");
    app->add_option("-m,--main", tree.main, "the main program, relative to DIR with '/'; it comes first and is "
                                           "the program the launcher starts")->type_name("REL");
    // Level, threads and memory are stored as text. packRequest parses them, so a bad number gets
    // this program's own message and an empty text means not given.
    app->add_option("-l,--level", tree.level, "compression level 1..22 (default 9)")->type_name("N");
    app->add_option("-j,--threads", tree.threads, "compression workers (default, or 0: one per hardware thread)")
        ->type_name("N");
    // Without allow_extra_args(false) a list option would also swallow the words after its first
    // value; this way each -x takes exactly one pattern.
    app->add_option("-x,--exclude", tree.excludes, "leave out what matches PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    app->add_flag("--keep-pycache", tree.keepPycache, "pack Python's __pycache__ folders too");
    app->add_flag("--follow-external-links", tree.followExternalLinks, "follow links that lead out of the input "
                  "without a warning");
    app->add_flag("--no-external-links", tree.noExternalLinks, "refuse links that lead out of the input");
    app->add_option("--memory", tree.memory, "the most memory compression may take (default: half the memory "
                    "available, at most 1G); fewer threads when it needs more")->type_name("SIZE");
    app->add_option("--depfile", tree.depfile, "also write the files and folders read, as a Makefile rule for "
                    "make, ninja and CMake's DEPFILE")->type_name("FILE");
}

PackRequest packRequest(const TreeArguments& tree, Target target) {
    PackRequest request;
    // The two required options are checked here, as they are not marked required in CLI11.
    if (tree.input.empty()) throw UsageError("missing --input");
    if (tree.main.empty()) throw UsageError("missing --main");
    request.input = tree.input;
    request.mainRelative = tree.main;
    request.tree.target = target;
    // Every pattern is checked before the list is copied into the request.
    for (const std::string& pattern : tree.excludes) checkPattern(pattern);
    request.tree.excludePatterns = tree.excludes;
    request.tree.keepPycache = tree.keepPycache;
    // Refused before the choice below, which would otherwise let --no-external-links win silently.
    if (tree.followExternalLinks && tree.noExternalLinks) {
        throw UsageError("--follow-external-links and --no-external-links contradict each other: choose one");
    }
    request.tree.externalLinks = tree.noExternalLinks      ? ExternalLinks::Refuse
                                 : tree.followExternalLinks ? ExternalLinks::Follow
                                                            : ExternalLinks::Warn;
    // A text left empty keeps the default of the block settings; the same goes for memory and
    // threads.
    if (!tree.level.empty()) {
        request.block.level =
            static_cast<int>(parseNumber("level", tree.level, kMinCompressionLevel, kMaxCompressionLevel));
    }
    if (!tree.memory.empty()) request.block.memoryBudget = parseSize("memory", tree.memory, uint64_t{64} << 20);
    // 0, like the default, is a worker per hardware thread.
    if (!tree.threads.empty()) request.block.threads = static_cast<unsigned>(parseNumber("threads", tree.threads, 0, 1024));
    return request;
}

std::string sizesText(uint64_t entries, uint64_t bytes, uint64_t blockSize, uint64_t windowSize) {
    return std::to_string(entries) + " entries, " + std::to_string(bytes) + " bytes, block " +
           std::to_string(blockSize) + " bytes, window " + std::to_string(windowSize) + " bytes";
}

// Returns the closest name, or an empty string if none is near enough. On a tie the earlier name
// wins.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // Starting at 3 with a strict comparison admits at most two edits.
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        size_t distance = editDistance(word, name);
        // A beginning of a name counts as one edit at most: "ver" is 3 away from "verify" but is
        // still suggested.
        if (name.compare(0, word.size(), word) == 0) distance = std::min<size_t>(distance, 1);
        if (distance < bestDistance) best = name, bestDistance = distance;
    }
    return best;
}

void refuseExtras(const Command& command) {
    // Holds the words CLI11 could not place, which it keeps because addCommand allows extras. Only
    // the first is reported.
    std::vector<std::string> extras = command.app->remaining();
    if (extras.empty()) return;
    const std::string& extra = extras[0];
    // What CLI11 leaves of "-q=yes" once it has taken the -q.
    if (extra.size() > 1 && extra[0] == '-' && !isalnum(static_cast<unsigned char>(extra[1])) && extra[1] != '-') {
        throw UsageError("unexpected '" + printable(extra.substr(1)) + "' after a short option: a flag takes no "
                         "value, and an option's value follows it with a space");
    }
    if (extra.size() > 1 && extra[0] == '-') {
        // Cut at the '=', so that "--levl=3" is compared as "--levl" and its value does not add to
        // the distance.
        std::string name = extra.substr(0, extra.find('='));
        std::vector<std::string> names;
        for (const CLI::Option* option : command.app->get_options()) {
            // CLI11 gives long names without their dashes, while the typed name has them.
            for (const std::string& longName : option->get_lnames()) names.push_back("--" + longName);
        }
        std::string suggestion = nearest(name, names);
        throw UsageError("unknown option " + printable(name) +
                         (suggestion.empty() ? "" : "; did you mean " + suggestion + "?"));
    }
    // Plain words end up here, and so does a lone "-".
    throw UsageError("unexpected argument '" + printable(extra) + "'");
}

void refuseRepeats(const Command& command) {
    for (const CLI::Option* option : command.app->get_options()) {
        // Repeats are counted only for options with a long name, as that is what the message and
        // the repeatable list use.
        if (option->count() <= 1 || option->get_lnames().empty()) continue;
        const std::string& name = option->get_lnames()[0];
        bool repeatable = false;
        // Entries of repeatable must be the option's first long name without dashes; another
        // spelling would not match.
        for (const std::string& allowed : command.repeatable) repeatable = repeatable || allowed == name;
        if (!repeatable) throw UsageError("--" + name + " is given more than once");
    }
}

// name includes its dashes. CLI11's get_option throws for a name the command does not have, so ask
// only about registered options.
bool given(const Command& command, const char* name) { return command.app->get_option(name)->count() > 0; }

void refuseTogether(const Command& command, const char* first, const char* second, const std::string& why) {
    if (given(command, first) && given(command, second)) {
        throw UsageError(std::string(first) + " and " + second + " contradict each other: " + why);
    }
}

CLI::App* addCommand(CLI::App& app, const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    command->allow_extras();
    // CLI11 copies these defaults into an option when it is added, so they must be set before any
    // option. TakeLast stops CLI11 from refusing a repeated option itself; refuseRepeats does
    // that.
    command->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return command;
}

void refuseUnknownCommand(const std::vector<std::string>& arguments) {
    // A command missing from this list is refused even if it is registered with CLI11, so a new
    // one must be added here too.
    const std::vector<std::string> commands = {"block", "build", "list", "verify", "extract"};
    // Needs at least one argument; there is no check for an empty list, here or in
    // refuseOptionBeforeCommand.
    const std::string& first = arguments[0];
    if (first.empty() || first[0] == '-') return;
    if (std::find(commands.begin(), commands.end(), first) != commands.end()) return;
    std::string suggestion = nearest(first, commands);
    throw UsageError("unknown command '" + printable(first) + "'" +
                     (suggestion.empty() ? "" : "; did you mean '" + suggestion + "'?") + " (see talvir-pack --help)");
}

void refuseOptionBeforeCommand(const std::vector<std::string>& arguments, const std::vector<Command*>& commands) {
    const std::string& first = arguments[0];
    // Past this test every path throws, so an option that is valid before a command, such as
    // --help, must be dealt with before the call.
    if (first.size() < 2 || first[0] != '-') return;
    std::string name = first.substr(0, first.find('='));
    for (const Command* command : commands) {
        for (const CLI::Option* option : command->app->get_options()) {
            // check_name takes the dashes along and knows short and long forms, so both "-q" and
            // "--quiet" are recognised.
            if (option->check_name(name)) {
                throw UsageError(printable(name) + " belongs after the command: talvir-pack <command> " +
                                 printable(name) + " ... (see talvir-pack --help)");
            }
        }
    }
    std::string suggestion = nearest(name, {"--help", "--version"});
    throw UsageError("unknown option " + printable(name) +
                     (suggestion.empty() ? "" : "; did you mean " + suggestion + "?") + " (see talvir-pack --help)");
}

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The option an error of CLI11 begins with: "--threads: ..." or "--quiet was ...".
std::string leadingName(const std::string& text) { return text.substr(0, text.find_first_of(": ")); }

}  // namespace

// Works from the wording and class of CLI11's errors. A message that fits none of the cases is
// passed on with a small first letter.
std::string usageText(const CLI::ParseError& error) {
    std::string text = error.what();
    // Must come before the next test: this message can end in " is required" too and would then be
    // reported as a missing option.
    if (text.rfind("A subcommand", 0) == 0) return "missing command (see talvir-pack --help)";
    // 12 is the length of " is required", so "--input is required" becomes "missing --input".
    if (endsWith(text, " is required")) return "missing " + text.substr(0, text.size() - 12);
    std::string name = leadingName(text);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // A value given to a flag is also an ArgumentMismatch, so it has to be told apart by its
        // text before the general answer.
        if (text.find("flag override") != std::string::npos) return name + " takes no value";
        return name + " needs a value";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr && name.rfind("--", 0) == 0) {
        return name + " takes no value";
    }
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace pack
