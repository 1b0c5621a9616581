// tree.cpp - walks the input directory and checks every name before anything is written.
#include "pack/input/tree.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "pack/support/errors.h"
#include "pack/input/excludes.h"
#include "pack/support/files.h"
#include "pack/image/kind.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// Turns an input directory into the ordered list of files to pack, with the main program first.
// collectTree settles the main program's path before anything is walked, then runs a Walker, sorts
// its files and checks the main program's format. The Walker recurses from walkDirectory through
// walkChild to walkTarget, by way of walkLink for symbolic links, and back to walkDirectory for
// folders. Along the way it shares the exclude rules, the stack of open directories and the
// growing file list. Faults are thrown as errors, while things left out or copied through links
// mostly get a warning.
constexpr const char* kPycacheFolder = "__pycache__";

// format/names.cpp refuses these names; this only finds the words for the message.
bool usesReservedPrefix(const std::string& relative) {
    for (std::string component : splitComponents(relative)) {
        // Lower-cased, so that the prefix is found in any mix of cases; this needs
        // kReservedNamePrefix itself to be in lower case.
        for (char& c : component) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (component.compare(0, strlen(kReservedNamePrefix), kReservedNamePrefix) == 0) return true;
    }
    return false;
}

// Good for one walk: walk() moves the file list out, and the marks of used patterns stay set. It
// holds references to the root and the options, so both must outlive it.
class Walker {
public:
    Walker(const std::string& root, const TreeOptions& options)
        : root_(root), options_(options), excludes_(options.excludePatterns) {}

    std::vector<SourceFile> walk() {
        os::FileInfo info;
        if (!os::fileInfo(root_, true, info)) throwSystemError("cannot read input directory " + printable(root_));
        if (info.kind != os::FileKind::Directory) throw Error("input " + printable(root_) + " is not a directory");
        std::optional<std::string> resolved = os::resolvedPath(root_);
        if (!resolved) throwSystemError("cannot resolve input directory " + printable(root_));
        // Must be set before the walk starts, because relativeToRoot measures the target of each
        // link against it.
        resolvedRoot_ = *resolved;
        walkDirectory(root_, "", u"", info);
        // Known only after the whole tree has been seen, since any path may be the one that uses a
        // pattern.
        for (const std::string& pattern : excludes_.unused()) {
            warn("--exclude '" + printable(pattern) + "' matches nothing in the input");
        }
        return std::move(files_);
    }

private:
    void walkDirectory(const std::string& path, const std::string& relative, const std::u16string& name,
                       const os::FileInfo& info) {
        // By identity, not by name: a link (on Windows a junction) can lead back from anywhere.
        for (const os::FileId& open : openDirectories_) {
            if (open == info.id) {
                throw Error("directory cycle: " + printable(relative) +
                            " leads back to a directory that contains it");
            }
        }
        // A stack of the directories from the root down to this one, popped when its children are
        // done. Only these are compared, so a folder reached twice by separate links is packed
        // twice and not taken for a cycle.
        openDirectories_.push_back(info.id);
        if (options_.onInput) options_.onInput(path);
        for (const std::string& child : childrenOf(path, relative)) {
            // Two forms of the path grow side by side: childRelative with '/' for patterns and
            // messages, childName in UTF-16 with kNameSeparator for the block.
            std::string childRelative = relative.empty() ? child : relative + "/" + child;
            std::u16string childName = name;
            if (!childName.empty()) childName += static_cast<char16_t>(kNameSeparator);
            childName += componentName(child, childRelative);
            walkChild(path + "/" + child, child, childRelative, childName);
        }
        openDirectories_.pop_back();
    }

    void walkChild(const std::string& childPath, const std::string& child, const std::string& childRelative,
                   const std::u16string& childName) {
        // Describes what the child leads to, links followed. The calls that pass false look at the
        // link itself.
        os::FileInfo childInfo;
        if (!os::fileInfo(childPath, true, childInfo)) {
            os::FileInfo linkInfo;
            // The order of the tests matters: the last error must be read before the second
            // fileInfo call can replace it. Failures other than a dangling link are thrown below.
            if (os::lastErrorWasMissing() && os::fileInfo(childPath, false, linkInfo) &&
                linkInfo.kind == os::FileKind::SymbolicLink) {
                if (isExcludedByPattern(childRelative, false)) return;  // left out on purpose: no word
                warn("skipping the dangling symbolic link " + printable(childRelative) + " (it points to " +
                     printable(os::linkTarget(childPath)) + ")");
                return;
            }
            throwSystemError("cannot read " + printable(childRelative));
        }
        bool folder = childInfo.kind == os::FileKind::Directory;
        // Comes before the patterns, so "!__pycache__" does not bring such a folder back; only
        // keepPycache does. A link of this name that leads to a folder is left out too.
        if (folder && child == kPycacheFolder && !options_.keepPycache) return;
        // Comes before the link handling, so an excluded link is neither followed nor warned
        // about, nor refused for leading outside.
        if (isExcludedByPattern(childRelative, folder)) return;
        os::FileInfo linkInfo;
        // Only links to folders and regular files go to walkLink. A link to a socket or device
        // goes on to walkTarget, which refuses it by its kind.
        if (os::fileInfo(childPath, false, linkInfo) && linkInfo.kind == os::FileKind::SymbolicLink &&
            (folder || childInfo.kind == os::FileKind::Regular)) {
            walkLink(childPath, childRelative, childName, childInfo);
            return;
        }
        walkTarget(childPath, childRelative, childName, childInfo);
    }

