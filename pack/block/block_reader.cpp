// block_reader.cpp - locating a block by its header and trailer, and a bounded entry decoder.
#include "pack/block/block_reader.h"

#include <string.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>

#include "pack/support/errors.h"
#include "pack/support/files.h"
#include "pack/image/launcher_image.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// The header and the first bytes of the frame are matched as one run of seven, because the header
// alone is too short to tell a block from chance bytes in a larger file.
constexpr uint8_t kBlockSignature[] = {0x51, 0x45, 0x56, 0x28, 0xB5, 0x2F, 0xFD};

std::string offsetText(uint64_t offset) { return "at offset " + std::to_string(offset); }

// The most padding looked through for a length field when nothing says where
// a block ends (a block inside another file).
constexpr uint64_t kMaxSearchedPadding = 4096;

// Where the length field after a frame lies, relative to the block: the
// format allows any padding, so the field is known by its value, header +
// frame + padding. end (relative to the block) is where the block must end,
// or 0 when any end will do: then the nearest field that holds its own
// offset. "" and lengthOffset set when there is one, else why not.
std::string findLengthField(const uint8_t* block, uint64_t available, uint64_t headerAndFrame, uint64_t end,
                            uint64_t& lengthOffset) {
    if (end != 0) {
        // Compared as a sum, since subtracting first would wrap below zero for a tiny block. With
        // a known end the padding may have any length; the search limit plays no part here.
        if (end < headerAndFrame + kLengthFieldSize) return "the block ends before its length field";
        lengthOffset = end - kLengthFieldSize;
        uint64_t length = readLittleEndian64(block + lengthOffset);
        // The field holds its own offset from the block's start. With a header of 3, a frame of
        // 100 and 1 byte of padding it lies at 104 and must hold 104, and the block is 112 bytes
        // long.
        if (length != lengthOffset) {
            return "its length field holds " + std::to_string(length) + ", not " + std::to_string(lengthOffset) +
                   " (header + frame + padding)";
        }
        return "";
    }
    if (available < headerAndFrame + kLengthFieldSize) return "the block ends before its length field";
    // The last offset to try, itself included: eight bytes must still fit behind it. With 103
    // bytes of header and frame and 120 available, offsets 103 to 112 are tried.
    uint64_t last = std::min(available - kLengthFieldSize, headerAndFrame + kMaxSearchedPadding);
    for (lengthOffset = headerAndFrame; lengthOffset <= last; ++lengthOffset) {
        if (readLittleEndian64(block + lengthOffset) == lengthOffset) return "";
    }
    return "no length field after the frame holds header + frame + padding";
}

// Checks one candidate; returns an empty string when it holds, else why not.
// end: where the block must end (0: anywhere).
std::string checkCandidate(const uint8_t* data, size_t size, size_t offset, BlockLocation& block, size_t end = 0) {
    // Callers have already matched the signature at offset, so at least the header is there and
    // the subtraction below cannot wrap.
    const uint8_t* frame = data + offset + kAttachedDataHeaderSize;
    size_t available = size - offset - kAttachedDataHeaderSize;
    // This walks the frame's block headers without decompressing, so damaged content can pass here
    // and show up later, when EntryReader decodes it.
    size_t frameSize = ZSTD_findFrameCompressedSize(frame, available);
    if (ZSTD_isError(frameSize)) {
        return std::string("the frame is damaged or cut short (") + ZSTD_getErrorName(frameSize) + ")";
    }
    uint64_t headerAndFrame = kAttachedDataHeaderSize + frameSize;
    uint64_t lengthOffset = 0;
    // end counts from the start of data, while findLengthField counts from the block, hence the
    // conversion; 0 is passed on untouched because it means "anywhere".
    std::string failure =
        findLengthField(data + offset, size - offset, headerAndFrame, end == 0 ? 0 : end - offset, lengthOffset);
    if (!failure.empty()) return failure;
    uint64_t padding = lengthOffset - headerAndFrame;
    ZSTD_frameHeader header;
    size_t headerResult = ZSTD_getFrameHeader(&header, frame, frameSize);
    // Zero is the one good result: an error code and a request for more bytes both count as
    // damage.
    if (headerResult != 0) return "the frame header is damaged";
    // Filled in after the last check that can fail, so a refused candidate leaves the caller's
    // block as it was.
    block.offset = offset;
    block.frameSize = frameSize;
    block.padding = padding;
    block.blockSize = lengthOffset + kLengthFieldSize;
    block.windowSize = header.windowSize;
    // Nonzero padding is recorded for the caller, not refused.
    block.paddingIsZero = true;
    for (uint64_t i = 0; i < padding; ++i) {
        if (data[offset + kAttachedDataHeaderSize + frameSize + i] != 0) block.paddingIsZero = false;
    }
    return "";
}

}  // namespace

