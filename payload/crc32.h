// crc32.h - the standard CRC-32 (as zlib computes it) over a file's content, piece by piece.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The CRC-32 of the bytes before data, extended by size more bytes. Starting
// from 0, it gives the same value as zlib's crc32 over the whole content. The
// build picks the implementation (crc32_libdeflate.cpp or crc32_zlib.cpp).
uint32_t updateCrc32(uint32_t crc, const uint8_t* data, size_t size);

// The CRC-32 of two pieces one after the other, from the CRC-32 of each and
// the second one's length (the same value as zlib's crc32_combine).
uint32_t combineCrc32(uint32_t first, uint32_t second, uint64_t secondLength);