    // A link is packed as a copy of what it leads to; where that is inside
    // the input the copy is the only way the block can carry it, where it is
    // outside the input the user may not have meant to pack it.
    void walkLink(const std::string& childPath, const std::string& childRelative, const std::u16string& childName,
                  const os::FileInfo& childInfo) {
        bool folder = childInfo.kind == os::FileKind::Directory;
        std::optional<std::string> target = os::resolvedPath(childPath);
        if (!target) throwSystemError("cannot resolve the symbolic link " + printable(childRelative));
        std::optional<std::string> inside = relativeToRoot(*target);
        if (!inside) {
            // Only the step out of the input is refused or warned about. Further links to the
            // outside, met below such a link, are followed without a word.
            if (!insideExternal_ && options_.externalLinks == ExternalLinks::Refuse) {
                throw Error("the symbolic link " + printable(childRelative) + " leads out of the input to " +
                            printable(*target) + " (--no-external-links)");
            }
            if (!insideExternal_ && options_.externalLinks == ExternalLinks::Warn) {
                warn("following the symbolic link " + printable(childRelative) + " out of the input to " +
                     printable(*target) + ": packing a copy of it (--follow-external-links: without this "
                     "warning; --no-external-links: refused)");
            }
            // The old value is restored, not simply cleared, because this link may itself lie
            // below another one that leads outside.
            bool outer = insideExternal_;
            insideExternal_ = true;
            walkTarget(childPath, childRelative, childName, childInfo);
            insideExternal_ = outer;
            return;
        }
        if (!folder) {
            walkTarget(childPath, childRelative, childName, childInfo);
            warn("packing the symbolic link " + printable(childRelative) + " as a copy of " + printable(*inside) +
                 ": the block carries files only (a program that finds its files from its own path may not "
                 "find them from the copy; see \"Links\" in the README)");
            return;
        }
        // The files added by the walk are those from this index on. If the list grows from 10 to
        // 14, the warning reports 4 files and the summed sizes of entries 10 to 13.
        size_t filesBefore = files_.size();
        walkTarget(childPath, childRelative, childName, childInfo);
        uint64_t bytes = 0;
        for (size_t i = filesBefore; i < files_.size(); ++i) bytes += files_[i].size;
        warn("packing the symbolic link " + printable(childRelative) + " as a copy of the folder " +
             printable(inside->empty() ? "." : *inside) + ": " + std::to_string(files_.size() - filesBefore) +
             " files, " + std::to_string(bytes) + " bytes more (the block carries files only)");
    }

