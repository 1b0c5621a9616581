// fuzz_constants.cpp - build constants for the fuzz target; the attached data comes from the fuzzer.
#include "core/build_constants.h"

namespace {

const uint8_t kHeaderOnly[] = {0x51, 0x45, 0x56};
// All zero: the fuzzed runs keep no index.
const uint8_t kNoIdentity[kBlockIdentitySize] = {};

}  // namespace

const PathChar* buildSpec() { return "{HOME}/target"; }
const PathChar* buildProduct() { return "Quorvane Vessik"; }
const PathChar* buildVersion() { return "1.0.1"; }
const PathChar* buildFileVersion() { return "1.0.1"; }
const PathChar* buildProductVersion() { return "1.0.1"; }
const PathChar* buildArguments() { return ""; }
const uint8_t* attachedDataPlace() { return kHeaderOnly; }
uint64_t buildAttachedDataLength() { return sizeof kHeaderOnly; }
const uint8_t* buildBlockIdentity() { return kNoIdentity; }
uint64_t buildFileSize() { return 0; }
bool buildPrune() { return false; }
bool buildCtrlCProgram() { return false; }
bool buildPortable() { return false; }
bool buildArgv0Program() { return false; }
bool buildCheckContent() { return false; }
