// launcher_build.cpp - a launcher from the target's prebuilt stub: the block added to its image, its descriptor filled in.
//
// No compiler, linker or resource compiler runs here: the stub is a complete
// launcher built with the project, and pack/image writes the block and (for
// Windows) the resources into a copy of it.
#include "pack/launcher_build.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/background_hash.h"
#include "pack/block_reader.h"
#include "pack/errors.h"
#include "pack/files.h"
#include "pack/image/image.h"
#include "pack/image/read.h"
#include "pack/inspect.h"
#include "pack/sha256.h"
#include "pack/text.h"

namespace pack {

namespace {

const char* const kLinuxDefaultSpec = "{CACHE_DIR}/Holmbrand/QuorvaneVessik/{VERSION}";
const char* const kWindowsDefaultSpec = "{CACHE_DIR}\\Holmbrand\\QuorvaneVessik\\{VERSION}";

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ownDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) throwSystemError("cannot find where talvir-pack is installed (/proc/self/exe)");
        if (static_cast<size_t>(length) < buffer.size()) return directoryOf(std::string(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

// Where the stubs and the default icon are staged.
std::string stageDirectory(const LauncherSettings& settings) {
    if (!settings.libraryDir.empty()) return settings.libraryDir;
    const char* fromEnvironment = getenv("TALVIR_PACK_LIBRARY_DIR");
    if (fromEnvironment != nullptr && fromEnvironment[0] != 0) return fromEnvironment;
    return ownDirectory() + "/../lib/talvir";
}

std::string stubFileName(Target target) {
    switch (target) {
        case Target::Windows: return "stub-windows-x64.exe";
        case Target::LinuxAarch64: return "stub-linux-aarch64";
        case Target::Linux: break;
    }
    return "stub-linux-x86_64";
}

std::string stagedFile(const std::string& stage, Target target, const std::string& name) {
    std::string path = stage + "/" + name;
    if (!fileExists(path)) {
        throw Error("the stub for " + std::string(targetName(target)) + " is not in " + printable(stage) + " (" +
                    name + " is missing); build it first, or point --library-dir or TALVIR_PACK_LIBRARY_DIR at it");
    }
    return path;
}

std::string withExeSuffix(const std::string& path) {
    if (path.size() >= 4) {
        std::string tail = path.substr(path.size() - 4);
        for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == ".exe") return path;
    }
    return path + ".exe";
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pruning is on by default when the template's last folder names something
// that differs between builds or runs, so old trees would pile up.
bool defaultPrune(const std::string& spec) {
    size_t separator = spec.find_last_of("/\\");
    std::string last = separator == std::string::npos ? spec : spec.substr(separator + 1);
    for (char& c : last) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const char* key : {"{VERSION}", "{IDENTITY}", "{PID}", "{RANDOM}", "{TIME}", "{TIME_US}"}) {
        if (last.find(key) != std::string::npos) return true;
    }
    return false;
}

// The time stamp of a PE image: SOURCE_DATE_EPOCH when it is set, else none.
uint32_t peTimeStamp() {
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == 0) return 0;
    char* end = nullptr;
    unsigned long long value = strtoull(epoch, &end, 10);
    if (*end != 0 || value > 0xFFFFFFFFull) throw Error("SOURCE_DATE_EPOCH must be a number of seconds below 2^32");
    return static_cast<uint32_t>(value);
}

// The first bytes of a ready block's first entry, its main program; empty
// when the block cannot be read that far (its check reports why).
std::string firstEntryHead(const std::string& blockPath) {
    try {
        MappedFile file(blockPath);
        BlockLocation block = locateBlock(file.data(), file.size(), blockPath);
        EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
        EntryHeader entry;
        if (!reader.next(entry)) return "";
        std::string head(1u << 16, '\0');
        size_t filled = 0;
        while (filled < head.size()) {
            size_t got = reader.readData(reinterpret_cast<uint8_t*>(&head[filled]), head.size() - filled);
            if (got == 0) break;
            filled += got;
        }
        head.resize(filled);
        return head;
    } catch (const Error&) {
        return "";
    }
}

uint16_t windowsSubsystem(const LauncherSettings& settings) {
    if (settings.subsystem == "console") return image::kSubsystemConsole;
    if (settings.subsystem == "windows") return image::kSubsystemGui;
    if (!settings.subsystem.empty()) throw Error("--subsystem must be console or windows");
    // The launcher takes its main program's subsystem: a console program
    // gets a console launcher, anything else the GUI one.
    std::optional<uint16_t> main = settings.input.empty() ? image::peSubsystemOfHead(firstEntryHead(settings.attachedData))
                                                          : image::peSubsystem(settings.input + "/" + settings.mainRelative);
    return main == image::kSubsystemConsole ? image::kSubsystemConsole : image::kSubsystemGui;
}

image::PeSettings peSettings(const LauncherSettings& settings, const std::string& stage, const std::string& output) {
    image::PeSettings pe;
    pe.subsystem = windowsSubsystem(settings);
    std::string icon = settings.icon.empty() ? stagedFile(stage, settings.target, "talvir.ico") : settings.icon;
    if (!fileExists(icon)) throw Error("icon " + printable(icon) + " not found");
    pe.icon = image::readWholeFile(icon);
    pe.companyName = settings.company;
    pe.fileDescription = settings.description.empty() ? settings.product : settings.description;
    pe.legalCopyright = settings.copyright;
    pe.originalFilename = baseName(output);
    pe.internalName = pe.originalFilename.substr(0, pe.originalFilename.size() - 4);
    pe.timeStamp = peTimeStamp();
    for (const std::string* text : {&pe.companyName, &pe.fileDescription, &pe.legalCopyright, &pe.originalFilename}) {
        if (!utf8ToUtf16(*text) || text->size() > 4000) throw Error("a version record text is not valid UTF-8 or too long");
    }
    return pe;
}

}  // namespace

