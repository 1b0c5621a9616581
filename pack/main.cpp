// main.cpp - talvir-pack: makes, inspects and unpacks attached data blocks, and builds launchers.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pack/block_writer.h"
#include "pack/errors.h"
#include "pack/extract.h"
#include "pack/inspect.h"
#include "pack/interrupt.h"
#include "pack/launcher_build.h"
#include "pack/options.h"
#include "pack/progress.h"
#include "pack/template_check.h"
#include "pack/text.h"
#include "pack/tree.h"

#ifndef TALVIR_PACK_VERSION
// Without a definition from the build the program still compiles, and --version prints "unknown".
#define TALVIR_PACK_VERSION "unknown"
#endif

namespace pack {
namespace {

// Printed by run before CLI11 sees the arguments: to stdout when asked for, to stderr when no
// argument is given. A new command needs a line here, an entry in refuseUnknownCommand and a place
// in CommandLine::all.
const char* const kMainHelp =
    "Usage: talvir-pack <command> [options]\n"
    "\n"
    "Makes single-file launchers: one executable that carries an application\n"
    "and unpacks it on start.\n"
    "\n"
    "Commands:\n"
    "  block    pack a directory into an attached data block\n"
    "  build    make a launcher from a directory or a ready block\n"
    "  list     show the entries of a block or of a launcher\n"
    "  verify   decode a block completely and check every checksum\n"
    "  extract  unpack a block or a launcher below a directory\n"
    "\n"
    "talvir-pack <command> --help describes a command; --version shows the version.\n"
    "Exit status: 0 success, 1 failure, 2 wrong command line.\n";

const char* const kTreeFooter =
    "\nEvery regular file below DIR is packed, symbolic links followed (a dangling\n"
    "link is skipped with a warning). Python's __pycache__ folders are left out:\n"
    "their files would be stale once unpacked and Python would rewrite them at\n"
    "every start (--keep-pycache packs them). --exclude takes a glob relative to\n"
    "DIR: '*' and '?' within a name, '**' for any number of folders, a trailing\n"
    "'/' for folders only (e.g. --exclude '**/*.log' --exclude tests/).\n";

const char* const kBuildFooter =
    "\nThe launcher unpacks below the template --spec; its keys: {TEMP} {HOME}\n"
    "{CACHE_DIR} {PROGRAM_DIR} (folders, one of which or an absolute path starts\n"
    "the template) {PROGRAM} {PROGRAM_BASE} {PRODUCT} {VERSION} {FILE_VERSION}\n"
    "{PRODUCT_VERSION} {IDENTITY} {PID} {RANDOM} {TIME} {TIME_US}.\n"
    "The launcher is a copy of the target's prebuilt stub with the block added to\n"
    "its image: no compiler is needed, and every target can be made on any host.\n"
    "A Windows launcher's time stamp is SOURCE_DATE_EPOCH when set, else zero.\n";

// The options every command of one kind shares, filled by CLI11.
struct CommonOptions {
    bool quiet = false;
};

// Level and threads stay text so that an empty string can mean "not given"; packRequest then
// leaves the defaults of BlockSettings in place.
struct TreeArguments {
    std::string input, main, level, threads;
    std::vector<std::string> excludes;
    bool keepPycache = false;
};

// Pairs a subcommand with the options that may repeat. The parent CLI::App owns what app points
// to, so a Command is usable only while CommandLine::app lives.
struct Command {
    CLI::App* app = nullptr;
    std::vector<std::string> repeatable;  // long names without "--"
};

// An unknown name becomes a UsageError. Where an empty text has a meaning it is handled earlier:
// runVerify tests for it, and dispatch replaces it for block.
Target parseTarget(const std::string& text) {
    if (std::optional<Target> target = targetFromName(text)) return *target;
    throw UsageError("--target must be linux, linux-x86_64, linux-aarch64 or windows, not '" + printable(text) + "'");
}

void addQuiet(CLI::App* app, CommonOptions& common) {
    app->add_flag("-q,--quiet", common.quiet, "no progress and no summary line; warnings and errors only");
}

// CLI11 keeps references to the fields of tree and writes them during parse, so tree must stay in
// place until then. Input and main are not marked required, because build does without them when
// it has a ready block; packRequest checks them.
void addTreeOptions(CLI::App* app, TreeArguments& tree) {
    app->add_option("-i,--input", tree.input, "the application's directory")->type_name("DIR");
    app->add_option("-m,--main", tree.main, "the main program, relative to DIR with '/'; it comes first and is "
                                           "the program the launcher starts")->type_name("REL");
    app->add_option("-l,--level", tree.level, "compression level 1..22 (default 9)")->type_name("N");
    app->add_option("-j,--threads", tree.threads, "compression workers (default: one per hardware thread)")
        ->type_name("N");
    // By default a CLI11 vector option also takes the bare words that follow it as values. With
    // allow_extra_args(false) each -x takes one pattern, and repeating it adds more.
    app->add_option("-x,--exclude", tree.excludes, "leave out what matches PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    app->add_flag("--keep-pycache", tree.keepPycache, "pack Python's __pycache__ folders too");
}

// Turns the option texts into a request for block, and for build when no ready block is given. A
// missing directory or main program is refused here, before packing begins.
PackRequest packRequest(const TreeArguments& tree, Target target) {
    PackRequest request;
    if (tree.input.empty()) throw UsageError("missing --input");
    if (tree.main.empty()) throw UsageError("missing --main");
    request.input = tree.input;
    request.mainRelative = tree.main;
    request.tree.target = target;
    for (const std::string& pattern : tree.excludes) checkPattern(pattern);
    request.tree.excludePatterns = tree.excludes;
    request.tree.keepPycache = tree.keepPycache;
    if (!tree.level.empty()) {
        request.block.level =
            static_cast<int>(parseNumber("level", tree.level, kMinCompressionLevel, kMaxCompressionLevel));
    }
    if (!tree.threads.empty()) request.block.threads = static_cast<unsigned>(parseNumber("threads", tree.threads, 1, 1024));
    return request;
}

// Shared by block, list and verify so that their summary lines read alike. The window is expected
// in bytes, which is why runBlock converts its windowLog.
std::string sizesText(uint64_t entries, uint64_t bytes, uint64_t blockSize, uint64_t windowSize) {
    return std::to_string(entries) + " entries, " + std::to_string(bytes) + " bytes, block " +
           std::to_string(blockSize) + " bytes, window " + std::to_string(windowSize) + " bytes";
}

// Levenshtein distance: the fewest insertions, deletions and replacements of single characters
// that turn one word into the other. One row of the usual table is enough, because a cell needs
// only its left, upper and upper-left neighbours. "lst" and "list" give 1; a swap of two letters
// costs 2, so "biuld" and "build" give 2.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value one column to the left, which row[j - 1] no longer has
        // once it is overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, since the next column needs it as its diagonal.
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The nearest of names to word, or "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // Starting at 3 with a strict comparison below means that only distances up to 2 count as
    // near, and that the earliest of equally near names wins.
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        size_t distance = editDistance(word, name);
        // An abbreviation is near however much is missing: "ext" is 4 edits from "extract" but
        // counts as 1. For "b" both "block" and "build" count as 1, and the first listed is
        // suggested.
        if (name.compare(0, word.size(), word) == 0) distance = std::min<size_t>(distance, 1);
        if (distance < bestDistance) best = name, bestDistance = distance;
    }
    return best;
}

// What CLI11 left over: an unknown option (with a suggestion) or a stray argument.
void refuseExtras(const Command& command) {
    // addCommand allows extras, so parse leaves unknown words here instead of throwing; without
    // this check they would be ignored. The first one is enough to refuse the command line.
    std::vector<std::string> extras = command.app->remaining();
    if (extras.empty()) return;
    const std::string& extra = extras[0];
    if (extra.size() > 1 && extra[0] == '-') {
        // Drops a value joined by '=', which would distort the distance: "--levl=5" is looked up
        // as "--levl", one edit from "--level". Without '=' find returns npos and substr keeps the
        // whole word.
        std::string name = extra.substr(0, extra.find('='));
        std::vector<std::string> names;
        for (const CLI::Option* option : command.app->get_options()) {
            for (const std::string& longName : option->get_lnames()) names.push_back("--" + longName);
        }
        std::string suggestion = nearest(name, names);
        throw UsageError("unknown option " + printable(name) +
                         (suggestion.empty() ? "" : "; did you mean " + suggestion + "?"));
    }
    throw UsageError("unexpected argument '" + printable(extra) + "'");
}

// A repeated option would silently keep one of its values: refused unless it is meant to repeat.
void refuseRepeats(const Command& command) {
    for (const CLI::Option* option : command.app->get_options()) {
        if (option->count() <= 1 || option->get_lnames().empty()) continue;
        // The first long name stands for the option however it was typed: "-o a --output b" is
        // reported as --output. It carries no dashes, like the entries of repeatable.
        const std::string& name = option->get_lnames()[0];
        bool repeatable = false;
        for (const std::string& allowed : command.repeatable) repeatable = repeatable || allowed == name;
        if (!repeatable) throw UsageError("--" + name + " is given more than once");
    }
}

// Tells whether the option was typed at all, even with an empty value. get_option throws for a
// name the command does not declare, so names passed here must match addTreeOptions and
// addBuildOptions.
bool given(const Command& command, const char* name) { return command.app->get_option(name)->count() > 0; }

// Goes by presence on the command line, not by value: --level 9 conflicts with --attached-data
// although 9 is the default.
void refuseTogether(const Command& command, const char* first, const char* second, const std::string& why) {
    if (given(command, first) && given(command, second)) {
        throw UsageError(std::string(first) + " and " + second + " contradict each other: " + why);
    }
}

// The checks for output, target and tree all run before packDirectory is entered, because its
// arguments are evaluated first.
int runBlock(const TreeArguments& tree, const std::string& output, const std::string& target,
             const CommonOptions& common) {
    if (output.empty()) throw UsageError("missing --output");
    BlockSummary summary = packDirectory(packRequest(tree, parseTarget(target)), output);
    if (!common.quiet) {
        // The summary holds the window as a power of two: a windowLog of 23 prints 8388608 bytes.
        // The 1 is 64 bits wide so that a log of 31 or more does not overflow an int.
        printf("%s: %s\n", printable(output).c_str(),
               sizesText(summary.entries, summary.dataBytes, summary.blockSize, uint64_t{1} << summary.windowLog).c_str());
    }
    return kExitSuccess;
}

// The block part shared by the JSON of list and verify. identity is the first 16 characters of
// sha256. nlohmann::json sorts its keys, so the order written here is not the printed one.
nlohmann::json blockJson(const BlockLocation& block, const std::string& sha256) {
    return {{"offset", block.offset},         {"size", block.blockSize},
            {"frameSize", block.frameSize},   {"windowSize", block.windowSize},
            {"sha256", sha256},               {"identity", sha256.substr(0, 16)}};
}

// In text mode printEntry writes a row each time listBlockFile calls it, and the total follows
// when the listing has returned. In JSON mode it does nothing and the document is built from the
// returned listing, so the two forms never mix on stdout. --quiet silences the text but not the
// JSON.
int runList(const std::string& file, bool json, const CommonOptions& common) {
    auto printEntry = [&](const ListedEntry& entry) {
        if (!json && !common.quiet) {
            printf("%12llu  %08x  %s\n", static_cast<unsigned long long>(entry.size), entry.checksum,
                   entry.name.c_str());
        }
    };
    BlockListing listing = listBlockFile(file, printEntry);
    if (json) {
        // An explicit array makes a block without entries print [], where a default json value
        // would print null.
        nlohmann::json entries = nlohmann::json::array();
        char checksum[16];
        for (const ListedEntry& entry : listing.entries) {
            // Written as text to keep leading zeros, as in "0000beef". The json value copies the
            // characters, so the buffer can be reused for the next entry.
            snprintf(checksum, sizeof checksum, "%08x", entry.checksum);
            entries.push_back({{"name", entry.name}, {"size", entry.size}, {"checksum", checksum}});
        }
        nlohmann::json document = {{"file", printable(file)},
                                   {"block", blockJson(listing.block, listing.sha256)},
                                   {"entries", entries},
                                   {"totalEntries", listing.entries.size()},
                                   {"totalBytes", listing.bytes}};
        printf("%s\n", document.dump(2).c_str());
    } else if (!common.quiet) {
        printf("total: %s\n", sizesText(listing.entries.size(), listing.bytes, listing.block.blockSize,
                                        listing.block.windowSize).c_str());
    }
    return kExitSuccess;
}

// Success means an empty list of problems; warnings alone do not fail. The exit status follows
// this in JSON mode too, where both lists go into the document instead of to stderr.
int runVerify(const std::string& file, const std::string& targetText, bool json, const CommonOptions& common) {
    Target target = targetText.empty() ? targetOfFile(file) : parseTarget(targetText);
    VerifyResult result = verifyBlockFile(file, target);
    bool ok = result.problems.empty();
    if (json) {
        nlohmann::json document = {{"file", printable(file)},        {"target", targetName(target)},
                                   {"ok", ok},                       {"entries", result.entries},
                                   {"bytes", result.bytes},          {"problems", result.problems},
                                   {"warnings", result.warnings}};
        // Without a located block its fields mean nothing, so the key stays and holds null, which
        // lets a reader tell that case apart.
        document["block"] = result.located ? blockJson(result.block, result.sha256) : nlohmann::json();
        printf("%s\n", document.dump(2).c_str());
        return ok ? kExitSuccess : kExitFailure;
    }
    for (const std::string& warning : result.warnings) warn(warning);
    for (const std::string& problem : result.problems) fprintf(stderr, "talvir-pack: error: %s\n", problem.c_str());
    if (!ok) {
        fprintf(stderr, "talvir-pack: error: %s: verification failed\n", printable(file).c_str());
        return kExitFailure;
    }
    if (!common.quiet) {
        printf("%s: OK, %s\n", printable(file).c_str(),
               sizesText(result.entries, result.bytes, result.block.blockSize, result.block.windowSize).c_str());
    }
    return kExitSuccess;
}

// A missing --output is found here, not by CLI11, so the message has the same form as for block
// and build.
int runExtract(const std::string& file, const std::string& output, const CommonOptions& common) {
    if (output.empty()) throw UsageError("missing --output");
    ExtractSummary summary = extractBlockFile(file, output);
    if (!common.quiet) {
        printf("%s: %llu entries, %llu bytes unpacked\n", printable(output).c_str(),
               static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.bytes));
    }
    return kExitSuccess;
}