    // The input-relative form of a resolved path, or nullopt outside the input.
    std::optional<std::string> relativeToRoot(const std::string& resolved) const {
        if (resolved == resolvedRoot_) return std::string();
        std::string prefix = resolvedRoot_;
        char separator = os::kPathSeparators[strlen(os::kPathSeparators) - 1];  // the host's own
        // With the separator at its end, the prefix "/in/" does not match "/input/x". A root such
        // as "/" already ends in one and must not get a second.
        if (prefix.find_last_of(os::kPathSeparators) != prefix.size() - 1) prefix += separator;
        if (resolved.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
        std::string relative = resolved.substr(prefix.size());
        for (char& c : relative) {
            if (c == '\\') c = '/';
        }
        return relative;
    }

    void walkTarget(const std::string& childPath, const std::string& childRelative, const std::u16string& childName,
                    const os::FileInfo& childInfo) {
        bool folder = childInfo.kind == os::FileKind::Directory;
        if (folder) {
            walkDirectory(childPath, childRelative, childName, childInfo);
        } else if (childInfo.kind == os::FileKind::Regular) {
            // Compared by file identity, so the output is recognized under another name or through
            // a link as well.
            if (isOutput(childInfo)) {
                warn("leaving out " + printable(childRelative) + ": it is the output file");
                return;
            }
            checkName(childName, childRelative);
            if (options_.onInput) options_.onInput(childPath);
            // The display name is stored already passed through printable, so messages use it as
            // it is. The size is the one seen now, and entryStreamSize counts on it.
            files_.push_back({childPath, printable(childRelative), childName,
                              childInfo.size});
        } else {
            throw Error(printable(childRelative) + " is a " + kindOf(childInfo.kind) +
                        ", not a regular file or directory");
        }
    }

    std::vector<std::string> childrenOf(const std::string& path, const std::string& relative) {
        std::vector<std::string> children;
        if (!os::listDirectory(path, children)) throwSystemError("cannot read directory " + shown(relative));
        // A directory may be listed in any order; sorting makes warnings and the first error come
        // out the same on each run.
        std::sort(children.begin(), children.end());
        return children;
    }

    std::u16string componentName(const std::string& component, const std::string& relative) {
        std::optional<std::u16string> units = utf8ToUtf16(component);
        if (!units) throw Error("file name is not valid UTF-8: " + printable(relative));
        // A backslash is an ordinary character in a POSIX file name. Let through, one file called
        // "a\b" would look in the block like a file b in a folder a.
        if (units->find(static_cast<char16_t>(kNameSeparator)) != std::u16string::npos) {
            throw Error("file name contains a backslash, which separates directories in the block: " +
                        printable(relative));
        }
        return *units;
    }

    // The more specific checks come first, so that a name breaking several rules gets the clearest
    // message. The limit here counts UTF-16 units of the whole name, while the one per component
    // below counts bytes of UTF-8.
    void checkName(const std::u16string& name, const std::string& relative) {
        if (name.size() > kMaxEntryNameUnits) {
            throw Error("file name is longer than " + std::to_string(kMaxEntryNameUnits) +
                        " UTF-16 units: " + printable(relative));
        }
        const uint16_t* units = reinterpret_cast<const uint16_t*>(name.data());
        if (usesReservedPrefix(relative)) {
            throw Error(std::string("file name uses the prefix ") + kReservedNamePrefix +
                        ", which the launcher keeps for its own files: " + printable(relative));
        }
        for (const std::string& component : splitComponents(relative)) {
            if (component.size() > kMaxComponentLength) {
                throw Error("a name on the way is " + std::to_string(component.size()) + " bytes long, more than " +
                            "the " + std::to_string(kMaxComponentLength) + " a folder or file name may hold: " +
                            printable(relative));
            }
        }
        if (!isAcceptableEntryName(units, name.size(), kPosixNameRules)) {
            // Only chooses the wording: the name is already refused, and a start such as "C:" gets
            // a hint.
            bool drive = name.size() >= 2 && name[1] == u':' &&
                         ((name[0] >= u'a' && name[0] <= u'z') || (name[0] >= u'A' && name[0] <= u'Z'));
            throw Error(std::string("file name cannot be carried") +
                        (drive ? ", it starts with a drive (\"X:\")" : "") + ": " + printable(relative));
        }
        // The Windows rules come on top of the POSIX ones, which hold for each target.
        if (options_.target == Target::Windows && !isAcceptableEntryName(units, name.size(), kWindowsNameRules)) {
            throw Error("file name is not usable on Windows (one of : < > \" | ? * or a control character, a "
                        "device name such as CON or NUL, or a component ending in a dot or space): " +
                        printable(relative));
        }
    }

    bool isExcludedByPattern(const std::string& relative, bool folder) { return excludes_.excludes(relative, folder); }

    bool isOutput(const os::FileInfo& info) const {
        // options_.exclude holds file identities; the patterns given by the user are in excludes_.
        for (const os::FileId& id : options_.exclude) {
            if (id == info.id) return true;
        }
        return false;
    }

    std::string shown(const std::string& relative) const {
        // The root has an empty relative path, so its own path is shown instead of nothing.
        return relative.empty() ? printable(root_) : printable(relative);
    }

    static const char* kindOf(os::FileKind kind) {
        switch (kind) {
            case os::FileKind::Fifo: return "fifo";
            case os::FileKind::Socket: return "socket";
            case os::FileKind::CharacterDevice: return "character device";
            case os::FileKind::BlockDevice: return "block device";
            default: return "special file";
        }
    }

    const std::string& root_;
    const TreeOptions& options_;
    Excludes excludes_;
    std::vector<os::FileId> openDirectories_;
    std::string resolvedRoot_;
    bool insideExternal_ = false;  // below a link that leads out of the input
    std::vector<SourceFile> files_;
};

// The main program's relative path as components: "." and empty components
// drop out, ".." and absolute paths are refused.
std::string normalizedMain(const std::string& mainRelative) {
    if (mainRelative.empty()) throw UsageError("--main needs a path relative to the input directory");
    if (mainRelative[0] == '/') {
        throw Error("main program " + printable(mainRelative) + " must be relative to the input directory");
    }
    std::string normalized;
    // "./bin//app" becomes "bin/app". ".." is refused even where it would lead back inside, as in
    // "a/../b".
    for (const std::string& component : splitComponents(mainRelative)) {
        if (component == "..") {
            throw Error("main program " + printable(mainRelative) + " is not inside the input directory");
        }
        if (component == ".") continue;
        if (!normalized.empty()) normalized += '/';
        normalized += component;
    }
    // A path such as "." leaves nothing. Testing for valid UTF-8 here is what lets collectTree use
    // the converted name without a check.
    if (normalized.empty() || !utf8ToUtf16(normalized)) {
        throw Error("main program " + printable(mainRelative) + " does not name a file");
    }
    return normalized;
}

void refuseLeftOutMain(const std::string& main, const TreeOptions& options) {
    std::vector<std::string> components = splitComponents(main);
    // A separate set of rules, so that matches found here do not count as used in the Walker,
    // which would hide its warning about unused patterns.
    Excludes excludes(options.excludePatterns);
    std::string prefix;
    for (size_t i = 0; i < components.size(); ++i) {
        // Asks for "bin" as a folder and then for "bin/app" as a file, in the same order as the
        // walk. The user thus hears which rule is to blame, and not just that the file is missing.
        prefix += (i == 0 ? "" : "/") + components[i];
        bool folder = i + 1 < components.size();
        if (folder && components[i] == kPycacheFolder && !options.keepPycache) {
            throw Error("main program " + printable(main) + " lies in a __pycache__ folder, which is left out "
                        "(--keep-pycache packs them)");
        }
        const ExcludeRule* rule = excludes.decide(prefix, folder);
        if (rule != nullptr && !rule->negated) {
            throw Error("main program " + printable(main) + " is left out by --exclude " + printable(rule->text));
        }
    }
}

// The launcher starts the main program: one it cannot start would fail at
// every start (a .bat or .cmd on Windows would even make cmd start the
// launcher again).
void checkMainFormat(const SourceFile& main, Target target) {
    FileDescriptor fd(os::openForReading(main.path));
    if (!fd.valid()) throwSystemError("cannot open " + main.display);
    std::vector<uint8_t> head(kImageHeadBytes);
    // A file shorter than kImageHeadBytes leaves a shorter head, so mainProgramFault sees only
    // bytes that were really read.
    head.resize(readFull(fd.get(), head.data(), head.size(), main.display));
    std::string fault = mainProgramFault(head.data(), head.size(), target);
    if (!fault.empty()) throw Error("main program " + main.display + " " + fault);
}

}  // namespace

