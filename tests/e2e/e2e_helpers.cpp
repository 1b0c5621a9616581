// e2e_helpers.cpp - building launchers with talvir-pack and running them in a private cache.
#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace e2e {

// The path is fixed at build time by the E2E_CHILD_EXE macro. stageApplication copies the program
// from there into each staged application.
const char* const kChildProgram = E2E_CHILD_EXE;

// Only home and cache exist after construction. The app folder that appDir() names appears when
// stageApplication writes into it, so stage before calling build.
LauncherWorld::LauncherWorld(const std::string& label) : scratch_(label) {
    scratch_.makeDirectory("home");
    scratch_.makeDirectory("cache");
}

void LauncherWorld::stageApplication(const std::map<std::string, std::string>& files,
                                     const std::string& mainRelative) {
    // Kept because build passes it as --main. The last staging decides which program later
    // launchers start.
    mainRelative_ = mainRelative;
    scratch_.write("app/" + mainRelative, talvir_test::readFile(kChildProgram), 0755);
    for (const auto& [relative, content] : files) scratch_.write("app/" + relative, content);
}

namespace {

// The tests find the tree where this template and product put it
// (targetDir), whatever the producer's defaults.
const char* const kTestTemplate = "{CACHE_DIR}/Holmbrand/QuorvaneVessik/{VERSION}";
const char* const kTestProduct = "Quorvane Vessik";

// Returns the result without judging it, since runBuild has to look at a failed run before
// deciding whether it is a test failure.
talvir_test::ProcessResult runPack(const std::vector<std::string>& arguments) {
    talvir_test::ProcessOptions options;
    options.argv = {TALVIR_PACK_EXE, "build"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    return talvir_test::runProcess(options);
}

// talvir-pack refuses a template that cannot expand, so a launcher that
// carries one (to test how the launcher itself fails) is built with a
// stand-in of the same length and the stand-in's bytes replaced afterwards.
bool buildWithRefusedTemplate(std::vector<std::string> arguments, const std::string& output) {
    auto spec = std::find(arguments.begin(), arguments.end(), "--spec");
    // The value must follow its option and have at least 8 characters: 7 for "{TEMP}/" and one or
    // more for the filler.
    if (spec == arguments.end() || spec + 1 == arguments.end() || spec[1].size() < 8) return false;
    std::string wanted = spec[1];
    // A template of 20 characters gives "{TEMP}/" plus 13 x's, again 20.
    std::string standIn = "{TEMP}/" + std::string(wanted.size() - 7, 'x');
    // Changes this function's own copy of the arguments, so the caller's list still holds the
    // wanted template.
    spec[1] = standIn;
    if (!runPack(arguments).exitedWith(0)) return false;
    std::string image = talvir_test::readFile(output);
    size_t at = image.find(standIn + '\0');
    // Exactly one match is required. With none there is nothing to replace, and with two it would
    // be unclear which one the launcher reads.
    if (at == std::string::npos || image.find(standIn + '\0', at + 1) != std::string::npos) return false;
    // Equal lengths keep the image size and every later offset unchanged, and the NUL after the
    // template stays in place.
    image.replace(at, wanted.size(), wanted);
    talvir_test::writeFile(output, image);
    return chmod(output.c_str(), 0755) == 0;
}

// Returns the output path, or "" after reporting a failure. The output path must be the last
// argument, because it is read back with arguments.back(). For the same reason the defaults are
// inserted at the front, and only when the caller has not given that option.
std::string runBuild(std::vector<std::string> arguments) {
    if (std::find(arguments.begin(), arguments.end(), "--spec") == arguments.end()) {
        arguments.insert(arguments.begin(), {"--spec", kTestTemplate});
    }
    if (std::find(arguments.begin(), arguments.end(), "--product") == arguments.end()) {
        arguments.insert(arguments.begin(), {"--product", kTestProduct});
    }
    talvir_test::ProcessResult result = runPack(arguments);
    // Only an error that starts with this text leads to the second way of building. Any other
    // failure, or a failed second attempt, is reported below with the result of the first run.
    if (!result.exitedWith(0) && result.standardError.find("talvir-pack: error: template '") == 0 &&
        buildWithRefusedTemplate(arguments, arguments.back())) {
        return arguments.back();
    }
    // ADD_FAILURE does not end the test, so the caller goes on with "" as the launcher path.
    if (!result.exitedWith(0)) {
        ADD_FAILURE() << "talvir-pack build failed: " << result.describe();
        return "";
    }
    return arguments.empty() ? "" : arguments.back();
}

}  // namespace

std::string LauncherWorld::build(const std::string& name, const std::vector<std::string>& options) {
    std::string output = scratch_.file(name);
    std::vector<std::string> arguments = {"--input", appDir(), "--main", mainRelative_};
    // The caller's options go before --output, which keeps the output path last as runBuild needs
    // it.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--output");
    arguments.push_back(output);
    return runBuild(arguments).empty() ? "" : output;
}

std::string LauncherWorld::buildAround(const std::string& name, const std::string& block,
                                       const std::vector<std::string>& options) {
    // A launcher named "x" gets its block in "x.qev" beside it, so blocks of differently named
    // launchers do not overwrite each other.
    std::string blockPath = scratch_.file(name + ".qev");
    talvir_test::writeFile(blockPath, block);
    std::string output = scratch_.file(name);
    std::vector<std::string> arguments = {"--attached-data", blockPath, "--no-check"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--output");
    arguments.push_back(output);
    return runBuild(arguments).empty() ? "" : output;
}

// Separate from run so that a test can alter the options before starting the process, as
// becomeUserWithoutAccount does.
talvir_test::ProcessOptions LauncherWorld::options(const std::string& launcher,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& mode) const {
    talvir_test::ProcessOptions options;
    options.argv = {launcher};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.setEnvironment = {{"HOME", scratch_.file("home")},
                              {"XDG_CACHE_HOME", cacheDir()},
                              {"E2E_MODE", mode}};
    options.timeout = std::chrono::seconds(60);
    return options;
}

talvir_test::ProcessResult LauncherWorld::run(const std::string& launcher,
                                              const std::vector<std::string>& arguments,
                                              const std::string& mode) const {
    return talvir_test::runProcess(options(launcher, arguments, mode));
}

namespace {

// Calls visit for each entry before descending into it, with paths relative to root and no leading
// slash. A folder that cannot be opened counts as empty, so a root that does not exist yields no
// entries rather than an error.
template <typename Visit>
void walk(const std::string& root, const std::string& relative, Visit visit) {
    DIR* directory = opendir((root + "/" + relative).c_str());
    if (directory == nullptr) return;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        // lstat describes a symlink itself, so a link to a folder is visited but not entered, and
        // link cycles cannot trap the walk. An entry that vanishes after readdir is skipped.
        if (lstat((root + "/" + path).c_str(), &status) != 0) continue;
        visit(path, status);
        if (S_ISDIR(status.st_mode)) walk(root, path, visit);
    }
    closedir(directory);
}

}  // namespace

std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    walk(root, "", [&](const std::string& path, const struct stat& status) {
        // rfind with position 0 is a prefix test. The slash at the end of kStateFolder keeps a
        // sibling such as ".talvir-state2/x" in the result, and a folder of that name deeper down
        // is kept too.
        if (S_ISREG(status.st_mode) && path.rfind(kStateFolder, 0) != 0) {
            files[path] = talvir_test::readFile(root + "/" + path);
        }
    });
    return files;
}

