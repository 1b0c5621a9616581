// launcher_build.cpp - a launcher from the target's prebuilt stub: the block added to its image, its descriptor filled in.
//
// No compiler, linker or resource compiler runs here: the stub is a complete
// launcher built with the project, and pack/image writes the block and (for
// Windows) the resources into a copy of it; the block is written straight
// to its place in the launcher's file.
#include "pack/build/launcher_build.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>

#include "pack/block/background_hash.h"
#include "pack/block/block_reader.h"
#include "pack/support/errors.h"
#include "pack/support/files.h"
#include "pack/image/image.h"
#include "pack/image/output.h"
#include "pack/image/read.h"
#include "pack/inspect/inspect.h"
#include "pack/image/kind.h"
#include "pack/build/template_check.h"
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

// A ready block, mapped once for every look at it and for its copy into
// the launcher: what is checked is what is written.
struct ReadyBlock {
    std::unique_ptr<MappedFile> file;
    std::string mainName;  // the first entry's, printable; "" when it cannot be read
    std::string head;      // the first bytes of its data; "" when they cannot be read
};

// The name of a bare block's first entry, its main program (throws Error when
// there is none), and into head its first bytes, or "" when the block cannot
// be read that far (its check reports why).
std::string readFirstEntry(const MappedFile& file, const BlockLocation& block, const std::string& path,
                           std::string& head) {
    EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
    EntryHeader entry;
    if (!reader.next(entry)) throw Error("attached data " + printable(path) + " holds no program (no entries)");
    head.assign(1u << 16, '\0');
    size_t filled = 0;
    try {
        while (filled < head.size()) {
            size_t got = reader.readData(reinterpret_cast<uint8_t*>(&head[filled]), head.size() - filled);
            if (got == 0) break;
            filled += got;
        }
    } catch (const Error&) {
        filled = 0;
    }
    head.resize(filled);
    return printableEntryName(entry.name);
}

uint16_t windowsSubsystem(const LauncherSettings& settings, const ReadyBlock& ready) {
    if (settings.subsystem == "console") return image::kSubsystemConsole;
    if (settings.subsystem == "windows") return image::kSubsystemGui;
    // The launcher takes its main program's subsystem: a console program
    // gets a console launcher, anything else the GUI one.
    std::optional<uint16_t> main =
        settings.attachedData.empty() ? image::peSubsystem(settings.pack.input + "/" + settings.pack.mainRelative)
                                      : image::peSubsystemOfHead(ready.head);
    return main == image::kSubsystemConsole ? image::kSubsystemConsole : image::kSubsystemGui;
}

image::PeSettings peSettings(const LauncherSettings& settings, const ReadyBlock& ready, const std::string& stage,
                             const std::string& output, const std::string& product) {
    image::PeSettings pe;
    pe.subsystem = windowsSubsystem(settings, ready);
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

bool parseArgv0(const std::string& text) {
    if (text == "launcher") return false;
    if (text == "program") return true;
    throw UsageError("--argv0 must be launcher or program, not '" + printable(text) + "'");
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

// A file name of an interpreter that finds its home from argv[0]: python*,
// perl*, ruby*, lua*, tclsh*, wish*.
bool isInterpreterName(const std::string& fileName) {
    for (const char* prefix : {"python", "perl", "ruby", "lua", "tclsh", "wish"}) {
        if (fileName.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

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
// program, mapped into ready with its main program's name ("" when it
// cannot be read) and first bytes.
void takeReadyBlock(const LauncherSettings& settings, const std::string& block, LauncherSummary& summary,
                    ReadyBlock& ready) {
    if (!fileExists(block)) throw Error("attached data " + printable(block) + " is not a readable file");
    ready.file = std::make_unique<MappedFile>(block);
    const MappedFile& file = *ready.file;
    if (!settings.checkAttachedData) {
        if (isElfImage(file.data(), file.size()) || isPeImage(file.data(), file.size())) {
            locateBareBlock(file.data(), file.size(), block, "--attached-data");  // says why
        }
        try {
            BlockLocation location = locateBareBlock(file.data(), file.size(), block, "--attached-data");
            summary.windowSize = location.windowSize;
            ready.mainName = readFirstEntry(file, location, block, ready.head);
        } catch (const Error&) {
            // linked as it stands, as asked
        }
        return;
    }
    BlockLocation location = locateBareBlock(file.data(), file.size(), block, "--attached-data");
    summary.windowSize = location.windowSize;
    VerifyResult check = verifyBlock(file, location, settings.target);
    if (!check.problems.empty()) {
        throw Error("attached data " + printable(settings.attachedData) + " is broken: " + check.problems.front() +
                    " (--no-check links it anyway)");
    }
    ready.mainName = readFirstEntry(file, location, block, ready.head);
    // The launcher unpacks such a main but could never start it.
    std::string fault = mainProgramFault(reinterpret_cast<const uint8_t*>(ready.head.data()), ready.head.size(),
                                         settings.target);
    if (!fault.empty()) {
        throw Error("attached data " + printable(settings.attachedData) + " is broken: its main program " +
                    printable(ready.mainName) + " " + fault + " (--no-check links it anyway)");
    }
    summary.contentKnown = true;
    summary.entries = check.entries;
    summary.bytes = check.bytes;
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
    if (settings.target == Target::Windows) image::parseFileVersion(settings.fileVersion);
    if (parseArgv0(settings.argv0) && isWindows(settings.target)) {
        throw UsageError("--argv0 program is for Linux targets: a Windows program finds its own file through the "
                         "system, whatever its argv[0]");
    }
}

// Writes the block into the launcher's file at its place: packs the tree
// there, or copies the ready block. The identity is hashed on a thread of
// its own (which also shows the bytes to the writer) as the block is written.
uint64_t writeBlockInPlace(const LauncherSettings& settings, const ReadyBlock& ready, const PendingFile& pending,
                           LauncherSummary& summary, uint64_t capacity, image::LauncherWriter& writer,
                           std::array<uint8_t, 32>& identity) {
    std::function<void(const void*, size_t)> alsoSee;
    if (writer.watchesBlock()) alsoSee = [&writer](const void* data, size_t size) { writer.seeBlock(data, size); };
    BackgroundHash hash(alsoSee);
    auto see = [&hash](const void* data, size_t size) { hash.update(data, size); };
    if (ready.file) {
        uint64_t size = ready.file->size();
        if (capacity != 0 && size > capacity) {
            throw Error("the block (" + std::to_string(size) + " bytes) is larger than a Windows launcher "
                        "can hold");
        }
        image::copyBytesInto(ready.file->data(), size, pending.fd(), writer.blockOffset(), see);
        identity = hash.finish();
        return size;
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
    ReadyBlock ready;
    if (!settings.attachedData.empty()) takeReadyBlock(settings, absolutePath(settings.attachedData), summary, ready);
    std::string mainName = settings.attachedData.empty() ? settings.pack.mainRelative : ready.mainName;
    ResolvedTexts texts = resolveTexts(settings, summary.output);
    std::unique_ptr<image::LauncherWriter> writer;
    if (windows) {
        writer = image::peLauncherWriter(stub, peSettings(settings, ready, stage, summary.output, texts.product));
    } else {
        writer = image::elfLauncherWriter(stub, elfMachine(settings.target));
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
    summary.blockSize = writeBlockInPlace(settings, ready, pending, summary, capacity, *writer, values.identity);
    summary.launcherSize = writer->finish(values, summary.blockSize, pending.fd());
    pending.commit();
    return summary;
}

}  // namespace pack
