// descriptor.cpp - the attached data's place, from the descriptor that talvir-pack filled in.
#include <stdint.h>

#include "core/build_constants.h"

extern "C" {
extern const uint8_t talvirDescriptor[];
extern const int64_t talvirBuildBlockDelta;
}

// The block lies in a read-only part of the image that talvir-pack added; the
// descriptor holds its distance from the descriptor itself, so the place
// holds wherever the system maps the image.
const uint8_t* attachedDataPlace() {
    if (talvirBuildBlockDelta == 0) return nullptr;
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(talvirDescriptor) +
                                            static_cast<uintptr_t>(talvirBuildBlockDelta));
}