std::map<std::string, struct stat> statsBelow(const std::string& root) {
    std::map<std::string, struct stat> stats;
    walk(root, "", [&](const std::string& path, const struct stat& status) { stats[path] = status; });
    return stats;
}

std::vector<std::string> decodeArguments(const std::string& output) {
    std::vector<std::string> arguments;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("arg ", 0) != 0) continue;
        std::string decoded;
        // Reads two hex digits at a time after "arg ": "arg 6869" gives 0x68 and 0x69, "hi". A
        // bare "arg " yields an empty argument, which still counts as one.
        for (size_t i = 4; i + 1 < line.size(); i += 2) {
            decoded.push_back((char)std::stoi(line.substr(i, 2), nullptr, 16));
        }
        arguments.push_back(decoded);
    }
    return arguments;
}

std::string childVariable(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == name + " unset") return "(unset)";
        // The "=" belongs to the prefix so that a longer variable name does not match. A variable
        // set to nothing returns "", while "(missing)" means the output has no line for it.
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "(missing)";
}

bool isRoot() { return geteuid() == 0; }

namespace {

// The equality test covers the folder's own entry, which statsBelow lists along with what lies
// below it.
bool insideState(const std::string& path) {
    std::string state = kStateName;
    return path == state || path.rfind(state + "/", 0) == 0;
}

}  // namespace

