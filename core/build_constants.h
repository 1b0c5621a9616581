// build_constants.h - what a launcher build fixes: the spec, its texts and the attached data, each through its accessor.
//
// The launcher core only declares these. A stub defines them over labels
// inside its descriptor (launcher/descriptor.cpp), which talvir-pack fills in
// when it adds the block to a copy of the stub, so one prebuilt stub serves
// every application. A test build defines them over values of its own,
// which its tests may change.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Zero-terminated texts of the build.
const PathChar* buildSpec();
const PathChar* buildProduct();
const PathChar* buildVersion();
const PathChar* buildFileVersion();
const PathChar* buildProductVersion();
// The leading arguments: each zero-terminated, the last followed by an empty one.
const PathChar* buildArguments();

// The attached data block in read-only data (null when none is attached).
const uint8_t* attachedDataPlace();
// The attached data block's total length in bytes.
uint64_t buildAttachedDataLength();

constexpr size_t kBlockIdentitySize = 32;

// The block's identity: the SHA-256 of the whole block (kBlockIdentitySize
// bytes), computed when the launcher is built. The index of an unpacked tree
// is trusted only for the block it was made from. All zero: the launcher
// keeps no index.
const uint8_t* buildBlockIdentity();

// The size in bytes of the launcher file as it was written. A launcher whose
// own file is shorter (an interrupted download or copy) would read pages of
// its block that are not there. 0: not known, nothing is checked.
uint64_t buildFileSize();

// Once its own tree is complete, a start removes the other trees of the same
// product beside it that no running program uses.
bool buildPrune();

// The program's argv[0] is its own path in the tree instead of the
// launcher's (POSIX), for interpreters that find their home from it.
bool buildArgv0Program();

// Every start checks every file of its tree by its content, never trusting a
// file because its metadata is what was recorded.
bool buildCheckContent();

// Windows: while the program runs, Ctrl+C and Ctrl+Break are its own to
// handle; the launcher goes on waiting for it, however long it takes.
bool buildCtrlCProgram();

// Windows: a target on a volume without persistent ACLs (FAT, exFAT) is
// accepted when it is the volume of the launcher file itself.
bool buildPortable();
