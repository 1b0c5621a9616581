// crc32_zlib.cpp - CRC-32 through zlib, for targets without a libdeflate build.
#include "payload/crc32.h"

#include <zlib.h>

uint32_t updateCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    return (uint32_t)crc32_z(crc, data, size);
}
