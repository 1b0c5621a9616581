// test_block.h - the test build's attached data and spec, writable so a test can put others in place.
//
// The test build defines the accessors of core/build_constants.h over these
// values (test_block.cpp) and over fixed ones (test_constants.cpp), so that a
// death test's child can run the whole main sequence over any fixture. The
// launcher only ever reads them, through the accessors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/build_constants.h"
#include "platform/platform.h"

constexpr size_t kTestAttachedDataCapacity = 64 * 1024;
constexpr size_t kTestBuildSpecCapacity = 8192;

// What attachedDataPlace() and buildAttachedDataLength() give.
extern uint8_t testAttachedData[kTestAttachedDataCapacity];
extern uint64_t testAttachedDataLength;
// What buildSpec() gives.
extern PathChar testBuildSpec[kTestBuildSpecCapacity];
// What buildBlockIdentity() gives: all zero, no identity, unless a test sets
// one. Without it the launcher keeps no index of the unpacked tree, so every
// start decodes and checks each entry.
extern uint8_t testBlockIdentity[kBlockIdentitySize];

// The test build's own spec: "{CACHE_DIR}", then Holmbrand, QuorvaneVessik
// and "{VERSION}", each after the target's separator.
extern const char* const kTestBuildSpec;
