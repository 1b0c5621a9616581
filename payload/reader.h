// reader.h - the payload stream reader: the entry stream decoded in exact-size pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include "format/entry_stream.h"

struct PayloadReader {
    ZSTD_DCtx* decoder;
    // Source: the frame and everything after it up to the end of the block.
    // The position advances only inside the decoder.
    ZSTD_inBuffer input;
    // Between decoder calls this describes the unread range of the output
    // block: size is what the last call produced, pos what was handed out.
    ZSTD_outBuffer output;
    // The last decoder call filled the whole block, so it may hold more.
    bool outputFilled;
};

extern PayloadReader payloadReader;

// Opens the reader on the bytes that follow the header. Ends the process with
// "Error, couldn't allocate memory." (exit 2) when it cannot allocate.
void openPayloadReader(const uint8_t* frame, size_t size);

// Delivers exactly count (>= 1) bytes of the entry stream into destination, or
// ends the process with "Error, couldn't decode attached data." (exit 2).
void readPayloadBytes(void* destination, size_t count);

// Consumes exactly count bytes of the entry stream as readPayloadBytes would,
// without copying them anywhere: for data whose file is already in place.
void skipPayloadBytes(size_t count);

// Reads the units of a name (16-bit, little-endian) into destination, up to
// and including its zero unit: the number of units before it. capacity when
// none of the first capacity units is zero; then nothing more is read. Ends
// the process as readPayloadBytes does.
size_t readPayloadName(uint16_t* destination, size_t capacity);

// Reads the size and checksum that follow a name. Ends the process as
// readPayloadBytes does.
EntryFields readPayloadFields();

void closePayloadReader();

// Prints "Error, couldn't decode attached data." and exits with status 2: the
// end of every read that finds the block damaged or cut short. The step set
// with setPayloadFailureStep runs first.
[[noreturn]] void failPayloadDecoding();

// What must happen before a damaged block is reported (work still under way
// on the entries read so far finished, a temporary removed); null for nothing.
void setPayloadFailureStep(void (*step)());
