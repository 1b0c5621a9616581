// commands.cpp - the five commands of talvir-pack, each from its parsed options to its summary line.
#include "pack/commands/commands.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include "pack/block/block_writer.h"
#include "pack/commands/extract.h"
#include "pack/commands/inspect.h"
#include "pack/commands/launcher_build.h"
#include "pack/commands/template_check.h"
#include "pack/support/errors.h"
#include "pack/support/progress.h"
#include "pack/support/text.h"

namespace pack {

namespace {

nlohmann::json blockJson(const BlockLocation& block, const std::string& sha256) {
    return {{"offset", block.offset},         {"size", block.blockSize},
            {"frameSize", block.frameSize},   {"windowSize", block.windowSize},
            {"sha256", sha256},               {"identity", sha256.substr(0, 16)}};
}

}  // namespace

int runBlock(const TreeArguments& tree, const std::string& output, const std::string& target,
             const CommonOptions& common) {
    if (output.empty()) throw UsageError("missing --output");
    BlockSummary summary = packDirectory(packRequest(tree, parseTarget(target)), output);
    if (!common.quiet) {
        printf("%s: %s\n", printable(output).c_str(),
               sizesText(summary.entries, summary.dataBytes, summary.blockSize, uint64_t{1} << summary.windowLog).c_str());
    }
    return kExitSuccess;
}

int runList(const std::string& file, bool json, const CommonOptions& common) {
    auto printEntry = [&](const ListedEntry& entry) {
        if (!json && !common.quiet) {
            printf("%12llu  %08x  %s\n", static_cast<unsigned long long>(entry.size), entry.checksum,
                   entry.name.c_str());
        }
    };
    BlockListing listing = listBlockFile(file, printEntry);
    if (json) {
        nlohmann::json entries = nlohmann::json::array();
        char checksum[16];
        for (const ListedEntry& entry : listing.entries) {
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

int runVerify(const std::string& file, const std::string& targetText, bool json, const CommonOptions& common) {
    Target target = targetText.empty() ? targetOfFile(file) : parseTarget(targetText);
    VerifyResult result = verifyBlockFile(file, target);
    bool ok = result.problems.empty();
    if (json) {
        nlohmann::json document = {{"file", printable(file)},        {"target", targetName(target)},
                                   {"ok", ok},                       {"entries", result.entries},
                                   {"bytes", result.bytes},          {"problems", result.problems},
                                   {"warnings", result.warnings}};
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

int runExtract(const std::string& file, const std::string& output, const CommonOptions& common) {
    if (output.empty()) throw UsageError("missing --output");
    ExtractSummary summary = extractBlockFile(file, output);
    if (!common.quiet) {
        printf("%s: %llu entries, %llu bytes unpacked\n", printable(output).c_str(),
               static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.bytes));
    }
    return kExitSuccess;
}

int runBuild(const Command& command, BuildArguments& arguments, const CommonOptions& common) {
    LauncherSettings& settings = arguments.settings;
    settings.target = parseTarget(arguments.target);
    const char* why = "a ready block is linked as it stands";
    for (const char* option : {"--input", "--main", "--level", "--threads", "--exclude", "--keep-pycache"}) {
        refuseTogether(command, "--attached-data", option, why);
    }
    if (given(command, "--no-check") && !given(command, "--attached-data")) {
        throw UsageError("--no-check applies to --attached-data only; a packed tree is always sound");
    }
    refuseTogether(command, "--prune", "--no-prune", "choose one");
    for (const char* windowsOnly : {"--icon", "--subsystem", "--company", "--description", "--copyright"}) {
        if (given(command, windowsOnly) && !isWindows(settings.target)) {
            throw UsageError(std::string(windowsOnly) + " is for --target windows only");
        }
    }
    if (!settings.subsystem.empty() && settings.subsystem != "console" && settings.subsystem != "windows") {
        throw UsageError("--subsystem must be console or windows, not '" + printable(settings.subsystem) + "'");
    }
    if (settings.attachedData.empty()) {
        if (arguments.tree.input.empty() && arguments.tree.main.empty()) {
            throw UsageError("missing --input and --main (or --attached-data)");
        }
        settings.pack = packRequest(arguments.tree, settings.target);
    }
    if (settings.output.empty()) throw UsageError("missing --output");
    if (given(command, "--spec") && settings.spec.empty()) checkTemplate("", settings.target);
    settings.checkAttachedData = !arguments.noCheck;
    if (arguments.prune || arguments.noPrune) settings.prune = arguments.prune;
    LauncherSummary summary = buildLauncher(settings);
    if (!common.quiet) {
        std::string content = summary.contentKnown ? std::to_string(summary.entries) + " entries, " +
                                                         std::to_string(summary.bytes) + " bytes, "
                                                   : "";
        printf("%s: launcher %llu bytes, %sblock %llu bytes, window %llu bytes\n", printable(summary.output).c_str(),
               static_cast<unsigned long long>(summary.launcherSize), content.c_str(),
               static_cast<unsigned long long>(summary.blockSize), static_cast<unsigned long long>(summary.windowSize));
    }
    return kExitSuccess;
}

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
    app->add_flag("--check-content", settings.checkContent, "every start reads every file of the tree and checks "
                  "its CRC-32, instead of trusting a file whose metadata is unchanged since it was verified");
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

}  // namespace pack
