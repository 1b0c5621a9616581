// launcher_image.cpp - the kind of an image, and where a launcher keeps its block (from its descriptor).
#include "pack/image/launcher_image.h"

#include <string.h>

#include <string>

#include "pack/support/errors.h"
#include "pack/image/image.h"

namespace pack {

namespace {

uint32_t read32(const uint8_t* data) { return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24; }

bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

bool isPeImage(const uint8_t* data, size_t size) {
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return false;
    uint32_t pe = read32(data + 0x3C);
    return fits(pe, 24, size) && memcmp(data + pe, "PE\0\0", 4) == 0;
}

bool isElfImage(const uint8_t* data, size_t size) { return size >= 4 && memcmp(data, "\x7f" "ELF", 4) == 0; }

LauncherBlockPlace findLauncherBlock(const uint8_t* data, size_t size) {
    LauncherBlockPlace place;
    place.isImage = isElfImage(data, size) || isPeImage(data, size);
    if (!place.isImage) return place;
    // The launcher's descriptor says where its block lies (pack/image/locate.cpp).
    if (std::optional<image::BlockPlace> found = image::blockPlaceInLauncher(data, size)) {
        place.found = true;
        place.offset = found->offset;
        place.size = found->length;
    }
    return place;
}

}  // namespace pack