// CLI11 fills the output, versions and similar texts of settings directly; runBuild completes
// target, pack, checkAttachedData and prune from the other fields.
struct BuildArguments {
    TreeArguments tree;
    LauncherSettings settings;
    std::string target = "linux";
    bool noCheck = false, prune = false, noPrune = false;
};

// Checks the combination of options, completes settings, then builds. The target is parsed first
// because the Windows-only tests and packRequest need it.
int runBuild(const Command& command, BuildArguments& arguments, const CommonOptions& common) {
    LauncherSettings& settings = arguments.settings;
    settings.target = parseTarget(arguments.target);
    const char* why = "a ready block is linked as it stands";
    // These options describe a tree, which a ready block replaces. One added to addTreeOptions
    // belongs in this list too, or it would be silently ignored beside --attached-data.
    for (const char* option : {"--input", "--main", "--level", "--threads", "--exclude", "--keep-pycache"}) {
        refuseTogether(command, "--attached-data", option, why);
    }
    if (given(command, "--no-check") && !given(command, "--attached-data")) {
        throw UsageError("--no-check applies to --attached-data only; a packed tree is always sound");
    }
    refuseTogether(command, "--prune", "--no-prune", "choose one");
    // Tested by presence, so even an empty --icon is refused for a Linux target.
    for (const char* windowsOnly : {"--icon", "--subsystem", "--company", "--description", "--copyright"}) {
        if (given(command, windowsOnly) && !isWindows(settings.target)) {
            throw UsageError(std::string(windowsOnly) + " is for --target windows only");
        }
    }
    if (!settings.subsystem.empty() && settings.subsystem != "console" && settings.subsystem != "windows") {
        throw UsageError("--subsystem must be console or windows, not '" + printable(settings.subsystem) + "'");
    }
    if (settings.attachedData.empty()) {
        // With both missing, the message can also name --attached-data; with one missing,
        // packRequest names that one.
        if (arguments.tree.input.empty() && arguments.tree.main.empty()) {
            throw UsageError("missing --input and --main (or --attached-data)");
        }
        settings.pack = packRequest(arguments.tree, settings.target);
    }
    if (settings.output.empty()) throw UsageError("missing --output");
    // An empty spec in the settings means the default template, so a typed but empty --spec would
    // pass for none at all; it goes through checkTemplate as an empty template instead.
    if (given(command, "--spec") && settings.spec.empty()) checkTemplate("", settings.target);
    settings.checkAttachedData = !arguments.noCheck;
    // prune stays unset unless one of the flags was typed, which leaves the choice to the
    // template's default. Both together were refused above, so arguments.prune alone gives the
    // value: true for --prune, false for --no-prune.
    if (arguments.prune || arguments.noPrune) settings.prune = arguments.prune;
    LauncherSummary summary = buildLauncher(settings);
    if (!common.quiet) {
        // The counts are set only when contentKnown is; otherwise the line leaves them out instead
        // of showing zeros.
        std::string content = summary.contentKnown ? std::to_string(summary.entries) + " entries, " +
                                                         std::to_string(summary.bytes) + " bytes, "
                                                   : "";
        printf("%s: launcher %llu bytes, %sblock %llu bytes, window %llu bytes\n", printable(summary.output).c_str(),
               static_cast<unsigned long long>(summary.launcherSize), content.c_str(),
               static_cast<unsigned long long>(summary.blockSize), static_cast<unsigned long long>(summary.windowSize));
    }
    return kExitSuccess;
}