std::map<std::string, std::string> payloadBelow(const std::string& root) {
    std::map<std::string, std::string> files = filesBelow(root);
    // filesBelow has already dropped everything under the state folder, so this removes only a
    // regular file that bears the folder's exact name. erase returns the next iterator, which is
    // why the loop header does not advance.
    for (auto it = files.begin(); it != files.end();) it = insideState(it->first) ? files.erase(it) : std::next(it);
    return files;
}

std::vector<std::string> reservedNamesBelow(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& [path, status] : statsBelow(root)) {
        if (insideState(path)) continue;
        size_t slash = path.rfind('/');
        // Only the last component is tested: "bin/.talvir-x" is found, but "y" inside a folder
        // ".talvir-x" is not, though that folder itself is.
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (last.rfind(".talvir-", 0) == 0) found.push_back(path);
    }
    return found;
}

// Both maps are sorted, so the same difference always gives the same message.
std::string treeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
    std::string difference;
    for (const auto& [path, content] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            difference += "missing " + path + "; ";
        } else if (found->second != content) {
            difference += "differs " + path + " (" + std::to_string(found->second.size()) + " bytes, expected " +
                          std::to_string(content.size()) + "); ";
        }
    }
    for (const auto& [path, content] : actual) {
        if (!expected.count(path)) difference += "extra " + path + "; ";
    }
    return difference;
}

