// test_block.h - the test build's attached data and spec, writable so a test can put others in place.
//
// core/build_constants.h declares these as read-only constants; the test
// build defines them in writable storage instead (test_block.cpp), so that a
// death test's child can run the whole main sequence over any fixture. The
// launcher only ever reads them. Never include this header together with
// core/build_constants.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

constexpr size_t kTestAttachedDataCapacity = 64 * 1024;
constexpr size_t kTestBuildSpecCapacity = 8192;

extern "C" {
extern uint8_t attachedData[kTestAttachedDataCapacity];
extern uint64_t attachedDataLength;
extern PathChar talvirBuildSpec[kTestBuildSpecCapacity];
}

// The test build's own spec: "{CACHE_DIR}", then Holmbrand, QuorvaneVessik
// and "{VERSION}", each after the target's separator.
extern const char* const kTestBuildSpec;