// Most values go straight into LauncherSettings; the target, --no-check and the prune flags land
// in BuildArguments because runBuild has to translate them. CLI11 keeps references, so arguments
// must stay in place until parse.
void addBuildOptions(CLI::App* app, BuildArguments& arguments) {
    LauncherSettings& settings = arguments.settings;
    app->add_option("-a,--attached-data", settings.attachedData, "build around this ready bare block instead; "
                    "it is verified first")->type_name("FILE");
    app->add_flag("--no-check", arguments.noCheck, "build around --attached-data without verifying it");
    app->add_option("-o,--output", settings.output, "the launcher to write (windows: OUT.exe)")->type_name("OUT");
    app->add_option("-t,--target", arguments.target, "linux (default, short for linux-x86_64), linux-aarch64 or "
                    "windows")->type_name("T");
    app->add_option("-s,--spec", settings.spec, "where the launcher unpacks; default "
                    "{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY} ('\\' for windows)")->type_name("TEMPLATE");
    app->add_option("-p,--product", settings.product, "product name (default: the main program's file name "
                    "without its extension)")->type_name("NAME");
    app->add_option("-V,--app-version", settings.appVersion, "the {VERSION} text (default 1.0.1)")->type_name("V");
    app->add_option("--file-version", settings.fileVersion, "file version (default 1.0.1; windows: one to four "
                    "numbers)")->type_name("V");
    app->add_option("--product-version", settings.productVersion, "product version (default 1.0.1)")
        ->type_name("V");
    app->add_flag("--prune", arguments.prune, "a start removes the other unused trees of the product beside its "
                  "own (default when the template's last folder holds {VERSION}, {IDENTITY}, {PID}, {RANDOM}, "
                  "{TIME} or {TIME_US})");
    app->add_flag("--no-prune", arguments.noPrune, "never remove other trees");
    app->add_option("--icon", settings.icon, "windows: the icon instead of the default one")->type_name("FILE");
    app->add_option("--subsystem", settings.subsystem, "windows: console or windows (GUI); default: the main "
                    "program's own")->type_name("S");
    app->add_option("--company", settings.company, "windows: CompanyName of the version record")->type_name("TEXT");
    app->add_option("--description", settings.description, "windows: FileDescription of the version record "
                    "(default: the product)")->type_name("TEXT");
    app->add_option("--copyright", settings.copyright, "windows: LegalCopyright of the version record")
        ->type_name("TEXT");
    app->add_option("--library-dir", settings.libraryDir, "the stubs' directory (also TALVIR_PACK_LIBRARY_DIR)")
        ->type_name("DIR");
    app->add_option("--stub", settings.stub, "this stub instead of the target's staged one")->type_name("FILE");
}

