// test_block.cpp - the test build's attached data and spec, in writable storage (see test_block.h).
#include "test_block.h"

#include <string.h>

#include "core/build_constants.h"

const char* const kTestBuildSpec = "{CACHE_DIR}/Holmbrand/QuorvaneVessik/{VERSION}";

// The smallest well-formed block: the header, a frame holding only the end
// marker (one raw block of two zero bytes), padding and the length field.
alignas(8) uint8_t testAttachedData[kTestAttachedDataCapacity] = {
    0x51, 0x45, 0x56,                    // "QEV"
    0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88,  // frame header: no content size, window 2^27
    0x11, 0x00, 0x00, 0x00, 0x00,        // last raw block of 2 bytes: the end marker
    0x00, 0x00,                          // padding
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length field: 16
};
uint64_t testAttachedDataLength = 24;
PathChar testBuildSpec[kTestBuildSpecCapacity];
uint8_t testBlockIdentity[kBlockIdentitySize];

// A stub finds its block through its descriptor; the test build's lies here.
const uint8_t* attachedDataPlace() { return testAttachedData; }
uint64_t buildAttachedDataLength() { return testAttachedDataLength; }
const PathChar* buildSpec() { return testBuildSpec; }
const uint8_t* buildBlockIdentity() { return testBlockIdentity; }

namespace {

// The spec is written with the target's separator, as a build writes it.
bool fillBuildSpec() {
    size_t length = strlen(kTestBuildSpec);
    for (size_t i = 0; i <= length; ++i) {
        testBuildSpec[i] = kTestBuildSpec[i] == '/' ? kPathSeparator : (PathChar)kTestBuildSpec[i];
    }
    return true;
}

const bool buildSpecFilled = fillBuildSpec();

}  // namespace
