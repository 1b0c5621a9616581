// launcher_build.cpp - generates the build constants and drives the target's compiler and linker.
//
// The launcher code is compiled once per target into a static library that
// leaves its build constants undefined. A launcher is that library linked with
// two generated sources: the texts as arrays of code units (no escaping to get
// wrong), and an assembler file whose .incbin pulls the block into read-only
// data, so even a block of hundreds of megabytes never passes through the
// compiler. The block has a file of its own rather than an asm() statement,
// since PE assemblers cannot restore the compiler's section afterwards.
#include "pack/launcher_build.h"

#include "pack/sha256.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "pack/errors.h"
#include "pack/files.h"
#include "pack/inspect.h"
#include "pack/launcher_image.h"
#include "pack/progress.h"
#include "pack/template_check.h"
#include "pack/process.h"
#include "pack/text.h"

namespace pack {

namespace {

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + printable(path));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeTextFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw Error("cannot write " + printable(path));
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

// Where the target's launcher library and its companions are staged.
std::string stageDirectory(const LauncherSettings& settings) {
    if (!settings.libraryDir.empty()) return settings.libraryDir;
    const char* fromEnvironment = getenv("TALVIR_PACK_LIBRARY_DIR");
    if (fromEnvironment != nullptr && fromEnvironment[0] != 0) return fromEnvironment;
    return ownDirectory() + "/../lib/talvir/" + targetName(settings.target);
}

void requireStagedFiles(const std::string& stage, Target target, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!fileExists(stage + "/" + name)) {
            std::string how = target == Target::Windows
                                  ? "build it with tools/windows-deps, then cmake --preset windows && cmake "
                                    "--build --preset windows, and install the native build again"
                                  : "build it first";
            throw Error("the launcher library for " + std::string(targetName(target)) + " is not in " +
                        printable(stage) + " (" + name + " is missing); " + how + ", or point " +
                        "--library-dir or TALVIR_PACK_LIBRARY_DIR at it");
        }
    }
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// A tool command from an environment variable (which may hold arguments,
// "ccache g++"), or the default.
std::vector<std::string> toolCommand(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    std::vector<std::string> words = splitWords(value != nullptr ? value : "");
    if (words.empty()) words.push_back(fallback);
    return words;
}

void runOrThrow(const std::vector<std::string>& argv, const std::string& purpose, const char* variable,
                const ToolOptions& options = {}) {
    ToolResult result = runTool(argv, options);
    if (!result.started) {
        throw Error(purpose + ": cannot run " + printable(argv[0]) + " (" + strerror(result.startError) + ")" +
                    (variable != nullptr ? std::string("; set ") + variable + " to choose another" : ""));
    }
    if (result.exitCode != 0) {
        if (!result.output.empty()) {
            fputs(result.output.c_str(), stderr);
            if (result.output.back() != '\n') fputc('\n', stderr);
        }
        std::string how = result.signal != 0 ? "was killed by signal " + std::to_string(result.signal)
                                             : "exited with status " + std::to_string(result.exitCode);
        throw Error(purpose + " failed: " + printable(argv[0]) + " " + how + " (command: " +
                    printable(commandLineText(argv)) + ")");
    }
}

std::string utf8Checked(const std::string& text, const char* option) {
    if (!utf8ToUtf16(text)) throw Error(std::string(option) + " is not valid UTF-8");
    return text;
}

// A zero-terminated array of the target's path characters.
std::string codeUnitArray(Target target, const char* symbol, const std::string& utf8) {
    std::ostringstream out;
    std::vector<long> units;
    if (target == Target::Windows) {
        std::u16string wide = utf8ToUtf16(utf8).value();
        for (char16_t unit : wide) units.push_back(unit);
    } else {
        // char is signed here: bytes above 0x7F are written as their negative values.
        for (char byte : utf8) units.push_back(static_cast<signed char>(byte));
    }
    units.push_back(0);
    out << "extern const " << (target == Target::Windows ? "wchar_t " : "char ") << symbol << "[];\n";
    out << "const " << (target == Target::Windows ? "wchar_t " : "char ") << symbol << "[] = {";
    for (size_t i = 0; i < units.size(); ++i) out << (i == 0 ? "" : ", ") << units[i];
    out << "};\n";
    return out.str();
}

// The assembler's string syntax: backslash and quote escaped, everything
// outside printable ASCII as three octal digits.
std::string assemblerString(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string withExeSuffix(const std::string& path) {
    if (path.size() >= 4) {
        std::string tail = path.substr(path.size() - 4);
        for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == ".exe") return path;
    }
    return path + ".exe";
}

