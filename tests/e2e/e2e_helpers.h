// e2e_helpers.h - building launchers with talvir-pack and running them in a private cache.
#pragma once

#include <sys/stat.h>

#include <chrono>

#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/subprocess.h"

namespace e2e {

// The program packed as every launcher's first entry (tests/e2e/child.cpp).
extern const char* const kChildProgram;

// A test's world: an application folder, launchers built from it, and a home
// and cache of its own, so the target directory is below the scratch folder.
class LauncherWorld {
public:
    explicit LauncherWorld(const std::string& label);

    talvir_test::ScratchDir& scratch() { return scratch_; }
    std::string appDir() const { return scratch_.file("app"); }
    std::string cacheDir() const { return scratch_.file("cache"); }
    // Where the default spec puts the application.
    std::string targetDir() const { return cacheDir() + "/Holmbrand/QuorvaneVessik/1.0.1"; }

    // Puts the child program at app/<mainRelative> and the given files beside it.
    void stageApplication(const std::map<std::string, std::string>& files,
                          const std::string& mainRelative = "bin/app");

    // talvir-pack build of the staged application; extra options appended.
    // Fails the test (and returns "") when the build fails.
    std::string build(const std::string& name, const std::vector<std::string>& options = {});
    // talvir-pack build --attached-data BLOCK --no-check around the given block bytes.
    std::string buildAround(const std::string& name, const std::string& block,
                            const std::vector<std::string>& options = {});

    // Runs a launcher with HOME and XDG_CACHE_HOME inside the scratch folder.
    talvir_test::ProcessOptions options(const std::string& launcher,
                                        const std::vector<std::string>& arguments = {},
                                        const std::string& mode = "exit:0") const;
    talvir_test::ProcessResult run(const std::string& launcher,
                                   const std::vector<std::string>& arguments = {},
                                   const std::string& mode = "exit:0") const;

private:
    talvir_test::ScratchDir scratch_;
    std::string mainRelative_ = "bin/app";
};

// The launcher's own folder in a target directory.
constexpr const char* kStateFolder = ".talvir-state/";

// Every regular file below root as relative path -> content (no symlinks
// followed), leaving out the launcher's own state folder.
std::map<std::string, std::string> filesBelow(const std::string& root);
// Every entry below root, directories included, with its lstat result.
std::map<std::string, struct stat> statsBelow(const std::string& root);

// The "arg <hex>" lines of the child's args mode, decoded.
std::vector<std::string> decodeArguments(const std::string& output);

// Value of NAME in the child's env mode output; "(unset)" when it says so.
std::string childVariable(const std::string& output, const std::string& name);

bool isRoot();

// The name of that folder, as it stands in a directory listing.
constexpr const char* kStateName = ".talvir-state";
// filesBelow without the launcher's state: what the payload put there.
std::map<std::string, std::string> payloadBelow(const std::string& root);
// Relative paths below root whose last component begins with the reserved prefix
// and that are not inside the state folder: temporaries and renamed-aside copies.
std::vector<std::string> reservedNamesBelow(const std::string& root);

// "" when both trees hold the same files with the same contents, else which
// paths are missing, extra or different (contents too large to print).
std::string treeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual);

// The file's content, or "" when it cannot be read.
std::string readIfPresent(const std::string& path);

// Waits up to the given time for path to exist.
bool waitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The unprivileged second user of the safety tests, and a command line run as it.
constexpr unsigned kOtherUser = 65534;
std::vector<std::string> asOtherUser(const std::vector<std::string>& argv);

// A uid that no entry of /etc/passwd names (as root): without HOME it has no
// home at all. The scratch folder is opened to it and the given folders below
// it made its own.
constexpr unsigned kUserWithoutAccount = 4321;
void becomeUserWithoutAccount(LauncherWorld& world, talvir_test::ProcessOptions& options,
                              const std::vector<std::string>& ownFolders);

// A real account of this machine for the tests, made once and kept (as
// root): its own private group, a member of a second group that the other
// user shares, and a home folder of its own that exists. False when it cannot be had.
struct TestAccount {
    uid_t uid;
    gid_t group;
    gid_t sharedGroup;
    std::string home;
};
bool ensureTestAccount(TestAccount* account);

// True when the ELF file names a program interpreter: it is linked
// dynamically (the sanitizer build's launchers).
bool isDynamicallyLinked(const std::string& path);

// "" when text is one failure line, first, then one "Cause: '<folder>/...'
// could not be written in full." line for a file below folder; else what differs.
std::string writeFailureDifference(const std::string& text, const std::string& first, const std::string& folder);

// "Error, refusing target directory '...': another user owns it or can write to it.\n"
// followed by one or more "Cause: ..." lines.
bool isRefusal(const std::string& text);

// Random, incompressible contents below bulk/ in folders d0...d<folders - 1>,
// file i of size + i bytes, so that unpacking takes a while.
std::map<std::string, std::string> bulkyFiles(int count, size_t size, unsigned seed, int folders);

// The child's "tree" listing names every payload file with its size.
void expectCompleteListing(const talvir_test::ProcessResult& result, const std::map<std::string, std::string>& app);

}  // namespace e2e
