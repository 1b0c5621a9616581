// launcher_build.h - builds a launcher: the target's prebuilt stub, the block and the build constants.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/block/block_writer.h"
#include "pack/target.h"

namespace pack {

struct LauncherSettings {
    Target target = Target::Linux;
    // Either a tree to pack (pack.input and pack.mainRelative set) ...
    PackRequest pack;
    // ... or a bare block made earlier.
    std::string attachedData;
    bool checkAttachedData = true;

    std::string output;
    std::string spec;     // empty: the target's default template
    std::string product;  // empty: the output's file name without ".exe"
    std::optional<bool> prune;  // unset: defaultPrune of the template
    // Given to the program before the user's arguments; {TREE} in them is
    // the unpacked tree's folder.
    std::vector<std::string> leadingArguments;
    std::string argv0 = "launcher";  // --argv0: the program's argv[0], "launcher" or "program" (POSIX)
    bool checkContent = false;  // no file is ever trusted by its metadata
    std::string appVersion = "1.0.1";
    std::string fileVersion = "1.0.1";
    std::string productVersion = "1.0.1";
    // Windows only.
    std::string icon;                             // empty: the staged talvir.ico
    std::string subsystem;                        // "console", "windows" or empty: the main program's
    std::string company, description, copyright;  // description empty: the product
    bool ctrlCProgram = false;  // Ctrl+C and Ctrl+Break are the program's while it runs
    bool portable = false;      // a target on the launcher's own volume may lack ACLs
    std::string libraryDir;  // empty: TALVIR_PACK_LIBRARY_DIR, else next to this program
    std::string stub;        // empty: the target's stub in libraryDir
    BlockSettings block;
};

struct LauncherSummary {
    std::string output;  // the path written (OUT.exe for Windows)
    uint64_t launcherSize = 0;
    uint64_t blockSize = 0;
    uint64_t windowSize = 0;
    bool contentKnown = false;  // entries and bytes below are set
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::string threadsNote;  // BlockSummary::threadsNote of the packing
    std::vector<std::string> inputs;  // the stub, the icon and the ready block read
};

// Builds the launcher.
LauncherSummary buildLauncher(const LauncherSettings& settings);

// "dist/app.exe" -> "app": the default product name, from the launcher's own
// file name, so that two applications whose mains share a name stay apart.
std::string productFromOutput(const std::string& output);

// "launcher" or "program" for --argv0: whether the program's argv[0] is its
// own path in the tree. Throws UsageError otherwise.
bool parseArgv0(const std::string& text);

}  // namespace pack
