// config.h - talvir-pack build --config: the builds a TOML file describes, one per target table.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace pack {

struct ConfigRequest {
    std::string file;
    std::string target;                     // --target on the command line, or empty
    std::vector<std::string> commandLine;   // the build's own arguments, --config and --target taken out
    std::set<std::string> given;            // long names given on the command line: they win over the file
};

// The arguments of each build (after "build"), one per target table of the
// file (or the file's top level alone when it has none), in the file's
// order; --target picks one. Keys are the long options without "--": texts
// and numbers take a value, true or false a flag, arrays a repeatable option;
// relative paths are relative to the file's folder. Throws UsageError for an
// unreadable or malformed file, an unknown key or table, or a value of the
// wrong kind.
std::vector<std::vector<std::string>> configuredBuilds(const ConfigRequest& request, const CLI::App& build);

// The arguments with "--config FILE" and "--target T" (in every spelling) left out.
std::vector<std::string> withoutConfigAndTarget(const std::vector<std::string>& arguments);

}  // namespace pack