// allow_extras and TakeLast let stray words and repeated options through the parse, so that
// refuseExtras and refuseRepeats can word the refusal; dispatch must therefore call both. An
// option copies the defaults when it is added, so the policy has to be set before the command's
// options are declared.
CLI::App* addCommand(CLI::App& app, const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    command->allow_extras();
    command->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return command;
}

// Runs before CLI11 so that a mistyped command gets a suggestion: "biuld" leads to "build".
// arguments must not be empty, which run has ruled out. An option in first place is left to CLI11.
void refuseUnknownCommand(const std::vector<std::string>& arguments) {
    const std::vector<std::string> commands = {"block", "build", "list", "verify", "extract"};
    const std::string& first = arguments[0];
    if (first.empty() || first[0] == '-') return;
    if (std::find(commands.begin(), commands.end(), first) != commands.end()) return;
    std::string suggestion = nearest(first, commands);
    throw UsageError("unknown command '" + printable(first) + "'" +
                     (suggestion.empty() ? "" : "; did you mean '" + suggestion + "'?") + " (see talvir-pack --help)");
}

// Every command's options, declared once; CLI11 fills the fields.
struct CommandLine {
    // CLI11 keeps references to the fields below, and each Command points into app, so the object
    // has to stay where it was built.
    CLI::App app{"Makes single-file launchers.", "talvir-pack"};
    CommonOptions common;
    // Several commands share these fields, which works because one run accepts exactly one
    // command. An empty target means the file decides for verify, and linux for block.
    std::string file, output, target;
    bool json = false;
    TreeArguments blockTree;
    BuildArguments build;
    Command block, buildCommand, list, verify, extract;

