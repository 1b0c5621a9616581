// build_constants.h - what a launcher build fixes: the spec, its texts and the attached data.
//
// The launcher core leaves these undefined. In a stub they are labels inside
// its descriptor (format/descriptor_layout.h), which talvir-pack fills in
// when it adds the block to a copy of the stub, so one prebuilt stub serves
// every application.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

extern "C" {
// Zero-terminated texts of the build.
extern const PathChar talvirBuildSpec[];
extern const PathChar talvirBuildProduct[];
extern const PathChar talvirBuildVersion[];
extern const PathChar talvirBuildFileVersion[];
extern const PathChar talvirBuildProductVersion[];
// The leading arguments: each zero-terminated, the last followed by an empty one.
extern const PathChar talvirBuildArguments[];

// The attached data block's total length in bytes.
extern const uint64_t attachedDataLength;

// The block's identity: the SHA-256 of the whole block, computed when the
// launcher is built. The index of an unpacked tree is trusted only for the
// block it was made from. All zero: the launcher keeps no index.
extern const uint8_t talvirBuildBlockIdentity[32];

// The size in bytes of the launcher file as it was written. A launcher whose
// own file is shorter (an interrupted download or copy) would read pages of
// its block that are not there. 0: not known, nothing is checked.
extern const uint64_t talvirBuildFileSize;

// 1: once its own tree is complete, a start removes the other trees of the
// same product beside it that no running program uses.
extern const uint8_t talvirBuildPrune;

// 1: the program's argv[0] is its own path in the tree instead of the
// launcher's (POSIX), for interpreters that find their home from it.
extern const uint8_t talvirBuildArgv0Program;

// 1: every start checks every file of its tree by its content, never
// trusting a file because its metadata is what was recorded.
extern const uint8_t talvirBuildCheckContent;

// 1 (Windows): while the program runs, Ctrl+C and Ctrl+Break are its own to
// handle; the launcher goes on waiting for it, however long it takes.
extern const uint8_t talvirBuildCtrlCProgram;

// 1 (Windows): a target on a volume without persistent ACLs (FAT, exFAT) is
// accepted when it is the volume of the launcher file itself.
extern const uint8_t talvirBuildPortable;
}

// The attached data block in read-only data (null when none is attached).
const uint8_t* attachedDataPlace();

constexpr size_t kBlockIdentitySize = 32;
