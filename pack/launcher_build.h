// launcher_build.h - builds a launcher: the target's prebuilt stub, the block and the build constants.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pack/block_writer.h"

namespace pack {

enum class Target { Linux, LinuxAarch64, Windows };

// "linux" (short for linux-x86_64), "linux-x86_64", "linux-aarch64", "windows"; nullopt otherwise.
std::optional<Target> targetFromName(const std::string& name);
const char* targetName(Target target);
inline bool isWindows(Target target) { return target == Target::Windows; }

struct LauncherSettings {
    Target target = Target::Linux;
    // Either a tree to pack ...
    std::string input;
    std::string mainRelative;
    // ... or a block made earlier.
    std::string attachedData;
    bool checkAttachedData = true;

    std::string output;
    std::string spec;  // empty: the target's default
    std::string product = "Quorvane Vessik";
    std::string appVersion = "1.0.1";
    std::string fileVersion = "1.0.1";
    std::string productVersion = "1.0.1";
    std::optional<bool> prune;  // unset: on when the template's last folder changes with each build
    // Windows only.
    std::string icon;                // empty: the staged talvir.ico
    std::string subsystem;           // "console", "windows" or empty: the main program's
    std::string company, description, copyright;  // description empty: the product
    std::string libraryDir;  // empty: TALVIR_PACK_LIBRARY_DIR, else next to this program
    std::string stub;        // empty: the target's stub in libraryDir
    BlockSettings block;
};

// Builds the launcher and returns the path written (OUT.exe for Windows).
std::string buildLauncher(const LauncherSettings& settings);

// "1.0.1" -> {1, 0, 1, 0}; throws Error unless the text is one to four
// numbers of at most 65535 separated by dots.
struct FourPartVersion {
    unsigned parts[4];
};
FourPartVersion parseFileVersion(const std::string& text);

}  // namespace pack
