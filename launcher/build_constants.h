// build_constants.h - what a launcher build fixes: the spec, its texts and the attached data.
//
// The launcher library leaves these undefined. Each launcher is linked with a
// small generated source that defines them (see talvir-pack build), so one
// prebuilt library serves every application.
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

// The attached data block in read-only data, and its total length in bytes.
extern const uint8_t attachedData[];
extern const uint64_t attachedDataLength;
}
