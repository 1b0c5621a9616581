// tree.cpp - walks the input directory and checks every name before anything is written.
#include "pack/tree.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "pack/errors.h"
#include "pack/text.h"

namespace pack {

namespace {

// Turns a directory tree into the ordered list of files to pack, refusing whatever cannot be
// carried. collectTree first normalizes the main program's path, then has a Walker descend depth
// first, and finally sorts the result and moves the main program to the front. While descending,
// the Walker keeps the device and inode of each directory it is inside, which is how it notices a
// link leading back up. Failures are thrown, so a list that is returned has passed every name
// check.
struct DirectoryId {
    dev_t device;
    ino_t inode;
};

class Walker {
public:
    Walker(const std::string& root, const TreeOptions& options) : root_(root), options_(options) {}

    std::vector<SourceFile> walk() {
        struct stat info;
        if (stat(root_.c_str(), &info) != 0) throwSystemError("cannot read input directory " + printable(root_));
        if (!S_ISDIR(info.st_mode)) throw Error("input " + printable(root_) + " is not a directory");
        walkDirectory(root_, "", u"", info);
        // A member is not moved implicitly on return, hence the std::move. It empties the Walker's
        // list, so a Walker serves one walk.
        return std::move(files_);
    }

private:
    void walkDirectory(const std::string& path, const std::string& relative, const std::u16string& name,
                       const struct stat& info) {
        // Only the directories on the current path are compared. A link to an ancestor is a cycle,
        // but a directory reached through two separate links is walked twice, and its files are
        // listed under both names.
        for (const DirectoryId& open : openDirectories_) {
            if (open.device == info.st_dev && open.inode == info.st_ino) {
                throw Error("directory cycle: " + printable(relative) +
                            " leads back to a directory that contains it");
            }
        }
        openDirectories_.push_back({info.st_dev, info.st_ino});

        std::vector<std::string> children;
        {
            // The handle is closed at the end of this block, before any recursion, so a deep tree
            // does not hold one open descriptor per level.
            std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), closedir);
            if (!directory) throwSystemError("cannot read directory " + shown(relative));
            errno = 0;
            while (struct dirent* entry = readdir(directory.get())) {
                std::string child = entry->d_name;
                if (child != "." && child != "..") children.push_back(child);
                // readdir returns null both at the end and on an error, and only errno tells them
                // apart. It is cleared again because the work on this entry may have set it.
                errno = 0;
            }
            if (errno != 0) throwSystemError("cannot read directory " + shown(relative));
        }
        // readdir gives no particular order; sorting makes the walk, and so which problem is
        // reported first, repeatable.
        std::sort(children.begin(), children.end());

        for (const std::string& child : children) {
            std::string childPath = path + "/" + child;
            std::string childRelative = relative.empty() ? child : relative + "/" + child;
            std::u16string childName = name;
            if (!childName.empty()) childName += static_cast<char16_t>(kNameSeparator);
            // Directory names are checked here as well, so a bad one fails even if no file lies
            // below it. checkName runs for files only, on the full joined name.
            childName += componentName(child, childRelative);

            struct stat childInfo;
            if (stat(childPath.c_str(), &childInfo) != 0) {
                struct stat linkInfo;
                // stat follows links, so ENOENT for a name that lstat still finds as a link means
                // that its target is gone.
                if (errno == ENOENT && lstat(childPath.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
                    throw Error("broken symbolic link: " + printable(childRelative));
                }
                throwSystemError("cannot read " + printable(childRelative));
            }
            if (S_ISDIR(childInfo.st_mode)) {
                walkDirectory(childPath, childRelative, childName, childInfo);
            } else if (S_ISREG(childInfo.st_mode)) {
                // This comes before checkName, so the output file may have a name that could not
                // be packed.
                if (isExcluded(childInfo)) {
                    warn("leaving out " + printable(childRelative) + ": it is the output file");
                    continue;
                }
                checkName(childName, childRelative);
                files_.push_back({childPath, printable(childRelative), childName,
                                  static_cast<uint64_t>(childInfo.st_size)});
            } else {
                throw Error(printable(childRelative) + " is a " + kindOf(childInfo.st_mode) +
                            ", not a regular file or directory");
            }
        }
        openDirectories_.pop_back();
    }

    std::u16string componentName(const std::string& component, const std::string& relative) {
        std::optional<std::u16string> units = utf8ToUtf16(component);
        if (!units) throw Error("file name is not valid UTF-8: " + printable(relative));
        // This has to be tested per component: once joined, a file called "a\b" would look the
        // same as a file "b" in a directory "a".
        if (units->find(static_cast<char16_t>(kNameSeparator)) != std::u16string::npos) {
            throw Error("file name contains a backslash, which separates directories in the block: " +
                        printable(relative));
        }
        return *units;
    }

