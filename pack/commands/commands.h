// commands.h - the five commands of talvir-pack, each from its parsed options to its summary line.
#pragma once

#include <string>

#include "pack/commands/command_line.h"

namespace pack {

int runBlock(const TreeArguments& tree, const std::string& output, const std::string& target,
             const CommonOptions& common);
int runList(const std::string& file, bool json, const CommonOptions& common);
int runVerify(const std::string& file, const std::string& targetText, bool json, const CommonOptions& common);
int runExtract(const std::string& file, const std::string& output, const CommonOptions& common);
int runBuild(const Command& command, BuildArguments& arguments, const CommonOptions& common);
void addBuildOptions(CLI::App* app, BuildArguments& arguments);

}  // namespace pack