// An empty file and an unreadable one look the same to the caller.
std::string readIfPresent(const std::string& path) {
    try {
        return talvir_test::readFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The path is tested before the deadline, so even a limit of zero checks once. Existence is
    // all this waits for; the writer may not have finished the content.
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
    return true;
}

std::vector<std::string> asOtherUser(const std::vector<std::string>& argv) {
    std::string id = std::to_string(kOtherUser);
    // setpriv switches user and group, drops the supplementary groups and then runs argv.
    // Switching to another user this way needs root.
    std::vector<std::string> command = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

void becomeUserWithoutAccount(LauncherWorld& world, talvir_test::ProcessOptions& options,
                              const std::vector<std::string>& ownFolders) {
    // ASSERT_ macros only return from this function, so a caller that must not go on has to check
    // for a fatal failure itself.
    ASSERT_EQ(getpwuid(kUserWithoutAccount), nullptr) << "uid " << kUserWithoutAccount << " has an account here";
    ASSERT_EQ(chmod(world.scratch().path().c_str(), 0755), 0);
    for (const std::string& folder : ownFolders) {
        // The result is ignored because the folder may already exist, as home and cache do. If it
        // could not be made, the chown below fails and reports it.
        mkdir(folder.c_str(), 0700);
        ASSERT_EQ(chown(folder.c_str(), kUserWithoutAccount, kUserWithoutAccount), 0) << folder;
    }
    std::string id = std::to_string(kUserWithoutAccount);
    // Goes in front of the existing command, so options must already hold the launcher. The
    // environment, HOME included, is left as it is.
    options.argv.insert(options.argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
}

bool isDynamicallyLinked(const std::string& path) {
    std::string elf = talvir_test::readFile(path);
    // Little-endian read: the bytes 38 00 give 0x0038, or 56. at() throws when the file is too
    // short for the offset.
    auto read = [&](size_t offset, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | (uint8_t)elf.at(offset + i);
        return value;
    };
    // Offset, entry size and entry count of the program header table, at their places in a 64-bit
    // ELF header.
    uint64_t table = read(0x20, 8), size = read(0x36, 2), count = read(0x38, 2);
    for (uint64_t i = 0; i < count; ++i) {
        if (read(table + i * size, 4) == 3) return true;  // PT_INTERP
    }
    return false;
}

std::string writeFailureDifference(const std::string& text, const std::string& first, const std::string& folder) {
    const std::string head = first + "Cause: '" + folder + "/";
    const std::string tail = "' could not be written in full.\n";
    // The length test comes first because it keeps the subtraction below from wrapping. It also
    // demands at least one character of file name between head and tail. Two newlines in all means
    // that first must bring its own newline and that no further line may follow.
    bool fits = text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
                std::count(text.begin(), text.end(), '\n') == 2;
    return fits ? "" : "expected \"" + head + "...'" + tail + "\", got \"" + text + "\"";
}

bool ensureTestAccount(TestAccount* account) {
    const char* const name = "talvir-walk-victim";
    const char* const shared = "talvir-walk-share";
    const std::string home = "/var/tmp/talvir-walk-victim";
    auto run = [](const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; };
    // The second lookup accepts a group that another process created between the first lookup and
    // groupadd. The account below is handled the same way.
    if (getgrnam(shared) == nullptr && !run(std::string("groupadd ") + shared) && getgrnam(shared) == nullptr) {
        return false;
    }
    if (getpwnam(name) == nullptr &&
        !run("useradd -M -U -d " + home + " -s /usr/sbin/nologin -G " + shared + " " + name) &&
        getpwnam(name) == nullptr) {
        return false;
    }
    // The other user in the same group, so that the group is one others share.
    if (!run(std::string("gpasswd -a nobody ") + shared)) return false;
    struct passwd* user = getpwnam(name);
    struct group* group = getgrnam(shared);
    if (user == nullptr || group == nullptr) return false;
    // Covers an account that already existed with a different home.
    if (home != user->pw_dir && !run("usermod -d " + home + " " + name)) return false;
    // May fail because the folder is there from an earlier run, so owner and mode are set
    // separately. The account is filled in only after that, and stays untouched when the result is
    // false.
    mkdir(home.c_str(), 0700);
    if (chown(home.c_str(), user->pw_uid, user->pw_gid) != 0 || chmod(home.c_str(), 0700) != 0) return false;
    *account = {user->pw_uid, user->pw_gid, group->gr_gid, home};
    return true;
}

bool isRefusal(const std::string& text) {
    const std::string head = "Error, refusing target directory '";
    const std::string tail = "': another user owns it or can write to it.\n";
    size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos) return false;
    std::string first = text.substr(0, firstEnd + 1);
    // The strict length test requires a non-empty directory name and keeps the subtraction in the
    // next line from wrapping.
    if (first.size() <= head.size() + tail.size() || first.rfind(head, 0) != 0 ||
        first.compare(first.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // Then at least one line that names the cause, and nothing else.
    std::string rest = text.substr(firstEnd + 1);
    // The loop relies on this final newline: without it, find could return npos, and npos + 1 is
    // 0, which would start over endlessly.
    if (rest.empty() || rest.back() != '\n') return false;
    for (size_t start = 0; start < rest.size();) {
        if (rest.compare(start, 7, "Cause: ") != 0) return false;
        // Moves to the start of the next line. For "Cause: a\nCause: b\n" start goes 0, 9, 18, and
        // 18 is the end.
        start = rest.find('\n', start) + 1;
    }
    return true;
}

// The same seed gives the same bytes, so a tree can be made again for comparison. folders must be
// above zero when count is.
std::map<std::string, std::string> bulkyFiles(int count, size_t size, unsigned seed, int folders) {
    std::mt19937 random(seed);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string content(size + (size_t)i, '\0');
        for (char& c : content) c = (char)random();
        // With size 100 and 2 folders, file 3 becomes "bulk/d1/f3" with 103 bytes.
        files["bulk/d" + std::to_string(i % folders) + "/f" + std::to_string(i)] = content;
    }
    return files;
}

void expectCompleteListing(const talvir_test::ProcessResult& result, const std::map<std::string, std::string>& app) {
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    for (const auto& [path, content] : app) {
        // The newline ends the size, so an expected 10 does not match a listed 100. Listed files
        // that app lacks are not reported.
        std::string line = "file " + path + " " + std::to_string(content.size()) + "\n";
        EXPECT_NE(result.standardOutput.find(line), std::string::npos) << "missing or partial: " << path;
    }
}

}  // namespace e2e
