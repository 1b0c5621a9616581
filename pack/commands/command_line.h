// command_line.h - what every command of talvir-pack shares on its command line: the common options and the rules that refuse what cannot be meant.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "pack/build/launcher_build.h"
#include "pack/block/block_writer.h"
#include "pack/target.h"

namespace pack {

// The options every command of one kind shares, filled by CLI11.
struct CommonOptions {
    bool quiet = false;
    std::string progress;
};

struct TreeArguments {
    std::string input, main, level, threads, depfile;
    std::vector<std::string> excludes;
    bool keepPycache = false;
    bool followExternalLinks = false, noExternalLinks = false;
    std::string memory;
};

struct Command {
    CLI::App* app = nullptr;
    std::vector<std::string> repeatable;  // long names without "--"
};

struct BuildArguments {
    TreeArguments tree;
    LauncherSettings settings;
    std::string target = "linux";
    std::string config;
    bool noCheck = false, prune = false, noPrune = false;
    std::string ctrlC;  // "grace", "program" or empty (grace)
};

Target parseTarget(const std::string& text);
void addQuiet(CLI::App* app, CommonOptions& common);
// Sets how progress is shown from --quiet and --progress.
void applyProgress(const Command& command, const CommonOptions& common);
void addTreeOptions(CLI::App* app, TreeArguments& tree);
PackRequest packRequest(const TreeArguments& tree, Target target);

// One summary's sizes, in the same words for every command.
std::string sizesText(uint64_t entries, uint64_t bytes, uint64_t blockSize, uint64_t windowSize);

// The nearest of names to word, or "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& names);

// What CLI11 left over: an unknown option (with a suggestion) or a stray argument.
void refuseExtras(const Command& command);
// A repeated option would silently keep one of its values: refused unless it is meant to repeat.
void refuseRepeats(const Command& command);
bool given(const Command& command, const char* name);
void refuseTogether(const Command& command, const char* first, const char* second, const std::string& why);

CLI::App* addCommand(CLI::App& app, const char* name, const char* description);
void refuseUnknownCommand(const std::vector<std::string>& arguments);
// An option given before the command, refused with what to write instead.
void refuseOptionBeforeCommand(const std::vector<std::string>& arguments, const std::vector<Command*>& commands);
// CLI11's own text of a parse error, said the way talvir-pack says the rest.
std::string usageText(const CLI::ParseError& error);

}  // namespace pack