namespace {

bool startsWithSignature(const uint8_t* data, size_t size, size_t offset) {
    // The offset is compared first so that the unsigned subtraction cannot wrap.
    return offset <= size && size - offset >= sizeof kBlockSignature &&
           memcmp(data + offset, kBlockSignature, sizeof kBlockSignature) == 0;
}

std::vector<size_t> signatureOffsets(const uint8_t* data, size_t size) {
    std::vector<size_t> offsets;
    size_t position = 0;
    // The size test must come first, or a file shorter than the signature would wrap the limit. In
    // a 10-byte file the last possible start is 3, so the first memchr looks at 4 bytes.
    while (size >= sizeof kBlockSignature && position <= size - sizeof kBlockSignature) {
        // memchr for the first byte, then the rest: memmem is not everywhere.
        const void* found = memchr(data + position, kBlockSignature[0], size - sizeof kBlockSignature + 1 - position);
        if (found == nullptr) break;
        position = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        if (memcmp(data + position, kBlockSignature, sizeof kBlockSignature) == 0) offsets.push_back(position);
        ++position;
    }
    return offsets;
}

// A sound block at offset that ends exactly at end; "" when it is one.
std::string checkExactBlock(const uint8_t* data, size_t end, size_t offset, BlockLocation& block) {
    if (!startsWithSignature(data, end, offset)) return "it does not start with the block header";
    // end is passed as the size too, so nothing beyond the block's place is read or taken for part
    // of the frame.
    std::string failure = checkCandidate(data, end, offset, block, end);
    if (!failure.empty()) return failure;
    if (offset + block.blockSize != end) {
        return "the block is " + std::to_string(block.blockSize) + " bytes long, but its place holds " +
               std::to_string(end - offset);
    }
    return "";
}

}  // namespace

BlockLocation locateBlock(const uint8_t* data, size_t size, const std::string& fileName) {
    BlockLocation block;
    // Failure here is not final: a file that starts with a block but has bytes after it falls
    // through to the search below.
    if (startsWithSignature(data, size, 0) && checkExactBlock(data, size, 0, block).empty()) return block;

    LauncherBlockPlace place = findLauncherBlock(data, size);
    if (place.found) {
        // Once a launcher names its place there is no fallback to the search: a sound block
        // elsewhere in the file is not the one it would run.
        std::string failure = checkExactBlock(data, place.offset + place.size, place.offset, block);
        if (!failure.empty()) {
            throw Error("the launcher " + printable(fileName) + " holds no sound block where it takes it from " +
                        "(section " + kBlockSectionName + " " + offsetText(place.offset) + "): " + failure);
        }
        return block;
    }

    std::vector<size_t> candidates = signatureOffsets(data, size);
    if (candidates.empty()) throw Error("no attached data block in " + printable(fileName));
    // Candidates are counted by signature alone, before any is checked, so even a damaged second
    // block makes the file ambiguous.
    if (candidates.size() > 1) {
        throw Error(printable(fileName) + " is ambiguous: " + std::to_string(candidates.size()) +
                    " places look like the start of a block (" + offsetText(candidates[0]) + ", " +
                    offsetText(candidates[1]) + (candidates.size() > 2 ? ", ..." : "") +
                    ") and nothing says which one a launcher would run");
    }
    std::string failure = checkCandidate(data, size, candidates[0], block);
    if (!failure.empty()) {
        throw Error("no valid attached data block in " + printable(fileName) + ": a block header " +
                    offsetText(candidates[0]) + " does not check out: " + failure);
    }
    return block;
}

