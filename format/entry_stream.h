// entry_stream.h - the fields of an entry stream (name, size, checksum) read from its decoded bytes, by launcher and producer alike.
//
// The owner decodes; this reads. Nothing here allocates, throws or stops the
// process: a stream that gives out is reported to the caller, which turns it
// into its own failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/block.h"

// Decoded bytes of an entry stream: data[position, size) is not yet taken.
// refill is called only once they are all taken; it replaces them with the
// next decoded piece (which may be empty) and returns false when there is
// none: the stream ends there, is cut short or cannot be decoded (its owner
// knows which).
struct EntryStream {
    const uint8_t* data;
    size_t position;
    size_t size;
    bool (*refill)(EntryStream& stream);
    void* owner;  // for refill
};

// What readEntryName returns when the stream gives out inside a name.
constexpr size_t kEntryStreamCutShort = SIZE_MAX;

// Reads the units of a name (16-bit, little-endian) into destination, up to
// and including its zero unit: the number of units before it. capacity when
// none of the first capacity units is zero; then nothing more is read.
// kEntryStreamCutShort when the stream gives out first.
size_t readEntryName(EntryStream& stream, uint16_t* destination, size_t capacity);

// Takes exactly count bytes into destination, or past them when destination
// is null; false when the stream gives out first.
bool readEntryBytes(EntryStream& stream, void* destination, size_t count);

// The fields that follow an entry's name.
struct EntryFields {
    uint64_t size;
    uint32_t checksum;
};

// False when the stream gives out inside them.
bool readEntryFields(EntryStream& stream, EntryFields& fields);
