// block.h - layout of the attached data block, shared by the launcher and the producer.
//
// Block:  "QEV" | one Zstandard frame | zero padding | u64 length field
// The padding puts the length field at an offset that is a multiple of 8, and
// the field holds the offset at which it stands (header + frame + padding).
// The frame decodes to the entry stream:
//   entry:  name (UTF-16LE units, '\' between components, then one zero unit)
//           u64 size | u32 checksum | size bytes of data
//   end:    one zero unit where the next name would begin.
// All integers are little-endian. Only the header and the frame are read by
// the launcher; the padding and the length field serve tools that look for a
// block inside an executable.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t kAttachedDataHeader[3] = {0x51, 0x45, 0x56};  // "QEV"
constexpr size_t kAttachedDataHeaderSize = 3;
constexpr size_t kLengthFieldSize = 8;
constexpr size_t kLengthFieldAlignment = 8;

// The entry stream is decoded into one block of this size (ZSTD_DStreamOutSize).
constexpr size_t kReaderBlockSize = 131072;
// Entry data moves through a buffer of this size.
constexpr size_t kEntryChunkSize = 32768;
// The largest decoder window a frame may ask for: 2^27 bytes.
constexpr unsigned kMaxWindowLog = 27;

// A name buffer holds 1023 units and the terminating zero.
constexpr size_t kEntryNameCapacity = 1024;
constexpr size_t kMaxEntryNameUnits = kEntryNameCapacity - 1;
constexpr uint16_t kNameSeparator = 0x5C;  // '\'

constexpr size_t kEntrySizeFieldBytes = 8;
constexpr size_t kEntryChecksumFieldBytes = 4;

// A checksum of 0 means "none available"; a CRC-32 of 0 is stored as 1.
constexpr uint32_t kNoChecksum = 0;
inline uint32_t storedChecksumFromCrc(uint32_t crc) { return crc == 0 ? 1u : crc; }

// Zero bytes between the end of the frame and the length field.
inline uint64_t attachedDataPadding(uint64_t headerAndFrameSize) {
    return (kLengthFieldAlignment - headerAndFrameSize % kLengthFieldAlignment) % kLengthFieldAlignment;
}

inline uint64_t readLittleEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline uint32_t readLittleEndian32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}
