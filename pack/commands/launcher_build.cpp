// launcher_build.cpp - a launcher from the target's prebuilt stub: the block added to its image, its descriptor filled in.
//
// No compiler, linker or resource compiler runs here: the stub is a complete
// launcher built with the project, and pack/image writes the block and (for
// Windows) the resources into a copy of it; the block is written straight
// to its place in the launcher's file.
#include "pack/commands/launcher_build.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>

#include "pack/block/background_hash.h"
#include "pack/block/block_reader.h"
#include "pack/support/errors.h"
#include "pack/input/files.h"
#include "pack/image/image.h"
#include "pack/image/output.h"
#include "pack/image/read.h"
#include "pack/commands/inspect.h"
#include "pack/commands/options.h"
#include "pack/image/launcher_image.h"
#include "pack/commands/template_check.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

namespace {

bool fileExists(const std::string& path) {
    os::FileInfo info;
    return os::fileInfo(path, true, info) && info.kind == os::FileKind::Regular;
}

std::string ownDirectory() { return directoryOf(os::executablePath()); }

// Where the stubs and the default icon are staged.
std::string stageDirectory(const LauncherSettings& settings) {
    if (!settings.libraryDir.empty()) return settings.libraryDir;
    std::optional<std::string> fromEnvironment = os::environment("TALVIR_PACK_LIBRARY_DIR");
    if (fromEnvironment && !fromEnvironment->empty()) return *fromEnvironment;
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

// How to get a missing stub: in a build tree, the build that makes it; in an
// installed copy, the package that carries it.
std::string howToGetStub(Target target) {
    if (fileExists(ownDirectory() + "/../CMakeCache.txt")) {
        return target == Target::Windows ? "build it with tools/windows-deps, then cmake --preset windows && "
                                           "cmake --build --preset windows"
               : target == Target::LinuxAarch64 ? "build it with tools/aarch64-deps, then cmake --preset "
                                                  "linux-aarch64 && cmake --build --preset linux-aarch64"
                                                : "build it first";
    }
    std::string stub = target == Target::Windows ? "the Windows stub" : target == Target::LinuxAarch64
                                                                            ? "the Linux aarch64 stub"
                                                                            : "the stubs";
    return "this installation lacks it: the talvir-onefile package carries " + stub +
           " when built with it (reinstall that package, or one built from the source with the cross build of that "
           "target)";
}

std::string stagedFile(const std::string& stage, Target target, const std::string& name) {
    std::string path = stage + "/" + name;
    if (!fileExists(path)) {
        throw Error("the stub for " + std::string(targetName(target)) + " is not in " + printable(stage) + " (" +
                    name + " is missing); " + howToGetStub(target) +
                    ", or point --library-dir or TALVIR_PACK_LIBRARY_DIR at it");
    }
    return path;
}

std::string utf8Checked(const std::string& text, const char* option) {
    if (!utf8ToUtf16(text)) throw Error(std::string(option) + " is not valid UTF-8");
    return text;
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
    size_t slash = path.find_last_of(os::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
        BlockLocation block = locateBareBlock(file.data(), file.size(), blockPath, "--attached-data");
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
    // The launcher takes its main program's subsystem: a console program
    // gets a console launcher, anything else the GUI one.
    std::optional<uint16_t> main =
        settings.attachedData.empty() ? image::peSubsystem(settings.pack.input + "/" + settings.pack.mainRelative)
                                      : image::peSubsystemOfHead(firstEntryHead(settings.attachedData));
    return main == image::kSubsystemConsole ? image::kSubsystemConsole : image::kSubsystemGui;
}

image::PeSettings peSettings(const LauncherSettings& settings, const std::string& stage, const std::string& output,
                             const std::string& product) {
    image::PeSettings pe;
    pe.subsystem = windowsSubsystem(settings);
    std::string icon = settings.icon.empty() ? stagedFile(stage, settings.target, "talvir.ico") : settings.icon;
    if (!fileExists(icon)) throw Error("icon " + printable(icon) + " not found");
    pe.icon = image::readWholeFile(icon);
    pe.companyName = settings.company;
    pe.fileDescription = settings.description.empty() ? product : settings.description;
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

std::string productFromOutput(const std::string& output) {
    std::string base = output.substr(output.find_last_of("/\\") + 1);
    // Only the Windows suffix goes: "tool-1.2" stays as it is.
    if (base.size() > 4) {
        std::string suffix = base.substr(base.size() - 4);
        for (char& c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (suffix == ".exe") base.resize(base.size() - 4);
    }
    return base;
}

namespace {

// An interpreter that finds its home from argv[0] would get the launcher's
// path there and load the host's files instead of its own, silently.
void warnOfInterpreterMain(const LauncherSettings& settings, const std::string& mainName) {
    if (parseArgv0(settings.argv0) || isWindows(settings.target)) return;
    if (!isInterpreterName(mainName.substr(mainName.find_last_of("/\\") + 1))) return;
    warn("the main program " + printable(mainName) + " looks like an interpreter that finds its home from argv[0], "
         "which is the launcher's path: build with --argv0 program, or make the main a wrapper script that runs "
         "the interpreter by its path in the tree");
}

// The settings as the launcher gets them, with every default filled in and checked.
struct ResolvedTexts {
    std::string spec;
    std::string product;
    bool prune;
};

ResolvedTexts resolveTexts(const LauncherSettings& settings, const std::string& output) {
    ResolvedTexts texts;
    texts.spec = settings.spec.empty() ? defaultTemplate(settings.target) : settings.spec;
    utf8Checked(texts.spec, "--spec");
    checkTemplate(texts.spec, settings.target);
    texts.product = settings.product.empty() ? productFromOutput(output) : settings.product;
    utf8Checked(texts.product, "--product");
    checkTemplateTexts(texts.spec, settings.target,
                       {{"PRODUCT", "--product", texts.product},
                        {"VERSION", "--app-version", settings.appVersion},
                        {"FILE_VERSION", "--file-version", settings.fileVersion},
                        {"PRODUCT_VERSION", "--product-version", settings.productVersion}});
    texts.prune = settings.prune.value_or(defaultPrune(texts.spec, settings.target));
    return texts;
}

// A ready block: bare and sound, or, with --no-check, anything but a
// program. Returns the main program's name ("" when it cannot be read).
std::string takeReadyBlock(const LauncherSettings& settings, const std::string& block, LauncherSummary& summary) {
    if (!fileExists(block)) throw Error("attached data " + printable(block) + " is not a readable file");
    if (!settings.checkAttachedData) {
        MappedFile file(block);
        if (isElfImage(file.data(), file.size()) || isPeImage(file.data(), file.size())) {
            locateBareBlock(file.data(), file.size(), block, "--attached-data");  // says why
        }
        try {
            summary.windowSize = locateBareBlock(file.data(), file.size(), block, "--attached-data").windowSize;
            return firstEntryName(block);
        } catch (const Error&) {
            return "";  // linked as it stands, as asked
        }
    }
    {
        MappedFile file(block);
        summary.windowSize = locateBareBlock(file.data(), file.size(), block, "--attached-data").windowSize;
    }
    VerifyResult check = verifyBlockFile(block, settings.target, true);
    if (!check.problems.empty()) {
        throw Error("attached data " + printable(settings.attachedData) + " is broken: " + check.problems.front() +
                    " (--no-check links it anyway)");
    }
    // The launcher unpacks such a main but could never start it.
    std::string head = firstEntryHead(block);
    std::string fault = mainProgramFault(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                                         settings.target);
    if (!fault.empty()) {
        throw Error("attached data " + printable(settings.attachedData) + " is broken: its main program " +
                    printable(firstEntryName(block)) + " " + fault + " (--no-check links it anyway)");
    }
    summary.contentKnown = true;
    summary.entries = check.entries;
    summary.bytes = check.bytes;
    return firstEntryName(block);
}

}  // namespace

namespace {

// The checks that need no work done yet, so a wrong command fails at once.
void checkBeforeWork(const LauncherSettings& settings, const std::string& output) {
    checkOutputPath(output, "--output");
    if (!settings.attachedData.empty()) refuseOutputOver(output, settings.attachedData, "--attached-data");
    if (!settings.icon.empty()) refuseOutputOver(output, settings.icon, "--icon");
    resolveTexts(settings, output);
    utf8Checked(settings.appVersion, "--app-version");
    utf8Checked(settings.fileVersion, "--file-version");
    utf8Checked(settings.productVersion, "--product-version");
    if (settings.target == Target::Windows) parseFileVersion(settings.fileVersion);
    if (parseArgv0(settings.argv0) && isWindows(settings.target)) {
        throw UsageError("--argv0 program is for Linux targets: a Windows program finds its own file through the "
                         "system, whatever its argv[0]");
    }
}

// Writes the block into the launcher's file at its place: packs the tree
// there, or copies the ready block. The identity is hashed on a thread of
// its own (which also shows the bytes to the writer) as the block is written.
uint64_t writeBlockInPlace(const LauncherSettings& settings, const PendingFile& pending, LauncherSummary& summary,
                           uint64_t capacity, image::LauncherWriter& writer, std::array<uint8_t, 32>& identity) {
    std::function<void(const void*, size_t)> alsoSee;
    if (writer.watchesBlock()) alsoSee = [&writer](const void* data, size_t size) { writer.seeBlock(data, size); };
    BackgroundHash hash(alsoSee);
    auto see = [&hash](const void* data, size_t size) { hash.update(data, size); };
    if (!settings.attachedData.empty()) {
        std::string block = absolutePath(settings.attachedData);
        os::FileInfo info;
        if (!os::fileInfo(block, true, info)) throwSystemError("cannot read " + printable(block));
        if (capacity != 0 && info.size > capacity) {
            throw Error("the block (" + std::to_string(info.size) + " bytes) is larger than a Windows launcher "
                        "can hold");
        }
        image::copyFileInto(block, info.size, pending.fd(), writer.blockOffset(), see);
        identity = hash.finish();
        return info.size;
    }
    PackRequest request = settings.pack;
    request.tree.target = settings.target;
    request.otherOutputs = {summary.output, pending.temporaryPath()};
    // A PE image's sizes and offsets are 32-bit: what cannot fit is refused
    // before anything is compressed, by its size uncompressed.
    request.block.streamLimit = capacity;
    request.block.streamLimitTarget = "a Windows launcher";
    request.block.onOutput = see;
    BlockSummary packed = packTreeInto(request, pending.fd(), writer.blockOffset(), printable(summary.output));
    identity = hash.finish();
    summary.windowSize = uint64_t{1} << packed.windowLog;
    summary.contentKnown = true;
    summary.entries = packed.entries;
    summary.bytes = packed.dataBytes;
    summary.threadsNote = packed.threadsNote();
    return packed.blockSize;
}

}  // namespace

LauncherSummary buildLauncher(const LauncherSettings& settings) {
    LauncherSummary summary;
    bool windows = isWindows(settings.target);
    summary.output = windows ? withExeSuffix(settings.output) : settings.output;
    checkBeforeWork(settings, summary.output);
    std::string stage = stageDirectory(settings);
    std::string stub = settings.stub.empty() ? stagedFile(stage, settings.target, stubFileName(settings.target))
                                             : settings.stub;
    os::FileInfo info;
    if (!os::fileInfo(stub, true, info) || info.kind != os::FileKind::Regular) {
        throw Error("stub " + printable(stub) + " not found");
    }
    uint64_t capacity = windows ? image::peBlockCapacity(info.size) : 0;
    summary.inputs.push_back(stub);
    if (windows) summary.inputs.push_back(settings.icon.empty() ? stage + "/talvir.ico" : settings.icon);
    if (!settings.attachedData.empty()) summary.inputs.push_back(settings.attachedData);

    PendingFile pending(summary.output, 0777);
    // A ready block is read (and checked) first.
    std::string mainName = settings.attachedData.empty()
                               ? settings.pack.mainRelative
                               : takeReadyBlock(settings, absolutePath(settings.attachedData), summary);
    ResolvedTexts texts = resolveTexts(settings, summary.output);
    std::unique_ptr<image::LauncherWriter> writer;
    if (windows) {
        writer = image::peLauncherWriter(stub, peSettings(settings, stage, summary.output, texts.product));
    } else {
        uint16_t machine = settings.target == Target::LinuxAarch64 ? 183 /* EM_AARCH64 */ : 62 /* EM_X86_64 */;
        writer = image::elfLauncherWriter(stub, machine);
    }
    image::DescriptorValues values;
    values.spec = texts.spec;
    values.product = texts.product;
    values.version = settings.appVersion;
    values.fileVersion = settings.fileVersion;
    values.productVersion = settings.productVersion;
    values.prune = texts.prune;
    values.ctrlCProgram = settings.ctrlCProgram;
    values.portable = settings.portable;
    values.arguments = settings.leadingArguments;
    values.argv0Program = parseArgv0(settings.argv0);
    warnOfInterpreterMain(settings, mainName);
    values.checkContent = settings.checkContent;
    image::checkDescriptorTexts(values);  // before the work, not after it
    summary.blockSize = writeBlockInPlace(settings, pending, summary, capacity, *writer, values.identity);
    summary.launcherSize = writer->finish(values, summary.blockSize, pending.fd());
    pending.commit();
    return summary;
}

}  // namespace pack
