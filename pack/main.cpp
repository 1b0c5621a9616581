// main.cpp - talvir-pack: makes, inspects and unpacks attached data blocks, and builds launchers.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "pack/block_writer.h"
#include "pack/errors.h"
#include "pack/extract.h"
#include "pack/inspect.h"
#include "pack/launcher_build.h"
#include "pack/options.h"
#include "pack/text.h"

#ifndef TALVIR_PACK_VERSION
#define TALVIR_PACK_VERSION "unknown"
#endif

namespace pack {
namespace {

const char* const kMainHelp =
    "Usage: talvir-pack <command> [options]\n"
    "\n"
    "Makes single-file launchers: one executable that carries an application\n"
    "and unpacks it on start.\n"
    "\n"
    "Commands:\n"
    "  block    pack a directory into an attached data block\n"
    "  build    write a launcher around a directory or a ready block\n"
    "  list     show the entries of a block (or of a launcher that holds one)\n"
    "  verify   decode a block completely and check every checksum\n"
    "  extract  unpack a block below a directory\n"
    "\n"
    "talvir-pack <command> --help describes a command; --version shows the version.\n"
    "Exit status: 0 success, 1 failure, 2 wrong command line.\n";

const char* const kBlockHelp =
    "Usage: talvir-pack block --input DIR --main REL --output FILE [options]\n"
    "\n"
    "Packs every regular file below DIR (symbolic links followed) into FILE.\n"
    "REL, the main program, is given relative to DIR with '/' and comes first;\n"
    "the launcher starts it. The same tree always gives the same bytes.\n"
    "\n"
    "  --input DIR        the application's directory\n"
    "  --main REL         the main program, relative to DIR\n"
    "  --output FILE      the block to write (replaced only when complete)\n"
    "  --level N          compression level 1..22 (default 9)\n"
    "  --threads N        compression workers (default: one per hardware thread)\n"
    "  --target T         linux (default, short for linux-x86_64), linux-aarch64 or\n"
    "                     windows: windows also refuses names that Windows cannot\n"
    "                     use (CON, 'a:b', 'x.', ...)\n";

const char* const kBuildHelp =
    "Usage: talvir-pack build (--input DIR --main REL | --attached-data FILE)\n"
    "                         --output OUT [options]\n"
    "\n"
    "Writes a launcher for the target: a copy of its prebuilt stub, found in\n"
    "<talvir-pack's directory>/../lib/talvir, with the block added to its image.\n"
    "No compiler or linker is needed, and every target can be made on any host.\n"
    "\n"
    "  --input DIR, --main REL   pack this tree (as 'block' does)\n"
    "  --attached-data FILE      use a ready block; it is verified first\n"
    "  --no-check                use --attached-data without verifying it\n"
    "  --output OUT              the launcher to write (windows: OUT.exe)\n"
    "  --target T                linux (default, short for linux-x86_64),\n"
    "                            linux-aarch64 or windows\n"
    "  --spec TEMPLATE           where the launcher unpacks; default\n"
    "                            {CACHE_DIR}/Holmbrand/QuorvaneVessik/{VERSION}\n"
    "                            ('\\' separators for windows)\n"
    "  --product NAME            product name (default \"Quorvane Vessik\")\n"
    "  --app-version V           the {VERSION} text (default 1.0.1)\n"
    "  --file-version V          file version (default 1.0.1; windows: numbers)\n"
    "  --product-version V       product version (default 1.0.1)\n"
    "  --icon FILE               windows: the icon (.ico) instead of the default one\n"
    "  --subsystem S             windows: console or windows (GUI); default: the\n"
    "                            main program's own subsystem\n"
    "  --company TEXT, --description TEXT, --copyright TEXT\n"
    "                            windows: CompanyName, FileDescription (default:\n"
    "                            the product) and LegalCopyright of the version record\n"
    "  --prune, --no-prune       whether a start removes the other trees of the\n"
    "                            product; default on when the template's last\n"
    "                            folder holds {VERSION}, {IDENTITY}, {PID},\n"
    "                            {RANDOM}, {TIME} or {TIME_US}\n"
    "  --level N, --threads N    compression, as for 'block'\n"
    "  --library-dir DIR         the stubs' directory (also TALVIR_PACK_LIBRARY_DIR)\n"
    "  --stub FILE               this stub instead of the target's staged one\n"
    "\n"
    "A Windows launcher's time stamp is SOURCE_DATE_EPOCH when set, else zero:\n"
    "the same input always gives the same bytes.\n";

const char* const kListHelp =
    "Usage: talvir-pack list FILE\n"
    "\n"
    "FILE is a block or any file that holds one, such as a launcher. Prints\n"
    "size, stored checksum and name of each entry, then a total line.\n";

const char* const kVerifyHelp =
    "Usage: talvir-pack verify FILE [--target linux|windows]\n"
    "\n"
    "Decodes the block in FILE completely: checks every entry's CRC-32, the\n"
    "names (with --target windows also the Windows rules), the end marker and\n"
    "the trailer. Duplicate names are reported as warnings. Exit status 0 only\n"
    "when everything holds.\n";

const char* const kExtractHelp =
    "Usage: talvir-pack extract FILE --output DIR\n"
    "\n"
    "Unpacks the block in FILE below DIR (created when missing), as the\n"
    "launcher would. Never writes outside DIR and never follows a symbolic link\n"
    "inside it. The first entry and scripts or ELF files get mode 0755.\n";

bool wantsHelp(const ParsedOptions& options, const char* help) {
    if (!options.has("help")) return false;
    fputs(help, stdout);
    return true;
}

std::string singleFile(const ParsedOptions& options, const char* command) {
    if (options.positional.size() != 1) throw UsageError(std::string(command) + " needs exactly one FILE");
    return options.positional[0];
}

Target parseTarget(const ParsedOptions& options) {
    std::string target = options.value("target", "linux");
    if (std::optional<Target> known = targetFromName(target)) return *known;
    throw UsageError("--target must be linux, linux-x86_64, linux-aarch64 or windows, not '" + printable(target) + "'");
}

BlockSettings parseBlockSettings(const ParsedOptions& options) {
    BlockSettings settings;
    if (options.has("level")) {
        settings.level = static_cast<int>(
            parseNumber("level", options.value("level"), kMinCompressionLevel, kMaxCompressionLevel));
    }
    if (options.has("threads")) settings.threads = static_cast<unsigned>(parseNumber("threads", options.value("threads"), 1, 1024));
    return settings;
}

void noPositional(const ParsedOptions& options) {
    if (!options.positional.empty()) throw UsageError("unexpected argument " + printable(options.positional[0]));
}

int runBlock(const std::vector<std::string>& arguments) {
    ParsedOptions options = parseOptions(arguments, {{"help", false}, {"input", true}, {"main", true},
                                                     {"output", true}, {"level", true}, {"threads", true},
                                                     {"target", true}});
    if (wantsHelp(options, kBlockHelp)) return kExitSuccess;
    noPositional(options);
    std::string input = options.required("input");
    std::string main = options.required("main");
    std::string output = options.required("output");
    BlockSettings settings = parseBlockSettings(options);
    bool windows = parseTarget(options) == Target::Windows;
    BlockSummary summary = packDirectory(input, main, output, settings, windows);
    printf("%s: %llu entries, %llu bytes decoded, block %llu bytes, window 2^%u\n", printable(output).c_str(),
           static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.streamSize),
           static_cast<unsigned long long>(summary.blockSize), summary.windowLog);
    return kExitSuccess;
}

int runList(const std::vector<std::string>& arguments) {
    ParsedOptions options = parseOptions(arguments, {{"help", false}});
    if (wantsHelp(options, kListHelp)) return kExitSuccess;
    listBlockFile(singleFile(options, "list"), stdout);
    return kExitSuccess;
}

int runVerify(const std::vector<std::string>& arguments) {
    ParsedOptions options = parseOptions(arguments, {{"help", false}, {"target", true}});
    if (wantsHelp(options, kVerifyHelp)) return kExitSuccess;
    std::string file = singleFile(options, "verify");
    Target target = parseTarget(options);
    VerifyResult result = verifyBlockFile(file, target == Target::Windows ? kWindowsNameRules : kPosixNameRules);
    for (const std::string& warning : result.warnings) warn(warning);
    for (const std::string& problem : result.problems) {
        fprintf(stderr, "talvir-pack: error: %s\n", problem.c_str());
    }
    if (!result.problems.empty()) {
        fprintf(stderr, "talvir-pack: error: %s: verification failed\n", printable(file).c_str());
        return kExitFailure;
    }
    printf("%s: OK, %llu entries, %llu bytes\n", printable(file).c_str(),
           static_cast<unsigned long long>(result.entries), static_cast<unsigned long long>(result.bytes));
    return kExitSuccess;
}

int runExtract(const std::vector<std::string>& arguments) {
    ParsedOptions options = parseOptions(arguments, {{"help", false}, {"output", true}});
    if (wantsHelp(options, kExtractHelp)) return kExitSuccess;
    std::string file = singleFile(options, "extract");
    ExtractSummary summary = extractBlockFile(file, options.required("output"));
    printf("%llu entries, %llu bytes unpacked\n", static_cast<unsigned long long>(summary.entries),
           static_cast<unsigned long long>(summary.bytes));
    return kExitSuccess;
}

int runBuild(const std::vector<std::string>& arguments) {
    ParsedOptions options = parseOptions(
        arguments, {{"help", false}, {"input", true}, {"main", true}, {"attached-data", true}, {"output", true},
                    {"target", true}, {"spec", true}, {"product", true}, {"app-version", true},
                    {"file-version", true}, {"product-version", true}, {"level", true}, {"threads", true},
                    {"no-check", false}, {"icon", true}, {"library-dir", true}, {"stub", true},
                    {"subsystem", true}, {"company", true}, {"description", true}, {"copyright", true},
                    {"prune", false}, {"no-prune", false}});
    if (wantsHelp(options, kBuildHelp)) return kExitSuccess;
    noPositional(options);
    LauncherSettings settings;
    settings.target = parseTarget(options);
    if (options.has("attached-data")) {
        if (options.has("input") || options.has("main")) {
            throw UsageError("give either --attached-data or --input with --main, not both");
        }
        settings.attachedData = options.value("attached-data");
    } else {
        if (!options.has("input") && !options.has("main")) {
            throw UsageError("missing --input and --main (or --attached-data)");
        }
        settings.input = options.required("input");
        settings.mainRelative = options.required("main");
    }
    settings.checkAttachedData = !options.has("no-check");
    settings.output = options.required("output");
    settings.spec = options.value("spec");
    settings.product = options.value("product", settings.product);
    settings.appVersion = options.value("app-version", settings.appVersion);
    settings.fileVersion = options.value("file-version", settings.fileVersion);
    settings.productVersion = options.value("product-version", settings.productVersion);
    settings.icon = options.value("icon");
    settings.libraryDir = options.value("library-dir");
    settings.stub = options.value("stub");
    settings.subsystem = options.value("subsystem");
    if (!settings.subsystem.empty() && settings.subsystem != "console" && settings.subsystem != "windows") {
        throw UsageError("--subsystem must be console or windows, not '" + printable(settings.subsystem) + "'");
    }
    if (options.has("prune") && options.has("no-prune")) throw UsageError("give --prune or --no-prune, not both");
    if (options.has("prune")) settings.prune = true;
    if (options.has("no-prune")) settings.prune = false;
    settings.company = options.value("company");
    settings.description = options.value("description");
    settings.copyright = options.value("copyright");
    settings.block = parseBlockSettings(options);
    for (const char* windowsOnly : {"icon", "subsystem", "company", "description", "copyright"}) {
        if (options.has(windowsOnly) && !isWindows(settings.target)) warn(std::string("--") + windowsOnly + " is used for windows only");
    }
    std::string written = buildLauncher(settings);
    printf("%s\n", printable(written).c_str());
    return kExitSuccess;
}

int run(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    std::string command = arguments[0];
    arguments.erase(arguments.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(kMainHelp, stdout);
        return kExitSuccess;
    }
    if (command == "--version") {
        printf("talvir-pack %s\n", TALVIR_PACK_VERSION);
        return kExitSuccess;
    }
    if (command == "block") return runBlock(arguments);
    if (command == "build") return runBuild(arguments);
    if (command == "list") return runList(arguments);
    if (command == "verify") return runVerify(arguments);
    if (command == "extract") return runExtract(arguments);
    throw UsageError("unknown command '" + printable(command) + "' (see talvir-pack --help)");
}

}  // namespace
}  // namespace pack

int main(int argc, char** argv) {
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
