// reader.cpp - streaming decoder over the attached data, serving exact-size reads.
//
// The decoder is called only when the unread range is empty and bytes are still
// wanted, so nothing after the entry stream's end marker is ever decoded, and a
// well-formed block's padding and length field are never consumed.
// The decoder's memory comes from the platform (ZSTD_createDCtx_advanced is
// part of zstd's static-library interface).
#define ZSTD_STATIC_LINKING_ONLY
#include "payload/reader.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/reports.h"
#include "format/block.h"
#include "format/entry_stream.h"
#include "platform/platform.h"

PayloadReader payloadReader;

namespace {

void (*payloadFailureStep)();

}  // namespace

void setPayloadFailureStep(void (*step)()) { payloadFailureStep = step; }

void failPayloadDecoding() {
    if (payloadFailureStep != nullptr) payloadFailureStep();
    reportFailure(kFailureDamagedBlock);
}

namespace {

// The window is most of what a start touches: taken from the platform, its
// first touches cost far fewer page faults than the heap's. The output block
// comes from there too, for its alignment: the decoder copies everything it
// produces into it.
void* allocateForDecoder(void*, size_t size) { return platformAllocate(size); }
void freeForDecoder(void*, void* block) { platformFree(block); }

// The attached data is read once, front to back: what the decoder has taken
// is let go of in steps of this size, so that a start holds the decoder's
// window and little of the block besides. A page fault maps the pages around
// it too, some of them just let go: each step goes back over the one before,
// or those pages stay for the whole start (about a tenth of the block).
constexpr size_t kForgetStep = 1u << 20;
size_t inputForgotten;

void forgetConsumedInput() {
    const ZSTD_inBuffer& input = payloadReader.input;
    if (input.pos - inputForgotten < kForgetStep) return;
    size_t from = inputForgotten > kForgetStep ? inputForgotten - kForgetStep : 0;
    platformForgetReadBytes(static_cast<const uint8_t*>(input.src) + from, input.pos - from);
    inputForgotten = input.pos;
}

// Decodes the next piece into the output block; the unread range then holds
// exactly what this call produced, which may be nothing. False when the
// frame cannot be decoded.
bool refillOutput() {
    PayloadReader& reader = payloadReader;
    reader.output.pos = 0;
    reader.output.size = kReaderBlockSize;
    size_t result = ZSTD_decompressStream(reader.decoder, &reader.output, &reader.input);
    if (ZSTD_isError(result)) return false;
    forgetConsumedInput();
    reader.outputFilled = reader.output.pos == kReaderBlockSize;
    reader.output.size = reader.output.pos;
    reader.output.pos = 0;
    return true;
}

// The entry stream's view of the output block: called once all of it is
// taken; false when the frame has no more or cannot be decoded.
bool refillPayloadStream(EntryStream& stream) {
    PayloadReader& reader = payloadReader;
    reader.output.pos = stream.position;
    if (reader.input.pos == reader.input.size && !reader.outputFilled) return false;
    if (!refillOutput()) return false;
    stream.position = 0;
    stream.size = reader.output.size;
    return true;
}

EntryStream payloadStream() {
    const PayloadReader& reader = payloadReader;
    return EntryStream{static_cast<const uint8_t*>(reader.output.dst), reader.output.pos, reader.output.size,
                       refillPayloadStream, nullptr};
}

// Hands out the next count bytes in order, to destination when there is one.
void takePayloadBytes(uint8_t* destination, size_t count) {
    EntryStream stream = payloadStream();
    bool whole = readEntryBytes(stream, destination, count);
    payloadReader.output.pos = stream.position;
    if (!whole) failPayloadDecoding();
}

}  // namespace

void openPayloadReader(const uint8_t* frame, size_t size) {
    // A reader that was never closed (a process that unpacks block after
    // block) keeps its block and decoder, with its window: reset, they serve
    // the next frame as new ones would.
    void* block = payloadReader.output.dst;
    if (block == nullptr) block = platformAllocate(kReaderBlockSize);
    if (block == nullptr) {
        reportFailure(kFailureNoMemory);
    }
    payloadReader.output.dst = block;
    ZSTD_DCtx* decoder = payloadReader.decoder;
    if (decoder != nullptr) {
        ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
    } else {
        decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, freeForDecoder, nullptr});
    }
    if (decoder == nullptr) {
        reportFailure(kFailureNoMemory);
    }
    payloadReader.decoder = decoder;
    payloadReader.input.src = frame;
    payloadReader.input.size = size;
    payloadReader.input.pos = 0;
    inputForgotten = 0;
    payloadReader.output.size = 0;
    payloadReader.output.pos = 0;
    payloadReader.outputFilled = false;
}

void readPayloadBytes(void* destination, size_t count) {
    takePayloadBytes(static_cast<uint8_t*>(destination), count);
}

void skipPayloadBytes(size_t count) { takePayloadBytes(nullptr, count); }

size_t readPayloadName(uint16_t* destination, size_t capacity) {
    EntryStream stream = payloadStream();
    size_t length = readEntryName(stream, destination, capacity);
    payloadReader.output.pos = stream.position;
    if (length == kEntryStreamCutShort) failPayloadDecoding();
    return length;
}

EntryFields readPayloadFields() {
    EntryStream stream = payloadStream();
    EntryFields fields;
    bool whole = readEntryFields(stream, fields);
    payloadReader.output.pos = stream.position;
    if (!whole) failPayloadDecoding();
    return fields;
}

void closePayloadReader() {
    ZSTD_freeDCtx(payloadReader.decoder);
    payloadReader.decoder = nullptr;
    platformFree(payloadReader.output.dst);
    payloadReader.output.dst = nullptr;
}
