// entry_stream.cpp - names, sizes and checksums taken from an entry stream's decoded bytes.
#include "format/entry_stream.h"

#include <string.h>

bool readEntryBytes(EntryStream& stream, void* destination, size_t count) {
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    while (count != 0) {
        if (stream.position < stream.size) {
            size_t available = stream.size - stream.position;
            size_t take = count < available ? count : available;
            if (bytes != nullptr) {
                memcpy(bytes, stream.data + stream.position, take);
                bytes += take;
            }
            stream.position += take;
            count -= take;
        } else if (!stream.refill(stream)) {
            return false;
        }
    }
    return true;
}

// Unit by unit from the decoded bytes while they hold a whole one; a unit
// split between two pieces goes through readEntryBytes.
size_t readEntryName(EntryStream& stream, uint16_t* destination, size_t capacity) {
    for (size_t length = 0; length < capacity; ++length) {
        uint8_t bytes[2];
        if (stream.size - stream.position >= 2) {
            memcpy(bytes, stream.data + stream.position, 2);
            stream.position += 2;
        } else if (!readEntryBytes(stream, bytes, 2)) {
            return kEntryStreamCutShort;
        }
        destination[length] = (uint16_t)(bytes[0] | bytes[1] << 8);
        if (destination[length] == 0) return length;
    }
    return capacity;
}

bool readEntryFields(EntryStream& stream, EntryFields& fields) {
    uint8_t bytes[kEntrySizeFieldBytes + kEntryChecksumFieldBytes];
    if (!readEntryBytes(stream, bytes, sizeof bytes)) return false;
    fields.size = readLittleEndian64(bytes);
    fields.checksum = readLittleEndian32(bytes + kEntrySizeFieldBytes);
    return true;
}
