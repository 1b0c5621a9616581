// crc32_libdeflate.cpp - CRC-32 through libdeflate, whose carry-less multiplication code is several times faster than zlib's.
#include "payload/crc32.h"

#include <libdeflate.h>

uint32_t updateCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    return libdeflate_crc32(crc, data, size);
}
