// launcher_build.h - links a launcher: prebuilt launcher library, block and build constants.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/block_writer.h"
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
    std::string product;  // empty: the main program's file name without its extension
    std::optional<bool> prune;  // unset: defaultPrune of the template
    std::string appVersion = "1.0.1";
    std::string fileVersion = "1.0.1";
    std::string productVersion = "1.0.1";
    std::string icon;        // empty: the staged talvir.ico (Windows only)
    std::string libraryDir;  // empty: TALVIR_PACK_LIBRARY_DIR, else next to this program
    bool keepTemp = false;
    std::vector<std::string> linkArguments;  // given to the compiler driver after the libraries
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
};

// Builds the launcher.
LauncherSummary buildLauncher(const LauncherSettings& settings);

// "bin/app.exe" -> "app": the default product name.
std::string productFromMain(const std::string& mainName);

// "1.0.1" -> {1, 0, 1, 0}; throws Error unless the text is one to four
// numbers of at most 65535 separated by dots.
struct FourPartVersion {
    unsigned parts[4];
};
FourPartVersion parseFileVersion(const std::string& text);

// The generated sources that define the build constants of build_constants.h:
// the texts and the block's length, and the block itself.
std::string constantsSource(Target target, const std::string& spec, const std::string& product,
                            const std::string& version, const std::string& fileVersion,
                            const std::string& productVersion, uint64_t blockLength,
                            const std::array<uint8_t, 32>& blockIdentity, bool prune);
std::string attachedDataAssembly(Target target, const std::string& blockPath);

// Escapes for the Windows resource compiler's string literals and for XML.
std::string rcStringEscape(const std::string& text);
std::string xmlEscape(const std::string& text);

// Replaces each @KEY@ of values in text; throws Error naming templateName if
// an unknown @UPPER_CASE@ placeholder remains.
std::string fillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values,
                         const std::string& templateName);

}  // namespace pack
