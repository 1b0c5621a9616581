// fuzz_constants.cpp - build constants for the fuzz target; the attached data comes from the fuzzer.
#include "core/build_constants.h"

extern "C" {
const PathChar talvirBuildSpec[] = "{HOME}/target";
const PathChar talvirBuildProduct[] = "Quorvane Vessik";
const PathChar talvirBuildVersion[] = "1.0.1";
const PathChar talvirBuildFileVersion[] = "1.0.1";
const PathChar talvirBuildProductVersion[] = "1.0.1";
const PathChar talvirBuildArguments[] = "";
const uint8_t attachedData[] = {0x51, 0x45, 0x56};
const uint64_t attachedDataLength = sizeof attachedData;
// All zero: the fuzzed runs keep no index.
const uint8_t talvirBuildBlockIdentity[32] = {};
const uint64_t talvirBuildFileSize = 0;
const uint8_t talvirBuildPrune = 0;
const uint8_t talvirBuildCtrlCProgram = 0;
const uint8_t talvirBuildPortable = 0;
const uint8_t talvirBuildArgv0Program = 0;
const uint8_t talvirBuildCheckContent = 0;
}

const uint8_t* attachedDataPlace() { return attachedData; }
