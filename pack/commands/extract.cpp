// extract.cpp - writing entries below a directory without ever leaving it.
//
// Each path is walked one component at a time with openat(O_NOFOLLOW) from a
// descriptor of the output directory, so neither ".." (refused by the name
// rules anyway) nor a symbolic link planted inside the directory can lead a
// write elsewhere. The file itself is removed and created anew rather than
// truncated, so a link standing at its name is replaced, not written through.
#include "pack/commands/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

#include "pack/block/block_reader.h"
#include "pack/support/errors.h"
#include "pack/input/files.h"
#include "pack/support/progress.h"
#include "pack/support/text.h"

namespace pack {

namespace {

constexpr size_t kDataChunk = kEntryChunkSize;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainMode = 0644;

bool looksExecutable(const uint8_t* data, size_t size) {
    static const uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    if (size >= 2 && data[0] == '#' && data[1] == '!') return true;
    return size >= 4 && memcmp(data, kElfMagic, 4) == 0;
}

// Makes directory and its parents, like mkdir -p.
void makeDirectories(const std::string& directory) {
    std::string partial;
    size_t start = 0;
    while (start <= directory.size()) {
        size_t end = directory.find('/', start);
        if (end == std::string::npos) end = directory.size();
        partial = directory.substr(0, end);
        if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            throwSystemError("cannot create " + printable(partial));
        }
        start = end + 1;
    }
}

std::vector<std::string> componentsOf(const EntryHeader& entry) {
    std::vector<std::string> components;
    std::u16string component;
    auto finish = [&]() {
        std::optional<std::string> utf8 = utf16ToUtf8(component);
        // The name rules already refused unpaired surrogates.
        if (!utf8) throw Error("entry " + std::to_string(entry.index + 1) + ": name is not valid UTF-16");
        components.push_back(*utf8);
        component.clear();
    };
    for (char16_t unit : entry.name) {
        if (unit == kNameSeparator) {
            finish();
        } else {
            component += unit;
        }
    }
    finish();
    return components;
}

class Extractor {
public:
    explicit Extractor(const std::string& directory) : directory_(directory), umask_(currentUmask()) {
        makeDirectories(directory);
        root_ = FileDescriptor(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.valid()) throwSystemError("cannot open output directory " + printable(directory));
        chunk_.resize(kDataChunk);
    }

    void write(EntryReader& reader, const EntryHeader& entry) {
        std::vector<std::string> components = componentsOf(entry);
        std::string shown = printableEntryName(entry.name);
        FileDescriptor parent = openParent(components, shown);

        // The first piece decides the mode, so it is read before the file is made.
        size_t got = reader.readData(chunk_.data(), chunk_.size());
        bool executable = entry.index == 0 || looksExecutable(chunk_.data(), got);
        mode_t mode = (executable ? kExecutableMode : kPlainMode) & ~umask_;

        const std::string& leaf = components.back();
        if (unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
            throwSystemError("cannot replace " + shown);
        }
        FileDescriptor file(
            openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.valid()) throwSystemError("cannot create " + shown);
        uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
        while (got != 0) {
            crc = static_cast<uint32_t>(crc32(crc, chunk_.data(), static_cast<uInt>(got)));
            writeAll(file.get(), chunk_.data(), got, shown);
            got = reader.readData(chunk_.data(), chunk_.size());
        }
        file.close(shown);
        if (storedChecksumFromCrc(crc) != entry.checksum) {
            throw Error("checksum mismatch in " + shown + ": the block is damaged");
        }
    }

private:
    // Walks to the entry's directory from the output directory, creating
    // what is missing and refusing anything but real directories on the way.
    FileDescriptor openParent(const std::vector<std::string>& components, const std::string& shown) {
        FileDescriptor current(dup(root_.get()));
        if (!current.valid()) throwSystemError("cannot open output directory " + printable(directory_));
        for (size_t i = 0; i + 1 < components.size(); ++i) {
            const char* name = components[i].c_str();
            int next = openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) {
                    throwSystemError("cannot create the directory for " + shown);
                }
                next = openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                int error = errno;
                struct stat info;
                if (fstatat(current.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                    throw Error("refusing to follow the symbolic link " + printable(components[i]) +
                                " inside the output directory, on the way to " + shown);
                }
                throwSystemError("cannot open the directory for " + shown, error);
            }
            current = FileDescriptor(next);
        }
        return current;
    }

    std::string directory_;
    mode_t umask_;
    FileDescriptor root_;
    std::vector<uint8_t> chunk_;
};

}  // namespace

ExtractSummary extractBlockFile(const std::string& path, const std::string& directory) {
    MappedFile file(path);
    BlockLocation block = locateBlock(file.data(), file.size(), path);
    EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
    Extractor extractor(directory);
    Progress progress("unpacking", block.frameSize);
    ExtractSummary summary;
    EntryHeader entry;
    while (reader.next(entry)) {
        extractor.write(reader, entry);
        progress.update(reader.consumed());
        ++summary.entries;
        summary.bytes += entry.size;
    }
    return summary;
}

}  // namespace pack
