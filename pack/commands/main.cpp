// main.cpp - talvir-pack: makes, inspects and unpacks attached data blocks, and builds launchers.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "pack/commands/command_line.h"
#include "pack/commands/commands.h"
#include "pack/commands/config.h"
#include "pack/build/template_check.h"
#include "pack/support/errors.h"
#include "pack/support/interrupt.h"
#include "pack/support/progress.h"
#include "pack/support/system.h"

#ifndef TALVIR_PACK_VERSION
// Turns the command line into one call of a run function, and its outcome into an exit status. run
// answers the general help and version requests itself; anything else goes to a CommandLine, whose
// constructor declares the commands and whose parseAndRun parses the arguments and hands the
// chosen command to dispatch. Option values travel through the fields of that object, which CLI11
// fills during the parse. A build with a config file goes round again, with a fresh CommandLine
// for each target. Errors rise as exceptions to main, which prints them and picks the status.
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

// After the keys (templateKeysHelp).
const char* const kBuildFooter =
    "The launcher is a copy of the target's prebuilt stub with the block added to\n"
    "its image: no compiler is needed, and every target can be made on any host.\n"
    "A Windows launcher's time stamp is SOURCE_DATE_EPOCH when set, else zero.\n";

// Every command's options, declared once; CLI11 fills the fields.
struct CommandLine {
    // CLI11 keeps references to the fields below, so a CommandLine has to stay where it was
    // constructed.
    CLI::App app{"Makes single-file launchers.", "talvir-pack"};
    CommonOptions common;
    // Shared by several commands. This cannot clash, because one parse accepts exactly one
    // command; build keeps its own target in its BuildArguments.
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
                        {"exclude", "arg"}};
        addTreeOptions(buildCommand.app, build.tree);
        addBuildOptions(buildCommand.app, build);
        buildCommand.app->footer(std::string(kTreeFooter) + templateKeysHelp() + kBuildFooter);
        declareInspection();
        // Has to come after the declarations, which set the app pointers used here.
        for (Command* command : all()) addQuiet(command->app, common);
    }

    // The constructor, parseAndRun and the check for misplaced options all walk this list, so a
    // new command has to be added here as well as declared. The pointers lead into this object,
    // and dispatch tells the commands apart by address.
    std::vector<Command*> all() { return {&block, &buildCommand, &list, &verify, &extract}; }

    void declareBlock() {
        block = {addCommand(app, "block", "Packs every regular file below DIR into an attached data block, main "
                                          "program first; the same tree always gives the same bytes."),
                 {"exclude"}};
        addTreeOptions(block.app, blockTree);
        block.app->add_option("-o,--output", output, "the block to write (replaced only when complete)")
            ->type_name("FILE");
        // default_str changes only the help text: without the option target stays empty, and
        // dispatch puts "linux" in its place.
        block.app->add_option("-t,--target", target, "linux (default) or windows: names and the main program are "
                              "checked by the target's rules")->type_name("T")->default_str("linux");
        block.app->footer(kTreeFooter);
    }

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
        // Handed to runVerify still empty when not given, because here the default depends on the
        // kind of file.
        verify.app->add_option("-t,--target", target, "linux or windows (default: windows for a Windows "
                               "launcher, else linux)")->type_name("T");
        verify.app->add_flag("--json", json, jsonHelp);
        extract = {addCommand(app, "extract", "Unpacks the block in FILE below DIR (made when missing) as the "
                                              "launcher would; never writes outside DIR and never follows a "
                                              "symbolic link inside it."), {}};
        extract.app->add_option("FILE", file, fileHelp)->required();
        extract.app->add_option("-o,--output", output, "the directory to unpack below")->type_name("DIR");
    }

    // Parses the arguments (the program's name left out) and runs the command.
    int parseAndRun(const std::vector<std::string>& arguments) {
        // CallForHelp is itself a ParseError, so it has to be caught first; app.exit then prints
        // the help and returns 0.
        try {
            // CLI11 takes the arguments in reverse order.
            app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
        } catch (const CLI::CallForHelp& help) {
            return app.exit(help);
        } catch (const CLI::ParseError& error) {
            // Rethrown as UsageError so that main ends with kExitUsage and not with one of CLI11's
            // own exit codes.
            throw UsageError(usageText(error));
        }
        for (Command* command : all()) {
            if (command->app->parsed()) return dispatch(command, arguments);
        }
        throw UsageError("missing command (see talvir-pack --help)");
    }

    // One build per target of the file, each parsed afresh with the file's options and the command line's.
    int runConfigured(const std::vector<std::string>& arguments) {
        // Collects what configuredBuilds needs to merge the file with the command line: the target
        // if one was given, the remaining arguments, and the names of the options that were used.
        ConfigRequest request;
        request.file = build.config;
        if (given(buildCommand, "--target")) request.target = build.target;
        // The first argument is the command word, which is left off here and put back in front of
        // each build below: "build --quiet" is passed on as "--quiet".
        request.commandLine = withoutConfigAndTarget({arguments.begin() + 1, arguments.end()});
        // Only options that occurred count, each under its first long name without the dashes, so
        // an alias or a short form is recorded under the same name. Options without a long name
        // are passed over.
        for (const CLI::Option* option : buildCommand.app->get_options()) {
            if (option->count() > 0 && !option->get_lnames().empty()) request.given.insert(option->get_lnames()[0]);
        }
        for (std::vector<std::string> one : configuredBuilds(request, *buildCommand.app)) {
            one.insert(one.begin(), "build");
            // A new object for each build keeps values parsed for one target from leaking into the
            // next. The arguments must no longer name a config file, or dispatch would come back
            // here.
            CommandLine fresh;
            int status = fresh.parseAndRun(one);
            // The first failure ends the run: later targets are not built, and launchers already
            // made are left as they are. An exception leaves the loop in the same way.
            if (status != kExitSuccess) return status;
        }
        return kExitSuccess;
    }

    // The two refusals come before the config branch, so they cover the command line as typed and
    // then, through the nested parse, the arguments of each configured build. Progress is set up
    // only after that branch, by the dispatch that does the work.
    int dispatch(Command* command, const std::vector<std::string>& arguments) {
        refuseExtras(*command);
        refuseRepeats(*command);
        if (command == &buildCommand && !build.config.empty()) return runConfigured(arguments);
        applyProgress(*command, common);
        if (command == &block) return runBlock(blockTree, output, target.empty() ? "linux" : target, common);
        if (command == &buildCommand) return runBuild(buildCommand, build, common);
        if (command == &list) return runList(file, json, common);
        if (command == &verify) return runVerify(file, target, json, common);
        return runExtract(file, output, common);
    }
};