    CommandLine() {
        app.require_subcommand(1);
        declareBlock();
        buildCommand = {addCommand(app, "build", "Makes a launcher for the target from a tree (--input, --main) "
                                                 "or a ready block (--attached-data)."),
                        {"exclude"}};
        addTreeOptions(buildCommand.app, build.tree);
        addBuildOptions(buildCommand.app, build);
        buildCommand.app->footer(std::string(kTreeFooter) + kBuildFooter);
        declareInspection();
        // Comes after the declarations, because until then the app pointers of the commands are
        // null.
        for (Command* command : all()) addQuiet(command->app, common);
    }

    // Serves both to add --quiet and to find the parsed command; a command left out here would
    // never reach dispatch.
    std::vector<Command*> all() { return {&block, &buildCommand, &list, &verify, &extract}; }

    void declareBlock() {
        block = {addCommand(app, "block", "Packs every regular file below DIR into an attached data block, main "
                                          "program first; the same tree always gives the same bytes."),
                 {"exclude"}};
        addTreeOptions(block.app, blockTree);
        block.app->add_option("-o,--output", output, "the block to write (replaced only when complete)")
            ->type_name("FILE");
        // default_str changes the help text only; the field itself stays empty, and dispatch
        // supplies "linux".
        block.app->add_option("-t,--target", target, "linux (default) or windows: names and the main program are "
                              "checked by the target's rules")->type_name("T")->default_str("linux");
        block.app->footer(kTreeFooter);
    }

