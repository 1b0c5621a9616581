// commands.cpp - the five commands of talvir-pack, each from its parsed options to its summary line.
#include "pack/commands/commands.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include "format/template_keys.h"
#include "pack/block/block_writer.h"
#include "pack/commands/depfile.h"
#include "pack/commands/extract.h"
#include "pack/inspect/inspect.h"
#include "pack/build/launcher_build.h"
#include "pack/build/template_check.h"
#include "pack/support/errors.h"
#include "pack/support/progress.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// Each run function checks its parsed arguments, hands the real work to a single pack, inspect,
// extract or build call, then prints the result and returns an exit code. Wrong usage leaves as a
// thrown UsageError, not as a return value; runVerify alone returns kExitFailure. --quiet drops
// the closing summary and the plain entry lines, but neither JSON nor verification problems.
// runList and runVerify both describe a block through blockJson, so its keys are the same in both.
// addBuildOptions has to run before the parse, since it binds the fields that runBuild later
// reads, completes and passes to buildLauncher.
nlohmann::json blockJson(const BlockLocation& block, const std::string& sha256) {
    return {{"offset", block.offset},         {"size", block.blockSize},
            {"frameSize", block.frameSize},   {"windowSize", block.windowSize},
            {"sha256", sha256},               {"identity", sha256.substr(0, kIdentityTextDigits)}};
}

}  // namespace

int runBlock(const TreeArguments& tree, const std::string& output, const std::string& target,
             const CommonOptions& common) {
    if (output.empty()) throw UsageError("missing --output");
    PackRequest request = packRequest(tree, parseTarget(target));
    std::vector<std::string> inputs;
    // The callback holds inputs by reference, so the vector must live until packDirectory returns.
    // Without a depfile no callback is set and nothing is collected.
    if (!tree.depfile.empty()) request.tree.onInput = [&](const std::string& path) { inputs.push_back(path); };
    BlockSummary summary = packDirectory(request, output);
    // Written only once packDirectory has returned: if packing throws, no rule appears for an
    // output that was not finished.
    if (!tree.depfile.empty()) writeDepfile(tree.depfile, output, inputs);
    if (!common.quiet) {
        // windowLog is an exponent: 23 stands for 1 << 23 = 8388608 bytes. The one is 64 bits wide
        // so that a shift of 32 or more stays valid.
        printf("%s: %s\n", printable(output).c_str(),
               (sizesText(summary.entries, summary.dataBytes, summary.blockSize, uint64_t{1} << summary.windowLog) +
                summary.threadsNote()).c_str());
    }
    return kExitSuccess;
}

int runList(const std::string& file, bool json, const CommonOptions& common) {
    // JSON is written as the entries are read, never held whole: the keys in
    // the order a whole document would show them, one line an entry.
    bool first = true;
    // The head of the document needs the block's data, so this has to run before the first
    // printEntry. In text mode it prints nothing.
    auto start = [&](const BlockListing& listing) {
        if (!json) return;
        // dump(2) indents the block as if it stood alone, so every line after its first gets two
        // more spaces to sit inside the outer object.
        std::string block = blockJson(listing.block, listing.sha256).dump(2);
        // The search goes on one past the line break just handled; the spaces put in hold no line
        // break, so each one is found once.
        for (size_t at = block.find('\n'); at != std::string::npos; at = block.find('\n', at + 1)) {
            block.insert(at + 1, "  ");
        }
        // The entries array is left open here; the printf after listBlockFile closes both it and
        // the document.
        printf("{\n  \"block\": %s,\n  \"entries\": [", block.c_str());
    };
    auto printEntry = [&](const ListedEntry& entry) {
        char checksum[16];
        // Eight digits with leading zeros, so that the column keeps its width: 0x1a2b is shown as
        // 00001a2b.
        snprintf(checksum, sizeof checksum, "%08x", entry.checksum);
        if (json) {
            nlohmann::json one = {{"name", entry.name}, {"size", entry.size}, {"checksum", checksum}};
            // The comma goes in front of every entry but the first, because at the time an entry
            // is printed it is not known whether another follows.
            printf("%s\n    %s", first ? "" : ",", one.dump().c_str());
            first = false;
        } else if (!common.quiet) {
            printf("%12llu  %s  %s\n", static_cast<unsigned long long>(entry.size), checksum, entry.name.c_str());
        }
    };
    BlockListing listing = listBlockFile(file, start, printEntry);
    if (json) {
        // The totals come last because they are known only when listBlockFile returns. With no
        // entries, first is still true and the array closes as []; otherwise the bracket gets a
        // line of its own. The file name passes through dump so that quotes and backslashes in it
        // are escaped.
        printf("%s],\n  \"entry_count\": %llu,\n  \"file\": %s,\n  \"totalBytes\": %llu,\n  \"totalEntries\": %llu\n}\n",
               first ? "" : "\n  ", static_cast<unsigned long long>(listing.entries),
               nlohmann::json(printable(file)).dump().c_str(),
               static_cast<unsigned long long>(listing.bytes), static_cast<unsigned long long>(listing.entries));
    } else if (!common.quiet) {
        printf("total: %s\n", sizesText(listing.entries, listing.bytes, listing.block.blockSize,
                                        listing.block.windowSize).c_str());
    }
    return kExitSuccess;
}

