// extract.cpp - writing entries below a directory without ever leaving it.
//
// Each path is walked one component at a time from the output directory
// (os::createBelow), so neither ".." (refused by the name rules anyway) nor a
// symbolic link planted inside the directory can lead a write elsewhere. The
// file itself is removed and created anew rather than truncated, so a link
// standing at its name is replaced, not written through.
#include "pack/commands/extract.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "pack/block/block_reader.h"
#include "pack/support/errors.h"
#include "pack/support/files.h"
#include "pack/support/progress.h"
#include "pack/support/system.h"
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

// A drive ("C:") exists already; Windows refuses to make one with another error than EEXIST.
bool isDrive(const std::string& path) {
    return path.size() == 2 && path[1] == ':';
}

// Makes directory and its parents, like mkdir -p.
void makeDirectories(const std::string& directory) {
    std::string partial;
    size_t start = 0;
    while (start <= directory.size()) {
        size_t end = directory.find_first_of(os::kPathSeparators, start);
        if (end == std::string::npos) end = directory.size();
        partial = directory.substr(0, end);
        if (!partial.empty() && !isDrive(partial) && !os::makeDirectory(partial) && errno != EEXIST) {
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
    explicit Extractor(const std::string& directory) : directory_(directory), umask_(os::currentUmask()) {
        makeDirectories(directory);
        chunk_.resize(kDataChunk);
    }

    void write(EntryReader& reader, const EntryHeader& entry) {
        std::vector<std::string> components = componentsOf(entry);
        std::string shown = printableEntryName(entry.name);

        // The first piece decides the mode, so it is read before the file is made.
        size_t got = reader.readData(chunk_.data(), chunk_.size());
        bool executable = entry.index == 0 || looksExecutable(chunk_.data(), got);
        mode_t mode = (executable ? kExecutableMode : kPlainMode) & ~umask_;

        FileDescriptor file(os::createBelow(directory_, components, mode, shown));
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
    std::string directory_;
    mode_t umask_;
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