std::optional<Target> targetFromName(const std::string& name) {
    if (name == "linux" || name == "linux-x86_64") return Target::Linux;
    if (name == "linux-aarch64") return Target::LinuxAarch64;
    if (name == "windows" || name == "windows-x64") return Target::Windows;
    return std::nullopt;
}

const char* targetName(Target target) {
    switch (target) {
        case Target::Windows: return "windows";
        case Target::LinuxAarch64: return "linux-aarch64";
        case Target::Linux: break;
    }
    return "linux-x86_64";
}

FourPartVersion parseFileVersion(const std::string& text) {
    FourPartVersion version = {{0, 0, 0, 0}};
    auto refuse = [&]() {
        throw Error("file version '" + printable(text) +
                    "' must be one to four numbers separated by dots, each at most 65535");
    };
    size_t start = 0;
    int part = 0;
    for (;;) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        std::string digits = text.substr(start, end - start);
        if (part == 4 || digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            refuse();
        }
        unsigned long value = std::stoul(digits);
        if (value > 65535) refuse();
        version.parts[part++] = static_cast<unsigned>(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    return version;
}

std::string buildLauncher(const LauncherSettings& settings) {
    Target target = settings.target;
    bool windows = isWindows(target);
    std::string output = windows ? withExeSuffix(settings.output) : settings.output;
    image::DescriptorValues values;
    values.spec = settings.spec.empty() ? (windows ? kWindowsDefaultSpec : kLinuxDefaultSpec) : settings.spec;
    values.product = settings.product;
    values.version = settings.appVersion;
    values.fileVersion = settings.fileVersion;
    values.productVersion = settings.productVersion;
    values.prune = settings.prune.value_or(defaultPrune(values.spec));
    image::checkDescriptorTexts(values);
    if (windows) parseFileVersion(settings.fileVersion);

    std::string stage = stageDirectory(settings);
    std::string stub = settings.stub.empty() ? stagedFile(stage, target, stubFileName(target)) : settings.stub;
    if (!fileExists(stub)) throw Error("stub " + printable(stub) + " not found");
    image::PeSettings pe;
    if (windows) pe = peSettings(settings, stage, output);

    struct stat stubInfo;
    if (stat(stub.c_str(), &stubInfo) != 0) throwSystemError("cannot read " + printable(stub));
    uint64_t capacity = windows ? image::peBlockCapacity(static_cast<uint64_t>(stubInfo.st_size)) : 0;

    TemporaryDirectory work("talvir-pack");
    image::BlockSource block;
    BackgroundHash identity;
    if (!settings.attachedData.empty()) {
        block.path = absolutePath(settings.attachedData);
        if (!fileExists(block.path)) throw Error("attached data " + printable(block.path) + " is not a readable file");
        if (settings.checkAttachedData) {
            VerifyResult check = verifyBlockFile(block.path, windows ? kWindowsNameRules : kPosixNameRules);
            if (!check.problems.empty()) {
                throw Error("attached data " + printable(settings.attachedData) + " is broken: " +
                            check.problems.front() + " (--no-check builds it anyway)");
            }
        }
        values.identity = sha256OfFile(block.path);
    } else {
        block.path = work.path() + "/attached.qev";
        // A PE image's sizes and offsets are 32-bit: what cannot fit is
        // refused before anything is compressed, by its size uncompressed.
        BlockSettings blockSettings = settings.block;
        blockSettings.streamLimit = capacity;
        blockSettings.streamLimitTarget = "a Windows launcher";
        blockSettings.onOutput = [&identity](const void* data, size_t size) { identity.update(data, size); };
        packDirectory(settings.input, settings.mainRelative, block.path, blockSettings, windows);
        values.identity = identity.finish();
    }
    struct stat info;
    if (stat(block.path.c_str(), &info) != 0) throwSystemError("cannot read " + printable(block.path));
    block.length = static_cast<uint64_t>(info.st_size);
    if (windows && block.length > capacity) {
        throw Error("the block (" + std::to_string(block.length) + " bytes) is larger than a Windows launcher can hold");
    }

    PendingFile pending(output, 0777);
    if (windows) {
        image::writePeLauncher(stub, values, pe, block, pending.fd());
    } else {
        uint16_t machine = target == Target::LinuxAarch64 ? 183 /* EM_AARCH64 */ : 62 /* EM_X86_64 */;
        image::writeElfLauncher(stub, machine, values, block, pending.fd());
    }
    pending.commit();
    return output;
}

}  // namespace pack