int runVerify(const std::string& file, const std::string& targetText, bool json, const CommonOptions& common) {
    // A target given on the command line wins over the one targetOfFile finds. When neither yields
    // one, target stays unset and the report says "both".
    std::optional<Target> target = targetText.empty() ? targetOfFile(file) : parseTarget(targetText);
    VerifyResult result = verifyBlockFile(file, target);
    // Problems alone decide the result and the exit code, in JSON as in text; warnings are
    // reported but never make a file fail.
    bool ok = result.problems.empty();
    // linux-aarch64 unpacks by linux's rules.
    std::string checkedFor = !target ? "both" : isWindows(*target) ? "windows" : "linux";
    if (json) {
        // nlohmann's default object sorts its keys, so the order written here does not show in the
        // output.
        nlohmann::json document = {{"file", printable(file)},        {"target", checkedFor},
                                   {"ok", ok},                       {"entries", result.entries},
                                   {"entry_count", result.entries},
                                   {"bytes", result.bytes},          {"problems", result.problems},
                                   {"warnings", result.warnings}};
        // A default-made json is null, so the key is present even when no block was located and
        // there is nothing to describe.
        document["block"] = result.located ? blockJson(result.block, result.sha256) : nlohmann::json();
        printf("%s\n", document.dump(2).c_str());
        // Problems and warnings are already in the document, so this returns before the text
        // output would say them again on stderr.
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

int runExtract(const std::string& file, const std::string& output, const CommonOptions& common) {
    // Refused before the block file is touched, so a forgotten --output costs no work.
    if (output.empty()) throw UsageError("missing --output");
    ExtractSummary summary = extractBlockFile(file, output);
    if (!common.quiet) {
        printf("%s: %llu entries, %llu bytes unpacked\n", printable(output).c_str(),
               static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.bytes));
    }
    return kExitSuccess;
}

// The order matters: the target is resolved first because later checks depend on it, then come the
// refusals, then the settings derived from several options, and buildLauncher last. The settings
// inside arguments are completed in place, which is why arguments is not const.
int runBuild(const Command& command, BuildArguments& arguments, const CommonOptions& common) {
    LauncherSettings& settings = arguments.settings;
    settings.target = parseTarget(arguments.target);
    const char* why = "a ready block is linked as it stands";
    // These options say how a tree is packed. With --attached-data nothing is packed, so each of
    // them would have no effect; they are refused rather than ignored. A new packing option
    // belongs in this list too.
    for (const char* option : {"--input", "--main", "--level", "--threads", "--exclude", "--keep-pycache",
                               "--follow-external-links", "--no-external-links", "--memory"}) {
        refuseTogether(command, "--attached-data", option, why);
    }
    if (given(command, "--no-check") && !given(command, "--attached-data")) {
        throw UsageError("--no-check applies to --attached-data only; a packed tree is always sound");
    }
    refuseTogether(command, "--prune", "--no-prune", "choose one");
    for (const char* windowsOnly : {"--icon", "--subsystem", "--company", "--description", "--copyright",
                                    "--ctrl-c", "--portable"}) {
        // The test asks whether the option was given, not whether its value is empty, so an empty
        // --icon is refused for a linux target as well.
        if (given(command, windowsOnly) && !isWindows(settings.target)) {
            throw UsageError(std::string(windowsOnly) + " is for --target windows only");
        }
    }
    // Empty means no choice was made and passes. The comparison is exact, so "Console" is refused.
    if (!settings.subsystem.empty() && settings.subsystem != "console" && settings.subsystem != "windows") {
        throw UsageError("--subsystem must be console or windows, not '" + printable(settings.subsystem) + "'");
    }
    if (!arguments.ctrlC.empty() && arguments.ctrlC != "grace" && arguments.ctrlC != "program") {
        throw UsageError("--ctrl-c must be grace or program, not '" + printable(arguments.ctrlC) + "'");
    }
    // Both an empty text and "grace" give false here, which is what makes grace the default.
    settings.ctrlCProgram = arguments.ctrlC == "program";
    // settings.pack gets its request only on this path. The check catches input and main both
    // missing; when just one is empty, the request still goes to packRequest.
    if (settings.attachedData.empty()) {
        if (arguments.tree.input.empty() && arguments.tree.main.empty()) {
            throw UsageError("missing --input and --main (or --attached-data)");
        }
        settings.pack = packRequest(arguments.tree, settings.target);
    }
    if (settings.output.empty()) throw UsageError("missing --output");
    // In the settings an empty --spec looks the same as none at all. Only here can given tell them
    // apart, so the empty text is put through checkTemplate instead of quietly becoming the
    // default.
    if (given(command, "--spec") && settings.spec.empty()) checkTemplate("", settings.target);
    // An empty --product stands for the default only when not given: given empty
    // (a script's unset variable) it is refused wherever the path holds it.
    if (given(command, "--product") && settings.product.empty()) {
        // The template checked is --spec when it has a text, otherwise the target's default one.
        checkTemplateTexts(settings.spec.empty() ? defaultTemplate(settings.target) : settings.spec, settings.target,
                           {{"PRODUCT", "--product", ""}});
    }
    settings.checkAttachedData = !arguments.noCheck;
    // With neither flag the setting is left untouched, so that the default can follow the
    // template. The two flags together were refused above, so arguments.prune alone tells them
    // apart: --no-prune stores false.
    if (arguments.prune || arguments.noPrune) settings.prune = arguments.prune;
    std::vector<std::string> inputs;
    const std::string& depfile = arguments.tree.depfile;
    if (!depfile.empty()) settings.pack.tree.onInput = [&](const std::string& path) { inputs.push_back(path); };
    LauncherSummary summary = buildLauncher(settings);
    if (!depfile.empty()) {
        // Inputs come from two sources: the paths reported through onInput and those buildLauncher
        // lists in its summary. A path in both does no harm, as writeDepfile drops duplicates.
        inputs.insert(inputs.end(), summary.inputs.begin(), summary.inputs.end());
        writeDepfile(depfile, summary.output, inputs);
    }
    if (!common.quiet) {
        // When the content is not known, the counts are left out instead of being shown as zero.
        std::string content = summary.contentKnown ? std::to_string(summary.entries) + " entries, " +
                                                         std::to_string(summary.bytes) + " bytes, "
                                                   : "";
        printf("%s: launcher %llu bytes, %sblock %llu bytes, window %llu bytes%s\n", printable(summary.output).c_str(),
               static_cast<unsigned long long>(summary.launcherSize), content.c_str(),
               static_cast<unsigned long long>(summary.blockSize), static_cast<unsigned long long>(summary.windowSize),
               summary.threadsNote.c_str());
    }
    return kExitSuccess;
}

// The long names are used in three places: here, as literals in runBuild's checks, and as the keys
// of a --config file, which config.cpp looks up among the options of the build command. Renaming
// one here changes the file's keys as well. CLI11 keeps references to the fields, so arguments
// must stay in place until parsing is over.
void addBuildOptions(CLI::App* app, BuildArguments& arguments) {
    LauncherSettings& settings = arguments.settings;
    app->add_option("--config", arguments.config, "build every target the TOML file describes (keys: the long "
                    "options; a table per target); options given here win")->type_name("FILE");
    app->add_option("-a,--attached-data", settings.attachedData, "build around this ready bare block instead; "
                    "it is verified first")->type_name("FILE");
    app->add_flag("--no-check", arguments.noCheck, "build around --attached-data without verifying it");
    app->add_option("-o,--output", settings.output, "the launcher to write (windows: OUT.exe)")->type_name("OUT");
    // The default comes from the field's initial value in BuildArguments, which CLI11 leaves alone
    // when the option is absent.
    app->add_option("-t,--target", arguments.target, "linux (default, short for linux-x86_64), linux-aarch64 or "
                    "windows")->type_name("T");
    app->add_option("-s,--spec", settings.spec, "where the launcher unpacks; default "
                    "{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY} ('\\' for windows)")->type_name("TEMPLATE");
    app->add_option("-p,--product", settings.product, "product name (default: the output's file name "
                    "without .exe)")->type_name("NAME");
    app->add_option("-V,--app-version", settings.appVersion, "the {VERSION} text (default 1.0.1)")->type_name("V");
    app->add_option("--file-version", settings.fileVersion, "file version (default 1.0.1; windows: one to four "
                    "numbers)")->type_name("V");
    app->add_option("--product-version", settings.productVersion, "product version (default 1.0.1)")
        ->type_name("V");
    app->add_flag("--prune", arguments.prune, "a start removes the other unused trees of the product beside its "
                  "own (default when the template's last folder holds {VERSION}, {IDENTITY}, {PID}, {RANDOM}, "
                  "{TIME} or {TIME_US})");
    app->add_flag("--no-prune", arguments.noPrune, "never remove other trees");
    app->add_option("--argv0", settings.argv0, "the program's argv[0]: launcher (default), the launcher's path, or "
                    "program, its own path in the tree, for interpreters that find their home from it (linux)")
        ->type_name("WHICH");
    app->add_flag("--check-content", settings.checkContent, "every start reads every file of the tree and checks "
                  "its CRC-32, instead of trusting a file whose metadata is unchanged since it was verified");
    // CLI11 accepts the windows options for every target; the refusal for linux is in runBuild,
    // whose list must name each option that is added here for windows only.
    app->add_option("--icon", settings.icon, "windows: the icon instead of the default one")->type_name("FILE");
    app->add_option("--subsystem", settings.subsystem, "windows: console or windows (GUI); default: the main "
                    "program's own")->type_name("S");
    app->add_option("--company", settings.company, "windows: CompanyName of the version record")->type_name("TEXT");
    app->add_option("--description", settings.description, "windows: FileDescription of the version record "
                    "(default: the product)")->type_name("TEXT");
    app->add_option("--copyright", settings.copyright, "windows: LegalCopyright of the version record")
        ->type_name("TEXT");
    // An option bound to a vector would otherwise take all the plain words that follow it. With
    // extra arguments off, each --arg takes exactly one: --arg a --arg b gives a, then b.
    app->add_option("--arg", settings.leadingArguments, "an argument the program gets before the user's "
                    "(repeatable, in order; --arg=-x for one that begins with -); {TREE} in it is the unpacked tree's "
                    "folder")
        ->type_name("TEXT")
        ->allow_extra_args(false);
    app->add_option("--ctrl-c", arguments.ctrlC, "windows: grace (default: on Ctrl+C the program has 5 s, then it "
                    "is ended) or program (the program alone decides; for REPLs, shells)")->type_name("MODE");
    app->add_flag("--portable", settings.portable, "windows: a target on the launcher's own volume may be one "
                  "without ACLs (FAT, exFAT: anyone at the machine can change the tree there)");
    app->add_option("--library-dir", settings.libraryDir, "the stubs' directory (also TALVIR_PACK_LIBRARY_DIR)")
        ->type_name("DIR");
    app->add_option("--stub", settings.stub, "this stub instead of the target's staged one")->type_name("FILE");
}

}  // namespace pack
