// reader.cpp - streaming decoder over the attached data, serving exact-size reads.
//
// The decoder is called only when the unread range is empty and bytes are still
// wanted, so nothing after the entry stream's end marker is ever decoded, and a
// well-formed block's padding and length field are never consumed.
#include "payload/reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "payload/format.h"

PayloadReader payloadReader;

void failPayloadDecoding() {
    puts("Error, couldn't decode attached data.");
    exit(2);
}

namespace {

// Decodes the next piece into the output block; the unread range then holds
// exactly what this call produced, which may be nothing.
void refillOutput() {
    PayloadReader& reader = payloadReader;
    reader.output.pos = 0;
    reader.output.size = kReaderBlockSize;
    size_t result = ZSTD_decompressStream(reader.decoder, &reader.output, &reader.input);
    if (ZSTD_isError(result)) failPayloadDecoding();
    reader.outputFilled = reader.output.pos == kReaderBlockSize;
    reader.output.size = reader.output.pos;
    reader.output.pos = 0;
}

}  // namespace

void openPayloadReader(const uint8_t* frame, size_t size) {
    void* block = malloc(kReaderBlockSize);
    if (block == nullptr) {
        puts("Error, couldn't allocate memory.");
        exit(2);
    }
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder == nullptr) {
        puts("Error, couldn't allocate memory.");
        exit(2);
    }
    payloadReader.decoder = decoder;
    payloadReader.input.src = frame;
    payloadReader.input.size = size;
    payloadReader.input.pos = 0;
    payloadReader.output.dst = block;
    payloadReader.output.size = 0;
    payloadReader.output.pos = 0;
    payloadReader.outputFilled = false;
}

void readPayloadBytes(void* destination, size_t count) {
    PayloadReader& reader = payloadReader;
    uint8_t* target = static_cast<uint8_t*>(destination);
    while (count != 0) {
        if (reader.output.pos < reader.output.size) {
            size_t available = reader.output.size - reader.output.pos;
            size_t take = count < available ? count : available;
            memcpy(target, static_cast<const uint8_t*>(reader.output.dst) + reader.output.pos, take);
            target += take;
            reader.output.pos += take;
            count -= take;
        } else if (reader.input.pos < reader.input.size || reader.outputFilled) {
            refillOutput();
        } else {
            failPayloadDecoding();
        }
    }
}

void closePayloadReader() {
    ZSTD_freeDCtx(payloadReader.decoder);
    payloadReader.decoder = nullptr;
    free(payloadReader.output.dst);
    payloadReader.output.dst = nullptr;
}
