// descriptor.cpp - the stub's build constants, read from the descriptor that talvir-pack filled in.
#include <stdint.h>

#include "core/build_constants.h"

// Labels inside the descriptor (launcher/descriptor.inc), known to this file
// alone: everything else reaches them through the accessors below.
extern "C" {
extern const uint8_t talvirDescriptor[];
extern const int64_t talvirBuildBlockDelta;
extern const uint64_t attachedDataLength;
extern const uint64_t talvirBuildFileSize;
extern const uint8_t talvirBuildBlockIdentity[kBlockIdentitySize];
extern const uint8_t talvirBuildPrune;
extern const uint8_t talvirBuildArgv0Program;
extern const uint8_t talvirBuildCheckContent;
extern const uint8_t talvirBuildCtrlCProgram;
extern const uint8_t talvirBuildPortable;
extern const PathChar talvirBuildSpec[];
extern const PathChar talvirBuildProduct[];
extern const PathChar talvirBuildVersion[];
extern const PathChar talvirBuildFileVersion[];
extern const PathChar talvirBuildProductVersion[];
extern const PathChar talvirBuildArguments[];
}

// The block lies in a read-only part of the image that talvir-pack added; the
// descriptor holds its distance from the descriptor itself, so the place
// holds wherever the system maps the image.
const uint8_t* attachedDataPlace() {
    if (talvirBuildBlockDelta == 0) return nullptr;
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(talvirDescriptor) +
                                            static_cast<uintptr_t>(talvirBuildBlockDelta));
}

uint64_t buildAttachedDataLength() { return attachedDataLength; }
uint64_t buildFileSize() { return talvirBuildFileSize; }
const uint8_t* buildBlockIdentity() { return talvirBuildBlockIdentity; }
bool buildPrune() { return talvirBuildPrune != 0; }
bool buildArgv0Program() { return talvirBuildArgv0Program != 0; }
bool buildCheckContent() { return talvirBuildCheckContent != 0; }
bool buildCtrlCProgram() { return talvirBuildCtrlCProgram != 0; }
bool buildPortable() { return talvirBuildPortable != 0; }
const PathChar* buildSpec() { return talvirBuildSpec; }
const PathChar* buildProduct() { return talvirBuildProduct; }
const PathChar* buildVersion() { return talvirBuildVersion; }
const PathChar* buildFileVersion() { return talvirBuildFileVersion; }
const PathChar* buildProductVersion() { return talvirBuildProductVersion; }
const PathChar* buildArguments() { return talvirBuildArguments; }