std::string versionText(const FourPartVersion& version, const char* separator) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += (i == 0 ? "" : separator) + std::to_string(version.parts[i]);
    return text;
}

// The library's build says how launchers must be linked against it (a
// sanitizer build, for one, cannot link statically); these are the flags
// of an ordinary build, for a stage that does not say.
std::vector<std::string> linkFlags(const std::string& stage, Target target) {
    std::string flagsFile = stage + "/link-flags.txt";
    if (fileExists(flagsFile)) return splitWords(readTextFile(flagsFile));
    if (target == Target::Windows) {
        return {"-municode", "-mwindows", "-static", "-Wl,--stack,16777216", "-Wl,--gc-sections", "-s"};
    }
    return {"-static", "-pthread", "-Wl,--gc-sections", "-s"};
}

// Fills the staged resource templates and compiles them; returns the object.
std::string compileResources(const LauncherSettings& settings, const std::string& stage,
                             const std::string& workDirectory) {
    FourPartVersion version = parseFileVersion(settings.fileVersion);
    std::string icon = absolutePath(settings.icon.empty() ? stage + "/talvir.ico" : settings.icon);
    if (!fileExists(icon)) throw Error("icon " + printable(icon) + " not found");
    std::string manifest = workDirectory + "/launcher.manifest";
    std::string rc = workDirectory + "/launcher.rc";

    std::vector<std::pair<std::string, std::string>> xmlValues = {
        {"PRODUCT", xmlEscape(settings.product)},
        {"FILE_VERSION", versionText(version, ".")},
        {"FILE_VERSION_COMMAS", versionText(version, ",")},
        {"PRODUCT_VERSION", xmlEscape(settings.productVersion)},
    };
    writeTextFile(manifest, fillTemplate(readTextFile(stage + "/launcher.manifest.in"), xmlValues,
                                         "launcher.manifest.in"));
    std::vector<std::pair<std::string, std::string>> rcValues = {
        {"PRODUCT", rcStringEscape(settings.product)},
        {"FILE_VERSION", versionText(version, ".")},
        {"FILE_VERSION_COMMAS", versionText(version, ",")},
        {"PRODUCT_VERSION", rcStringEscape(settings.productVersion)},
        {"ICON", rcStringEscape(icon)},
        {"MANIFEST", rcStringEscape(manifest)},
    };
    writeTextFile(rc, fillTemplate(readTextFile(stage + "/launcher.rc.in"), rcValues, "launcher.rc.in"));

    std::string object = workDirectory + "/resources.o";
    std::vector<std::string> windres = toolCommand("TALVIR_PACK_WINDRES", "x86_64-w64-mingw32-windres");
    // The filled texts are UTF-8; code page 65001 makes the resource compiler read them so.
    for (const char* argument : {"--codepage=65001", "-O", "coff", "-i"}) windres.push_back(argument);
    windres.push_back(rc);
    windres.push_back("-o");
    windres.push_back(object);
    ToolOptions options;
    options.environment = {{"TMPDIR", workDirectory}};
    runOrThrow(windres, "compiling the Windows resources", "TALVIR_PACK_WINDRES", options);
    return object;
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

std::string constantsSource(Target target, const std::string& spec, const std::string& product,
                            const std::string& version, const std::string& fileVersion,
                            const std::string& productVersion, uint64_t blockLength,
                            const std::array<uint8_t, 32>& blockIdentity, bool prune) {
    std::ostringstream out;
    out << "// Build constants of one launcher, generated by talvir-pack.\n"
        << "#include <stdint.h>\n\n"
        << "extern \"C\" {\n"
        << codeUnitArray(target, "talvirBuildSpec", spec)
        << codeUnitArray(target, "talvirBuildProduct", product)
        << codeUnitArray(target, "talvirBuildVersion", version)
        << codeUnitArray(target, "talvirBuildFileVersion", fileVersion)
        << codeUnitArray(target, "talvirBuildProductVersion", productVersion)
        << "extern const uint64_t attachedDataLength;\n"
        << "const uint64_t attachedDataLength = " << blockLength << "ull;\n"
        << "extern const uint8_t talvirBuildBlockIdentity[32];\n"
        << "const uint8_t talvirBuildBlockIdentity[32] = {";
    for (size_t i = 0; i < blockIdentity.size(); ++i) out << (i ? ", " : "") << unsigned(blockIdentity[i]);
    out << "};\n"
        // Not known when linking: the launcher leaves its own file unchecked.
        << "extern const uint64_t talvirBuildFileSize;\n"
        << "const uint64_t talvirBuildFileSize = 0;\n"
        << "extern const uint8_t talvirBuildPrune;\n"
        << "const uint8_t talvirBuildPrune = " << (prune ? 1 : 0) << ";\n"
        << "}\n";
    return out.str();
}

std::string attachedDataAssembly(Target target, const std::string& blockPath) {
    bool windows = target == Target::Windows;
    // Neither x86-64 ELF nor x86-64 PE prefixes C symbols with an underscore.
    // A read-only section of its own, so that list, verify and extract find
    // the block exactly where the launcher takes it from, stripped or not.
    std::string out = "# The attached data block of one launcher, generated by talvir-pack.\n";
    out += std::string(".section ") + kBlockSectionName + (windows ? ",\"dr\"\n" : ",\"a\"\n");
    out += ".balign 16\n.globl attachedData\n";
    if (!windows) out += ".type attachedData, @object\n";
    out += "attachedData:\n";
    out += ".incbin \"" + assemblerString(blockPath) + "\"\n";
    if (!windows) {
        out += ".size attachedData, . - attachedData\n";
        // Without this note the linker would make the launcher's stack executable.
        out += ".section .note.GNU-stack,\"\",@progbits\n";
    }
    return out;
}

std::string rcStringEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"') {
            out += "\"\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string fillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values,
                         const std::string& templateName) {
    static const std::regex placeholder("@([A-Z][A-Z0-9_]*)@");
    std::string out;
    auto position = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        const std::smatch& match = *it;
        std::string key = match[1].str();
        auto value = std::find_if(values.begin(), values.end(), [&](const auto& pair) { return pair.first == key; });
        if (value == values.end()) throw Error("unknown placeholder @" + key + "@ in " + templateName);
        out.append(position, match[0].first);
        out += value->second;
        position = match[0].second;
    }
    out.append(position, text.cend());
    return out;
}