    void checkName(const std::u16string& name, const std::string& relative) {
        // The limit is on the whole joined name, separators included, and a character outside the
        // BMP counts as two units. A name of exactly the limit passes.
        if (name.size() > kMaxEntryNameUnits) {
            throw Error("file name is longer than " + std::to_string(kMaxEntryNameUnits) +
                        " UTF-16 units: " + printable(relative));
        }
        if (!isAcceptableEntryName(reinterpret_cast<const uint16_t*>(name.data()), name.size(),
                                   kPosixNameRules)) {
            // The name is already refused at this point; the drive test only makes the message
            // more precise.
            bool drive = name.size() >= 2 && name[1] == u':' &&
                         ((name[0] >= u'a' && name[0] <= u'z') || (name[0] >= u'A' && name[0] <= u'Z'));
            throw Error(std::string("file name cannot be carried") +
                        (drive ? ", it starts with a drive (\"X:\")" : "") + ": " + printable(relative));
        }
        if (options_.windowsNames &&
            !isAcceptableEntryName(reinterpret_cast<const uint16_t*>(name.data()), name.size(),
                                   kWindowsNameRules)) {
            throw Error("file name is not usable on Windows (a ':', a reserved device name such as CON "
                        "or NUL, or a component ending in a dot or space): " +
                        printable(relative));
        }
    }

    bool isExcluded(const struct stat& info) const {
        for (const auto& id : options_.exclude) {
            // Comparing identity instead of path also catches the file when it is reached through
            // a hard or symbolic link.
            if (id.first == info.st_dev && id.second == info.st_ino) return true;
        }
        return false;
    }

    std::string shown(const std::string& relative) const {
        // The root's own relative path is empty and would leave a blank in the message, so the
        // root path is shown instead.
        return relative.empty() ? printable(root_) : printable(relative);
    }

    static const char* kindOf(mode_t mode) {
        if (S_ISFIFO(mode)) return "fifo";
        if (S_ISSOCK(mode)) return "socket";
        if (S_ISCHR(mode)) return "character device";
        if (S_ISBLK(mode)) return "block device";
        return "special file";
    }

    // Both are references, so the Walker must not outlive the arguments it was made from.
    const std::string& root_;
    const TreeOptions& options_;
    std::vector<DirectoryId> openDirectories_;
    std::vector<SourceFile> files_;
};

// The main program's relative path as components: "." and empty components
// drop out, ".." and absolute paths are refused.
std::u16string mainEntryName(const std::string& mainRelative) {
    if (mainRelative.empty()) throw UsageError("--main needs a path relative to the input directory");
    if (mainRelative[0] == '/') {
        throw Error("main program " + printable(mainRelative) + " must be relative to the input directory");
    }
    std::string normalized;
    size_t start = 0;
    while (start <= mainRelative.size()) {
        size_t end = mainRelative.find('/', start);
        if (end == std::string::npos) end = mainRelative.size();
        std::string component = mainRelative.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside the directory.
        if (component == "..") {
            throw Error("main program " + printable(mainRelative) + " is not inside the input directory");
        }
        // "./bin//tool" becomes "bin/tool", the form in which the walk builds its relative paths.
        if (!component.empty() && component != ".") {
            if (!normalized.empty()) normalized += '/';
            normalized += component;
        }
        start = end + 1;
    }
    std::optional<std::u16string> units = utf8ToUtf16(normalized);
    // "." and "./" normalize to nothing, which converts without error, so emptiness needs its own
    // test.
    if (!units || normalized.empty()) {
        throw Error("main program " + printable(mainRelative) + " does not name a file");
    }
    return entryNameFromRelativePath(*units);
}

}  // namespace

std::vector<SourceFile> collectTree(const std::string& root, const std::string& mainRelative,
                                    const TreeOptions& options) {
    std::u16string mainName = mainEntryName(mainRelative);
    std::vector<SourceFile> files = Walker(root, options).walk();
    // The walk went by UTF-8 bytes, and the order by UTF-16 units can differ: U+1F600 starts with
    // the unit D83D and so sorts before U+FF5E, though its UTF-8 bytes sort after.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

    auto main = std::find_if(files.begin(), files.end(),
                             [&](const SourceFile& file) { return file.name == mainName; });
    if (main == files.end()) {
        struct stat info;
        std::string path = root + "/" + mainRelative;
        // This lookup only chooses the message. A main program that was left out as the output
        // file is a regular file, so it gets the second one.
        if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            throw Error("main program " + printable(mainRelative) + " is not a regular file");
        }
        throw Error("main program " + printable(mainRelative) + " is not a file inside " + printable(root));
    }
    // Rotating instead of swapping keeps the others sorted: a, b, main, d becomes main, a, b, d.
    std::rotate(files.begin(), main, main + 1);
    return files;
}

uint64_t entryStreamSize(const std::vector<SourceFile>& files) {
    uint64_t total = 2;  // end marker
    for (const SourceFile& file : files) {
        // Each name takes two bytes per unit plus one extra unit: "bin\tool" has 8 units and takes
        // 18 bytes, before the fixed fields and the content.
        total += 2 * (file.name.size() + 1) + kEntrySizeFieldBytes + kEntryChecksumFieldBytes + file.size;
    }
    return total;
}

}  // namespace pack