BlockLocation locateBareBlock(const uint8_t* data, size_t size, const std::string& fileName,
                              const std::string& what) {
    // Asked before the block check so that the user learns how to get at the application instead
    // of just reading that the header is wrong.
    if (isElfImage(data, size) || isPeImage(data, size)) {
        throw Error(what + " " + printable(fileName) + " is a launcher or another program, not a bare block; " +
                    "unpack its application with 'talvir-pack extract " + printable(fileName) +
                    " --output DIR' and build from DIR with --input");
    }
    BlockLocation block;
    // The whole file has to be the block: an empty file fails at the signature, and trailing bytes
    // fail at the length field.
    std::string failure = checkExactBlock(data, size, 0, block);
    if (!failure.empty()) {
        throw Error(what + " " + printable(fileName) + " is not a bare block (the header at offset 0 and a " +
                    "length field at the end that matches the file): " + failure);
    }
    return block;
}

// The frame is borrowed, not copied, so it must outlive the reader. Asking for kPosixNameRules as
// the extra rules turns posixToo_ on even when the caller passed false; otherwise next() would
// check no rules at all.
EntryReader::EntryReader(const uint8_t* frame, size_t frameSize, EntryNameRules extraRules, bool posixToo)
    : context_(ZSTD_createDCtx(), ZSTD_freeDCtx),
      frame_(frame),
      frameSize_(frameSize),
      extraRules_(extraRules),
      posixToo_(posixToo || extraRules == kPosixNameRules) {
    if (!context_) throw Error("out of memory for the decoder");
    ZSTD_frameHeader header;
    size_t headerResult = ZSTD_getFrameHeader(&header, frame, frameSize);
    if (headerResult != 0) throw Error("the frame header is damaged");
    if (header.frameType != ZSTD_frame) throw Error("the block holds a skippable frame, not data");
    if (header.dictID != 0) throw Error("the frame needs a dictionary (id " + std::to_string(header.dictID) + ")");
    // Tested here for a message that gives the numbers; the decoder is given the same limit below
    // and enforces it itself.
    if (header.windowSize > (uint64_t{1} << kMaxWindowLog)) {
        throw Error("the frame asks for a window of " + std::to_string(header.windowSize) +
                    " bytes, more than the launcher allows (2^" + std::to_string(kMaxWindowLog) + ")");
    }
    size_t result = ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
    if (ZSTD_isError(result)) throw Error("cannot limit the decoder's window");
    // The buffer gets its final size before stream_ points into it. Resizing it later would leave
    // that pointer dangling. The stream starts empty, so the first read triggers a refill.
    output_.resize(ZSTD_DStreamOutSize());
    stream_.data = output_.data();
}

EntryReader::~EntryReader() = default;

// Counts from one, and holds while next() is still reading an entry. After next() has advanced
// nextIndex_, that value is already the current entry's number, which is why readData() uses it
// without adding one.
std::string EntryReader::where() const { return "entry " + std::to_string(nextIndex_ + 1); }

bool EntryReader::refill() {
    // Used-up input is not the end if the last call filled the buffer, as the decoder may still
    // hold bytes that did not fit.
    if (inputPosition_ >= frameSize_ && !outputFilled_) return false;
    ZSTD_inBuffer input = {frame_, frameSize_, inputPosition_};
    ZSTD_outBuffer output = {output_.data(), output_.size(), 0};
    size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
    if (ZSTD_isError(result)) throw Error(std::string("the frame cannot be decoded: ") + ZSTD_getErrorName(result));
    // zstd returns 0 when a frame is fully decoded and flushed; expectEnd() relies on it. The
    // initial 1 makes a frame that was never decoded count as incomplete.
    lastResult_ = result;
    inputPosition_ = input.pos;
    outputFilled_ = output.pos == output.size;
    stream_.size = output.pos;
    stream_.position = 0;
    // True means progress, not data: a call may take input and produce nothing, so callers must
    // look at the stream again.
    return true;
}

