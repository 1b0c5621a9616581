// launcher_image.cpp - where a launcher keeps its block (from its descriptor).
#include "pack/image/launcher_image.h"

#include "pack/image/image.h"

namespace pack {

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