// Parses only for the error: a bad pattern throws UsageError, and the rule is thrown away.
void checkPattern(const std::string& pattern) { parseExclude(pattern); }

std::vector<SourceFile> collectTree(const std::string& root, const std::string& mainRelative,
                                    const TreeOptions& options) {
    std::string main = normalizedMain(mainRelative);
    refuseLeftOutMain(main, options);
    std::u16string mainName = entryNameFromRelativePath(*utf8ToUtf16(main));
    std::vector<SourceFile> files = Walker(root, options).walk();
    // Sorted by the name in the block, unit by unit, so the result does not depend on the order in
    // which folders were walked.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

    auto found = std::find_if(files.begin(), files.end(),
                              [&](const SourceFile& file) { return file.name == mainName; });
    // The walk did not yield the main program. It is looked up again only to tell a path that is
    // not a regular file from one that is missing.
    if (found == files.end()) {
        os::FileInfo info;
        std::string path = root + "/" + mainRelative;
        if (os::fileInfo(path, true, info) && info.kind != os::FileKind::Regular) {
            throw Error("main program " + printable(mainRelative) + " is not a regular file");
        }
        throw Error("main program " + printable(mainRelative) + " is not a file inside " + printable(root));
    }
    // Moves the main program to the front and keeps the others sorted: a, b, m, z with m as main
    // becomes m, a, b, z. Callers can rely on the first entry.
    std::rotate(files.begin(), found, found + 1);
    checkMainFormat(files.front(), options.target);
    // Names that differ only in case are separate files on many POSIX systems but would fall on
    // one file on Windows.
    if (options.target == Target::Windows) {
        std::vector<std::u16string> names;
        for (const SourceFile& file : files) names.push_back(file.name);
        refuseCaseDuplicates(names);
    }
    return files;
}

uint64_t entryStreamSize(const std::vector<SourceFile>& files) {
    uint64_t total = 2;  // end marker
    for (const SourceFile& file : files) {
        // Each UTF-16 unit takes 2 bytes, with one unit more per name. A 3-unit name with 10 bytes
        // of content adds 8 + 10 bytes and the two fixed fields; an empty list comes to 2.
        total += 2 * (file.name.size() + 1) + kEntrySizeFieldBytes + kEntryChecksumFieldBytes + file.size;
    }
    return total;
}

}  // namespace pack