    // FILE is marked required for each of the three, so its absence arises in CLI11 as a
    // ParseError, which run turns into a UsageError.
    void declareInspection() {
        const char* fileHelp = "a block or a launcher";
        const char* jsonHelp = "one JSON document instead (see the README for its schema)";
        list = {addCommand(app, "list", "Shows size, stored CRC-32 and name of each entry of the block in FILE "
                                        "(a bare block or a launcher), then a total line."), {}};
        list.app->add_option("FILE", file, fileHelp)->required();
        list.app->add_flag("--json", json, jsonHelp);
        verify = {addCommand(app, "verify", "Decodes the block in FILE completely: every CRC-32, the names and "
                                            "main program by the target's rules, the end marker and the trailer. "
                                            "Exit status 0 only when everything holds."), {}};
        verify.app->add_option("FILE", file, fileHelp)->required();
        verify.app->add_option("-t,--target", target, "linux or windows (default: windows for a Windows "
                               "launcher, else linux)")->type_name("T");
        verify.app->add_flag("--json", json, jsonHelp);
        extract = {addCommand(app, "extract", "Unpacks the block in FILE below DIR (made when missing) as the "
                                              "launcher would; never writes outside DIR and never follows a "
                                              "symbolic link inside it."), {}};
        extract.app->add_option("FILE", file, fileHelp)->required();
        extract.app->add_option("-o,--output", output, "the directory to unpack below")->type_name("DIR");
    }

