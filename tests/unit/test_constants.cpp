// test_constants.cpp - the build texts of the test build; the spec and block are in test_block.cpp.
#include "core/build_constants.h"

// The three version texts differ on purpose, so that a key that reads the
// wrong one shows.
extern "C" {
// No block identity: the launcher keeps no index of the unpacked tree, so
// every start decodes and checks each entry.
extern const uint8_t talvirBuildBlockIdentity[32];
const uint8_t talvirBuildBlockIdentity[32] = {};

const PathChar talvirBuildProduct[] = PATH_TEXT("Quorvane Vessik");
const PathChar talvirBuildVersion[] = PATH_TEXT("1.0.1");
const PathChar talvirBuildFileVersion[] = PATH_TEXT("1.0.1.0");
const PathChar talvirBuildProductVersion[] = PATH_TEXT("1.0.1-unit");
// No leading arguments.
const PathChar talvirBuildArguments[] = {0};

// Unknown size: the check of the launcher's own file is left out. No pruning.
const uint64_t talvirBuildFileSize = 0;
const uint8_t talvirBuildPrune = 0;
const uint8_t talvirBuildCtrlCProgram = 0;
const uint8_t talvirBuildPortable = 0;
const uint8_t talvirBuildArgv0Program = 0;
const uint8_t talvirBuildCheckContent = 0;
}
