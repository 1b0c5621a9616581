// main.cpp - the launcher's main sequence: prepare, fix the target directory, unpack, run the child.
#include <stdio.h>
#include <string.h>

#include "core/build_constants.h"
#include "core/executable.h"
#include "format/names.h"
#include "launcher/launcher.h"
#include "launcher/tree.h"
#include "payload/extract.h"
#include "payload/index.h"
#include "payload/reader.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "template/template.h"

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
    if (!expandTargetSpec(targetDirectory, buildSpec(), kWidePathCapacity)) {
        reportFailureAboutPath(kFailureSpecExpansion, buildSpec());
    }
    static WidePath absolute;
    size_t length = platformGetFullPath(targetDirectory, absolute, kWidePathCapacity);
    // The launcher's own names inside the target must fit as well.
    if (length < 1 || length > kWidePathCapacity - 1 - kStateRoom) platformAbort();
    memcpy(targetDirectory, absolute, (length + 1) * sizeof(PathChar));
}

// A launcher cut short (an interrupted download or copy) would read pages of
// its block that are not in its file: it says so before touching the block.
void checkOwnFile() {
    if (buildFileSize() == 0) return;
    uint64_t size = 0;
    if (!platformGetFileSize(getExecutablePath(), &size)) return;
    if (size >= buildFileSize()) return;
    reportFailureWithSizes(kFailureShortFile, buildFileSize(), size);
}

// Reads the next name into entryName. False at the end marker. A name without
// its zero unit within the buffer, or one that breaks the name rules, is a
// damaged block: nothing is written for it.
bool readEntryName() {
    size_t length = readPayloadName(entryName, kEntryNameCapacity);
    if (length == kEntryNameCapacity) failPayloadDecoding();
    if (length == 0) return false;
    EntryNameRules rules = kPlatformIsWindows ? kWindowsNameRules : kPosixNameRules;
    if (!isAcceptableEntryName(entryName, length, rules)) failPayloadDecoding();
    return true;
}

void publishExecutableDirectory() {
    executableDirectory[0] = 0;
    appendWideString(executableDirectory, getExecutablePath(), kExecutableDirectoryCapacity);
    long folder = folderLength(executableDirectory, textLength(executableDirectory));
    if (folder >= 0) executableDirectory[folder] = 0;
    setEnvironmentValue("TALVIR_ONEFILE_DIRECTORY", executableDirectory);
    setEnvironmentValue("TALVIR_ONEFILE_LAUNCHER", getExecutablePath());
}

}  // namespace

void unpackAttachedData(const uint8_t* data, uint64_t length) {
    // A start that finds its tree in place reads nothing of the block but
    // its header.
    platformExpectMappedReading(data, (size_t)length, MappedReading::kFewPages);
    if (length < kAttachedDataHeaderSize || memcmp(data, kAttachedDataHeader, kAttachedDataHeaderSize) != 0) {
        reportFailure(kFailureNoHeader);
    }
    // Returns holding the tree's locks, or has ended the start with the
    // refusal: no entry is checked, written or run without them.
    openTargetTree();
    // A tree recorded in place by an earlier start is checked file by file
    // without decoding; otherwise every entry is decoded and checked or
    // written. The decoder is set up only then: a warm start allocates
    // nothing for it, so it frees nothing while the checkers still run (each
    // page given back then costs a flush of every core they ran on).
    bool inPlace = findUnpackedTreeInPlace(readStateRecords);
    platformExpectMappedReading(data, (size_t)length, MappedReading::kWhole);
    if (!inPlace) {
        openPayloadReader(data + kAttachedDataHeaderSize, (size_t)(length - kAttachedDataHeaderSize));
        beginExtraction();
        while (readEntryName()) extractEntry();
        finishExtraction();
        recordUnpackedTree();
    }
}

int launcherMain() {
    const PathChar* programName = platformProgramName();
    prepareEnvironment();
    checkOwnFile();
    fixTargetDirectory();
    if (!installConsoleControl()) reportFailure(kFailureNoConsoleControl);
    unpackAttachedData(attachedDataPlace(), buildAttachedDataLength());
    finishUnpacking();
    closePayloadReader();
    removeOldTrees();
    publishExecutableDirectory();
    setEnvironmentValue("TALVIR_ORIGINAL_ARGV0", programName);
    keepTreeInUse();
    return runChild();
}
