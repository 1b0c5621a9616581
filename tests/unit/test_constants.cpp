// test_constants.cpp - the build texts and switches of the test build; the spec and block are in test_block.cpp.
#include "core/build_constants.h"

// The three version texts differ on purpose, so that a key that reads the
// wrong one shows.
const PathChar* buildProduct() { return PATH_TEXT("Quorvane Vessik"); }
const PathChar* buildVersion() { return PATH_TEXT("1.0.1"); }
const PathChar* buildFileVersion() { return PATH_TEXT("1.0.1.0"); }
const PathChar* buildProductVersion() { return PATH_TEXT("1.0.1-unit"); }
// No leading arguments.
const PathChar* buildArguments() { return PATH_TEXT(""); }

// Unknown size: the check of the launcher's own file is left out. No pruning.
uint64_t buildFileSize() { return 0; }
bool buildPrune() { return false; }
bool buildCtrlCProgram() { return false; }
bool buildPortable() { return false; }
bool buildArgv0Program() { return false; }
bool buildCheckContent() { return false; }