std::string productFromMain(const std::string& mainName) {
    std::string base = mainName.substr(mainName.find_last_of("/\\") + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

namespace {

// The settings as the launcher gets them, with every default filled in and checked.
struct ResolvedTexts {
    std::string spec;
    std::string product;
    bool prune;
};

ResolvedTexts resolveTexts(const LauncherSettings& settings, const std::string& mainName) {
    ResolvedTexts texts;
    texts.spec = settings.spec.empty() ? defaultTemplate(settings.target) : settings.spec;
    utf8Checked(texts.spec, "--spec");
    checkTemplate(texts.spec, settings.target);
    texts.product = settings.product.empty() ? productFromMain(mainName) : settings.product;
    utf8Checked(texts.product, "--product");
    texts.prune = settings.prune.value_or(defaultPrune(texts.spec, settings.target));
    return texts;
}

std::array<uint8_t, 32> blockIdentity(const std::string& block, uint64_t size) {
    FileDescriptor fd(open(block.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throwSystemError("cannot read " + printable(block));
    Sha256 hash;
    Progress progress("hashing the block", size);
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t done = 0;
    while (size_t got = readFull(fd.get(), chunk.data(), chunk.size(), printable(block))) {
        hash.update(chunk.data(), got);
        progress.update(done += got);
    }
    return hash.finish();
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
    // The product's default needs the main program's name, which a ready block gives later.
    if (!settings.spec.empty() || settings.attachedData.empty()) resolveTexts(settings, settings.pack.mainRelative);
    utf8Checked(settings.appVersion, "--app-version");
    utf8Checked(settings.fileVersion, "--file-version");
    utf8Checked(settings.productVersion, "--product-version");
    if (settings.target == Target::Windows) parseFileVersion(settings.fileVersion);
}

std::string stagedLibrary(const LauncherSettings& settings) {
    std::string stage = stageDirectory(settings);
    std::vector<std::string> staged = {"libtalvir_launcher.a", "libzstd.a", "libz.a"};
    if (settings.target == Target::Windows) {
        staged.push_back("launcher.rc.in");
        staged.push_back("launcher.manifest.in");
        if (settings.icon.empty()) staged.push_back("talvir.ico");
    }
    requireStagedFiles(stage, settings.target, staged);
    return stage;
}

// Packs the tree, or takes the ready block; returns the block's path and the main program's name.
std::pair<std::string, std::string> blockFor(const LauncherSettings& settings, const std::string& workDirectory,
                                             const PendingFile& pending, LauncherSummary& summary) {
    if (!settings.attachedData.empty()) {
        std::string block = absolutePath(settings.attachedData);
        std::string mainName = takeReadyBlock(settings, block, summary);
        return {block, mainName.empty() ? settings.attachedData : mainName};
    }
    std::string block = workDirectory + "/attached.qev";
    PackRequest request = settings.pack;
    request.tree.target = settings.target;
    request.otherOutputs = {summary.output, pending.temporaryPath()};
    BlockSummary packed = packDirectory(request, block);
    summary.windowSize = uint64_t{1} << packed.windowLog;
    summary.contentKnown = true;
    summary.entries = packed.entries;
    summary.bytes = packed.dataBytes;
    return {block, settings.pack.mainRelative};
}

// The compiler driver's command that links the launcher into pending's temporary file.
std::vector<std::string> linkCommand(const LauncherSettings& settings, const std::string& stage,
                                     const std::vector<std::string>& sources, const PendingFile& pending) {
    bool windows = settings.target == Target::Windows;
    std::vector<std::string> link = windows ? toolCommand("TALVIR_PACK_MINGW_CXX", "x86_64-w64-mingw32-g++-posix")
                                            : toolCommand("CXX", "g++");
    link.insert(link.end(), {"-O2", "-o", pending.temporaryPath()});
    link.insert(link.end(), sources.begin(), sources.end());
    for (const char* library : {"libtalvir_launcher.a", "libzstd.a", "libz.a"}) link.push_back(stage + "/" + library);
    std::vector<std::string> flags = linkFlags(stage, settings.target);
    link.insert(link.end(), flags.begin(), flags.end());
    link.insert(link.end(), settings.linkArguments.begin(), settings.linkArguments.end());
    // The entry point lives in the launcher library, but only the run time's
    // start-up code, linked after it, asks for it: name it up front.
    if (windows) link.push_back("-Wl,--undefined=wWinMain");
    return link;
}

void link(const std::vector<std::string>& command, const LauncherSettings& settings, const std::string& workDirectory,
          const PendingFile& pending, uint64_t blockSize) {
    // The linker sets the launcher's size first and fills it then: the blocks
    // it has written so far show how far it is.
    Progress progress("writing the launcher", blockSize + (1u << 20));
    ToolOptions options;
    options.environment = {{"TMPDIR", workDirectory}};
    options.whileRunning = [&] {
        struct stat written;
        if (stat(pending.temporaryPath().c_str(), &written) == 0) {
            progress.update(std::min<uint64_t>(uint64_t(written.st_blocks) * 512, uint64_t(written.st_size)));
        }
    };
    const char* compilerVariable = settings.target == Target::Windows ? "TALVIR_PACK_MINGW_CXX" : "CXX";
    runOrThrow(command, "linking " + printable(pending.finalPath()), compilerVariable, options);
}

}  // namespace

LauncherSummary buildLauncher(const LauncherSettings& settings) {
    LauncherSummary summary;
    summary.output = settings.target == Target::Windows ? withExeSuffix(settings.output) : settings.output;
    checkBeforeWork(settings, summary.output);
    std::string stage = stagedLibrary(settings);

    TemporaryDirectory work("talvir-pack");
    if (settings.keepTemp) {
        work.keep();
        fprintf(stderr, "talvir-pack: keeping temporary files in %s\n", printable(work.path()).c_str());
    }
    PendingFile pending(summary.output, 0777);
    auto [block, mainName] = blockFor(settings, work.path(), pending, summary);
    ResolvedTexts texts = resolveTexts(settings, mainName);
    struct stat info;
    if (stat(block.c_str(), &info) != 0) throwSystemError("cannot read " + printable(block));
    summary.blockSize = static_cast<uint64_t>(info.st_size);

    std::vector<std::string> sources = {work.path() + "/constants.cpp", work.path() + "/attached.s"};
    writeTextFile(sources[0], constantsSource(settings.target, texts.spec, texts.product, settings.appVersion,
                                              settings.fileVersion, settings.productVersion, summary.blockSize,
                                              blockIdentity(block, summary.blockSize), texts.prune));
    writeTextFile(sources[1], attachedDataAssembly(settings.target, block));
    if (settings.target == Target::Windows) {
        LauncherSettings resourceSettings = settings;
        resourceSettings.product = texts.product;
        sources.push_back(compileResources(resourceSettings, stage, work.path()));
    }
    link(linkCommand(settings, stage, sources, pending), settings, work.path(), pending, summary.blockSize);
    // The linker may have replaced the placeholder file; the result must be executable either way.
    if (chmod(pending.temporaryPath().c_str(), 0777 & ~currentUmask()) != 0) {
        throwSystemError("cannot make " + printable(summary.output) + " executable");
    }
    if (stat(pending.temporaryPath().c_str(), &info) != 0) throwSystemError("cannot read " + printable(summary.output));
    summary.launcherSize = static_cast<uint64_t>(info.st_size);
    pending.commit();
    return summary;
}

}  // namespace pack