    // The refusals come before any command runs, and progress is switched off before the work
    // starts. Commands are told apart by address; extract is what remains at the end.
    int dispatch(Command* command) {
        refuseExtras(*command);
        refuseRepeats(*command);
        if (common.quiet) setProgressAllowed(false);
        if (command == &block) return runBlock(blockTree, output, target.empty() ? "linux" : target, common);
        if (command == &buildCommand) return runBuild(buildCommand, build, common);
        if (command == &list) return runList(file, json, common);
        if (command == &verify) return runVerify(file, target, json, common);
        return runExtract(file, output, common);
    }
};

// Answers help and version itself, refuses an unknown command, then lets CLI11 fill a CommandLine
// whose dispatch calls the function for the parsed command. The result is the exit status; errors
// leave as exceptions for main to print.
int run(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
        fputs(kMainHelp, stdout);
        return kExitSuccess;
    }
    if (arguments[0] == "--version") {
        printf("talvir-pack %s\n", TALVIR_PACK_VERSION);
        return kExitSuccess;
    }
    refuseUnknownCommand(arguments);
    CommandLine commandLine;
    try {
        commandLine.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // CallForHelp derives from ParseError, so its handler must stand first, or asking for help
        // would end as a usage error. exit prints the help and returns 0.
        return commandLine.app.exit(help);
    } catch (const CLI::ParseError& error) {
        throw UsageError(error.what());
    }
    for (Command* command : commandLine.all()) {
        if (command->app->parsed()) return commandLine.dispatch(command);
    }
    throw UsageError("missing command (see talvir-pack --help)");
}

}  // namespace
}  // namespace pack

// Turns exceptions into one line on stderr and an exit status: kExitUsage for a UsageError,
// kExitFailure for the other kinds caught here. bad_alloc derives from std::exception, so its
// handler must stand before the general one.
int main(int argc, char** argv) {
    pack::installInterruptHandling();
    try {
        return pack::run(argc, argv);
    } catch (const pack::UsageError& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitUsage;
    } catch (const pack::Error& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitFailure;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "talvir-pack: error: out of memory\n");
        return pack::kExitFailure;
    } catch (const std::exception& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitFailure;
    }
}