// The stream's refill: a frame that cannot be decoded is a stream that gives
// out, and the reason is kept for the Error.
bool EntryReader::refillStream(EntryStream& stream) {
    EntryReader& reader = *static_cast<EntryReader*>(stream.owner);
    try {
        return reader.refill();
    } catch (const Error& error) {
        // next() picks this up through failInside(). readData() and expectEnd() call refill()
        // directly, so there the Error reaches the caller unchanged.
        reader.decodeFailure_ = error.what();
        return false;
    }
}

void EntryReader::failInside(const std::string& what) const {
    // The decoder's reason goes first, because the missing bytes are merely its consequence.
    if (!decodeFailure_.empty()) throw Error(decodeFailure_);
    throw Error("the entry stream ends inside " + what + " of " + where() + " (no end marker)");
}

bool EntryReader::next(EntryHeader& entry) {
    // Unread data would otherwise be parsed as the next entry's name.
    if (dataLeft_ != 0) throw Error("internal: entry data not consumed");
    entry.index = nextIndex_;
    uint16_t units[kEntryNameCapacity];
    size_t length = readEntryName(stream_, units, kEntryNameCapacity);
    // Two special values share the return with real lengths, so both must be ruled out before
    // length is used to copy the name.
    if (length == kEntryStreamCutShort) failInside("the name");
    if (length == kEntryNameCapacity) {
        throw Error(where() + ": name longer than " + std::to_string(kMaxEntryNameUnits) + " units");
    }
    entry.name.assign(reinterpret_cast<const char16_t*>(units), length);
    // An empty name is the end marker. No size or checksum follows it, so entry keeps whatever it
    // held in those fields.
    if (entry.name.empty()) return false;

    if (posixToo_ && !isAcceptableEntryName(units, length, kPosixNameRules)) {
        throw Error(where() + ": name cannot be unpacked safely: " + printableEntryName(entry.name));
    }
    // Skipped when the extra rules are the POSIX ones, since the constructor then made sure that
    // the check above covers them.
    if (extraRules_ != kPosixNameRules && !isAcceptableEntryName(units, length, extraRules_)) {
        throw Error(where() + ": name is not usable on Windows: " + printableEntryName(entry.name));
    }
    EntryFields fields;
    if (!readEntryFields(stream_, fields)) failInside("the size and checksum");
    // The size is the stream's own claim and nothing is allocated from it. The checksum is handed
    // on unverified; comparing it with the data is up to the caller.
    entry.size = fields.size;
    entry.checksum = fields.checksum;
    dataLeft_ = entry.size;
    ++nextIndex_;
    return true;
}

size_t EntryReader::readData(uint8_t* buffer, size_t capacity) {
    // The minimum is taken in 64 bits before the cast, so a size beyond size_t is not cut down to
    // a wrong small count.
    size_t count = static_cast<size_t>(std::min<uint64_t>(dataLeft_, capacity));
    if (count == 0) return 0;
    // Served from what is decoded already; the size field alone never makes us read ahead.
    while (stream_.position == stream_.size) {
        if (!refill()) {
            throw Error("the entry stream ends inside the data of entry " + std::to_string(nextIndex_) +
                        " (" + std::to_string(dataLeft_) + " bytes missing)");
        }
    }
    // May give less than asked. With 300000 bytes left, a capacity of 200000 and 5000 decoded, it
    // returns 5000, so callers repeat until they get 0.
    count = std::min(count, stream_.size - stream_.position);
    memcpy(buffer, output_.data() + stream_.position, count);
    stream_.position += count;
    dataLeft_ -= count;
    return count;
}

void EntryReader::expectEnd() {
    for (;;) {
        // Tested before each refill, so bytes left over from reading the end marker count as well
        // as those decoded later.
        if (stream_.position < stream_.size) throw Error("the frame holds data after the end marker");
        if (!refill()) break;
    }
    // Running out of input does not prove the frame was whole; the decoder's last result tells the
    // two apart.
    if (lastResult_ != 0) throw Error("the frame ends before it is complete");
}

}  // namespace pack
