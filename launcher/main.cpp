// main.cpp - the launcher's main sequence: prepare, fix the target directory, unpack, run the child.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/build_constants.h"
#include "launcher/launcher.h"
#include "payload/extract.h"
#include "payload/index.h"
#include "payload/reader.h"
#include "platform/executable.h"
#include "platform/text.h"
#include "spec/spec.h"

WidePath targetDirectory;
uint16_t entryName[kEntryNameCapacity];
PathChar executableDirectory[kExecutableDirectoryCapacity];
FileHandle targetDirectoryLock = kInvalidFile;

namespace {

constexpr size_t kNumberCapacity = 128;

void prepareEnvironment() {
    platformPrepareLibrarySearch();
    // Values inherited from whatever started the launcher are never taken over.
    setEnvironmentValue("TALVIR_ONEFILE_START", nullptr);
    setEnvironmentValue("TALVIR_ONEFILE_TIME_US", nullptr);
    setEnvironmentValue("TALVIR_ONEFILE_RANDOM", nullptr);
    char narrow[kNumberCapacity];
    snprintf(narrow, sizeof narrow, "%lld", (long long)platformProcessId());
    PathChar processId[kNumberCapacity];
    processId[0] = 0;
    appendNarrowAsWide(processId, narrow, kNumberCapacity);
    setEnvironmentValue("TALVIR_ONEFILE_PARENT", processId);
}

void fixTargetDirectory() {
    if (!expandTargetSpec(targetDirectory, talvirBuildSpec, kWidePathCapacity)) {
        reportSpecExpansionFailure(talvirBuildSpec);
    }
    static WidePath absolute;
    size_t length = platformGetFullPath(targetDirectory, absolute, kWidePathCapacity);
    if (length < 1 || length > kWidePathCapacity - 1) platformAbort();
    memcpy(targetDirectory, absolute, (length + 1) * sizeof(PathChar));
}

// Reads the next name into entryName. False at the end marker. A name without
// its zero unit within the buffer, or one that breaks the name rules, is a
// damaged block: nothing is written for it.
bool readEntryName() {
    size_t length = 0;
    for (;;) {
        if (length == kEntryNameCapacity) failPayloadDecoding();
        uint8_t bytes[2];
        readPayloadBytes(bytes, 2);
        uint16_t unit = (uint16_t)(bytes[0] | bytes[1] << 8);
        entryName[length] = unit;
        if (unit == 0) break;
        ++length;
    }
    if (length == 0) return false;
    EntryNameRules rules = kPlatformIsWindows ? kWindowsNameRules : kPosixNameRules;
    if (!isAcceptableEntryName(entryName, length, rules)) failPayloadDecoding();
    return true;
}

// Another user must not be able to swap the tree for one of theirs, e.g.
// below a shared temporary folder.
void refuseSharedTargetDirectory() {
    if (platformIsPrivateDirectory(targetDirectory)) return;
    fprintf(stderr,
            "Error, refusing target directory '" PATH_FORMAT "': another user owns it or can write to it.\n",
            targetDirectory);
    exit(2);
}

// Launchers of one application started together take turns at unpacking. The
// lock file lies beside the target directory, so the tree holds exactly the
// payload. Where it cannot be made nothing can be written there either: the
// entries are then only verified, and a write would fail with its own message.
void lockTargetDirectory() {
    static WidePath lockPath;
    lockPath[0] = 0;
    appendWideString(lockPath, targetDirectory, kWidePathCapacity);
    appendWideString(lockPath, PATH_TEXT(".lock"), kWidePathCapacity);
    ensureParentDirectories(lockPath);
    refuseSharedTargetDirectory();
    targetDirectoryLock = platformAcquireLock(lockPath);
}

void publishExecutableDirectory() {
    executableDirectory[0] = 0;
    appendWideString(executableDirectory, getExecutablePath(), kExecutableDirectoryCapacity);
    long folder = folderLength(executableDirectory, textLength(executableDirectory));
    if (folder >= 0) executableDirectory[folder] = 0;
    setEnvironmentValue("TALVIR_ONEFILE_DIRECTORY", executableDirectory);
}

}  // namespace

void unpackAttachedData(const uint8_t* data, uint64_t length) {
    if (length < kAttachedDataHeaderSize || memcmp(data, kAttachedDataHeader, kAttachedDataHeaderSize) != 0) {
        puts("Error, couldn't find attached data header.");
        exit(2);
    }
    openPayloadReader(data + kAttachedDataHeaderSize, (size_t)(length - kAttachedDataHeaderSize));
    lockTargetDirectory();
    // A tree recorded in place by an earlier start is checked file by file
    // without decoding; otherwise every entry is decoded and checked or written.
    if (!findUnpackedTreeInPlace()) {
        beginExtraction();
        while (readEntryName()) extractEntry();
        finishExtraction();
        recordUnpackedTree();
    }
    platformReleaseLock(targetDirectoryLock);
    targetDirectoryLock = kInvalidFile;
    closePayloadReader();
}

int launcherMain() {
    const PathChar* programName = platformProgramName();
    prepareEnvironment();
    fixTargetDirectory();
    if (!platformInstallConsoleHandler(consoleControlHandler)) {
        puts("Error, failed to register signal handler.");
        exit(2);
    }
    unpackAttachedData(attachedData, attachedDataLength);
    publishExecutableDirectory();
    setEnvironmentValue("TALVIR_ORIGINAL_ARGV0", programName);
    return runChild();
}