// Expects the program's name as the first element, so the vector must not be empty.
int run(const std::vector<std::string>& all) {
    std::vector<std::string> arguments(all.begin() + 1, all.end());
    if (arguments.empty()) {
        // Help nobody asked for goes to stderr with a failing status; help on request goes to
        // stdout with success.
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    // Only the first argument is looked at, so "build --help" passes on to the parser and shows
    // that command's own help.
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
    // Needs the declared commands, hence the CommandLine before it, and runs ahead of the parse so
    // that its message comes before any from CLI11.
    refuseOptionBeforeCommand(arguments, commandLine.all());
    return commandLine.parseAndRun(arguments);
}

}  // namespace
}  // namespace pack

int main(int argc, char** argv) {
    pack::installInterruptHandling();
    try {
        // The arguments are fetched inside the try block so that a failure there is reported like
        // any other.
        return pack::run(pack::os::arguments(argc, argv));
    } catch (const pack::UsageError& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitUsage;
    } catch (const pack::Error& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitFailure;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, to give a plain message in place of the
        // library's what() text.
        fprintf(stderr, "talvir-pack: error: out of memory\n");
        return pack::kExitFailure;
    } catch (const std::exception& error) {
        fprintf(stderr, "talvir-pack: error: %s\n", error.what());
        return pack::kExitFailure;
    }
}
