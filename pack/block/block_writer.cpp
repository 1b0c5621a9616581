// block_writer.cpp - the entry stream, compressed as one frame, with header and trailer.
//
// The same tree must give the same bytes on every run. Entries come in a fixed
// order (tree.cpp), the frame's parameters depend only on the content, and the
// compressor always runs with at least one worker: zstd's output depends on
// whether workers are used at all (nbWorkers 0 against >= 1) but not on how
// many there are.
//
// zstd would cut the stream into jobs of about four windows each, and the
// window is chosen to hold the whole stream, so a block would be one job on
// one core. Jobs of a 32nd of the stream (at least 8 MiB) let every core
// work, and an overlap of 1/16 of the window keeps the work each job repeats
// small; the block grows by about a tenth and packs as fast as tar with zstd.
// The frame stays one frame with the same window, and the job size depends
// on the stream alone, so the bytes do not depend on the number of workers.
#include "pack/block/block_writer.h"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "pack/support/errors.h"
#include "pack/support/files.h"
#include "pack/support/progress.h"
#include "pack/support/system.h"
#include "pack/support/text.h"
#include "format/block.h"

namespace pack {

namespace {

// Files up to this size are read once into memory: their CRC must be in the
// entry before their data. Larger ones are read twice, which the page cache
// makes cheap, instead of being held whole.
constexpr size_t kWholeFileLimit = 8u << 20;
constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kStagingSize = 1u << 20;

uint32_t crcUpdate(uint32_t crc, const uint8_t* data, size_t size) {
    while (size > 0) {
        uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, data, piece));
        data += piece;
        size -= piece;
    }
    return crc;
}

constexpr uint64_t kMinJobSize = 8u << 20;
constexpr uint64_t kMaxJobSize = 512u << 20;
constexpr uint64_t kJobsPerStream = 32;
constexpr int kOverlapLog = 5;  // each job reloads window / 2^(9 - 5) of what came before

void checkZstd(size_t result, const char* what) {
    if (ZSTD_isError(result)) throw Error(std::string("compressor failed to ") + what + ": " + ZSTD_getErrorName(result));
}

uint64_t jobSizeFor(uint64_t streamSize) {
    return std::max<uint64_t>(kMinJobSize, std::min<uint64_t>(streamSize / kJobsPerStream, kMaxJobSize));
}

unsigned workerCount(unsigned requested) {
    unsigned count = requested != 0 ? requested : std::thread::hardware_concurrency();
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (ZSTD_isError(bounds.error) || bounds.upperBound < 1) {
        throw Error("the zstd library was built without multithreading");
    }
    return std::clamp<unsigned>(count, 1, static_cast<unsigned>(bounds.upperBound));
}

// Compresses everything handed to it into one frame written to fd.
class FrameWriter {
public:
    FrameWriter(int fd, const std::string& outputName, const BlockSettings& settings, uint64_t streamSize,
                unsigned windowLog, unsigned workers)
        : fd_(fd), outputName_(outputName), onOutput_(settings.onOutput), context_(ZSTD_createCCtx(), ZSTD_freeCCtx) {
        if (!context_) throw Error("out of memory for the compressor");
        ZSTD_CCtx* cctx = context_.get();
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level), "set the level");
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(windowLog)), "set the window");
        // The launcher needs neither: no content size, no checksum, no dictionary id.
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "set the frame flags");
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0), "set the frame flags");
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0), "set the frame flags");
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(workers)), "start its workers");
        uint64_t jobSize = jobSizeFor(streamSize);
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(jobSize)), "set the job size");
        checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, kOverlapLog), "set the job overlap");
        // A pledged size makes the compressor's choices depend on the content
        // size alone, and it refuses a stream that ends up longer or shorter.
        checkZstd(ZSTD_CCtx_setPledgedSrcSize(cctx, streamSize), "accept the stream size");
        staging_.reserve(kStagingSize);
        output_.resize(ZSTD_CStreamOutSize());
    }

    void append(const void* data, size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            size_t piece = std::min(size, kStagingSize - staging_.size());
            staging_.insert(staging_.end(), bytes, bytes + piece);
            bytes += piece;
            size -= piece;
            if (staging_.size() == kStagingSize) compress(ZSTD_e_continue);
        }
    }

    // Called after every step of the compressor, which may run long after
    // all input is handed over: workers take the stream in large jobs.
    void onProgress(std::function<void()> callback) { onProgress_ = std::move(callback); }

    // Bytes of the entry stream that the compressor has worked through.
    uint64_t consumed() const { return ZSTD_getFrameProgression(context_.get()).consumed; }

    // Ends the frame; returns its size in bytes.
    uint64_t finish() {
        compress(ZSTD_e_end);
        return frameSize_;
    }

private:
    void compress(ZSTD_EndDirective mode) {
        ZSTD_inBuffer input = {staging_.data(), staging_.size(), 0};
        for (;;) {
            ZSTD_outBuffer out = {output_.data(), output_.size(), 0};
            size_t remaining = ZSTD_compressStream2(context_.get(), &out, &input, mode);
            checkZstd(remaining, "compress");
            writeAll(fd_, output_.data(), out.pos, outputName_);
            if (onOutput_) onOutput_(output_.data(), out.pos);
            frameSize_ += out.pos;
            if (onProgress_) onProgress_();
            bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
            if (done) break;
        }
        staging_.clear();
    }

    int fd_;
    const std::string& outputName_;
    std::function<void(const void*, size_t)> onOutput_;
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context_;
    std::vector<uint8_t> staging_;
    std::vector<uint8_t> output_;
    uint64_t frameSize_ = 0;
    std::function<void()> onProgress_;
};

void appendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class EntryWriter {
public:
    EntryWriter(FrameWriter& frame, Progress& progress) : frame_(frame), progress_(progress) {
        frame_.onProgress([this] { progress_.update(frame_.consumed()); });
    }

    void write(const SourceFile& file) {
        FileDescriptor fd(os::openForReading(file.path));
        if (!fd.valid()) throwSystemError("cannot open " + file.display);
        os::FileInfo info;
        if (!os::descriptorInfo(fd.get(), info)) throwSystemError("cannot read " + file.display);
        if (info.kind != os::FileKind::Regular || info.size != file.size) changed(file);

        if (file.size <= kWholeFileLimit) {
            whole_.resize(file.size + 1);
            // One byte more than expected shows a file that grew.
            if (readFull(fd.get(), whole_.data(), whole_.size(), file.display) != file.size) changed(file);
            uint32_t crc = crcUpdate(static_cast<uint32_t>(crc32(0, nullptr, 0)), whole_.data(), file.size);
            writeHeader(file, crc);
            frame_.append(whole_.data(), file.size);
        } else {
            uint32_t crc = scan(fd.get(), file, false);
            if (!os::seekTo(fd.get(), 0)) throwSystemError("cannot read " + file.display);
            writeHeader(file, crc);
            if (scan(fd.get(), file, true) != crc) changed(file);
        }
        progress_.update(frame_.consumed());
    }

private:
    // Reads the whole file in chunks, returning its CRC and feeding the frame
    // when asked to. Throws when the file is not exactly file.size bytes long.
    uint32_t scan(int fd, const SourceFile& file, bool feed) {
        chunk_.resize(kReadChunk);
        uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
        uint64_t left = file.size;
        for (;;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk));
            if (want == 0) want = 1;  // must read end of file here
            size_t got = readFull(fd, chunk_.data(), want, file.display);
            if (got > left || (got < want && got != left)) changed(file);
            if (got == 0) break;
            crc = crcUpdate(crc, chunk_.data(), got);
            left -= got;
            if (feed) frame_.append(chunk_.data(), got);
        }
        return crc;
    }

    void writeHeader(const SourceFile& file, uint32_t crc) {
        header_.clear();
        for (char16_t unit : file.name) appendLittleEndian(header_, unit, 2);
        appendLittleEndian(header_, 0, 2);
        appendLittleEndian(header_, file.size, kEntrySizeFieldBytes);
        appendLittleEndian(header_, storedChecksumFromCrc(crc), kEntryChecksumFieldBytes);
        frame_.append(header_.data(), header_.size());
    }

    [[noreturn]] static void changed(const SourceFile& file) {
        throw Error(file.display + " changed while it was being packed");
    }

    FrameWriter& frame_;
    Progress& progress_;
    std::vector<uint8_t> whole_;
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> header_;
};

}  // namespace

// What zstd's multithreaded compressor holds (zstdmt): a round buffer of
// the larger of the window and a job per worker, plus three jobs of slack;
// for each worker busy at once a compression context (the level's tables);
// an output buffer for each job in flight, two more than the workers (jobs
// done wait for the one before them to be written). Workers beyond the
// stream's jobs are never busy. Counted in full; the pages really touched
// are fewer.
uint64_t compressionMemory(int level, unsigned windowLog, uint64_t streamSize, unsigned workers) {
    uint64_t jobSize = jobSizeFor(streamSize);
    uint64_t jobs = std::max<uint64_t>(1, (streamSize + jobSize - 1) / jobSize);
    uint64_t busy = std::min<uint64_t>(workers, jobs);
    ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
    if (params == nullptr) throw Error("out of memory for the compressor");
    ZSTD_CCtxParams_init(params, level);
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, static_cast<int>(windowLog));
    size_t context = ZSTD_estimateCCtxSize_usingCCtxParams(params);
    ZSTD_freeCCtxParams(params);
    if (ZSTD_isError(context)) context = 0;
    uint64_t window = uint64_t{1} << windowLog;
    uint64_t roundBuffer = std::max<uint64_t>(window, jobSize * busy) + 3 * jobSize;
    constexpr uint64_t kFixed = 16u << 20;  // staging, buffers, the program itself
    return kFixed + roundBuffer + busy * context + (busy + 2) * ZSTD_compressBound(jobSize);
}

std::string BlockSummary::threadsNote() const {
    if (!threadsReduced()) return "";
    return ", " + std::to_string(threads) + " of " + std::to_string(threadsWanted) +
           " threads to stay within the memory budget of " + std::to_string(memoryBudget >> 20) + " MiB";
}

namespace {

uint64_t memoryBudgetOf(const BlockSettings& settings) {
    if (settings.memoryBudget != 0) return settings.memoryBudget;
    uint64_t half = os::availableMemory() / 2;
    return half == 0 ? kDefaultMemoryBudget : std::min(half, kDefaultMemoryBudget);
}

// The most workers, up to those wanted, whose memory fits the budget; at least one.
unsigned workersWithin(uint64_t budget, int level, unsigned windowLog, uint64_t streamSize, unsigned wanted) {
    unsigned workers = wanted;
    while (workers > 1 && compressionMemory(level, windowLog, streamSize, workers) > budget) --workers;
    return workers;
}

}  // namespace

unsigned windowLogFor(uint64_t streamSize) {
    unsigned log = kMinWindowLog;
    while (log < kMaxWindowLog && (uint64_t{1} << log) < streamSize) ++log;
    return log;
}

BlockSummary writeBlock(const std::vector<SourceFile>& files, int fd, const std::string& outputName,
                        const BlockSettings& settings) {
    BlockSummary summary;
    summary.entries = files.size();
    summary.streamSize = entryStreamSize(files);
    summary.windowLog = windowLogFor(summary.streamSize);

    writeAll(fd, kAttachedDataHeader, kAttachedDataHeaderSize, outputName);
    if (settings.onOutput) settings.onOutput(kAttachedDataHeader, kAttachedDataHeaderSize);
    for (const SourceFile& file : files) summary.dataBytes += file.size;
    // A worker beyond the stream's jobs would have nothing to do.
    uint64_t jobSize = jobSizeFor(summary.streamSize);
    uint64_t jobs = std::max<uint64_t>(1, (summary.streamSize + jobSize - 1) / jobSize);
    summary.threadsWanted = static_cast<unsigned>(std::min<uint64_t>(workerCount(settings.threads), jobs));
    summary.memoryBudget = memoryBudgetOf(settings);
    summary.threads = workersWithin(summary.memoryBudget, settings.level, summary.windowLog, summary.streamSize,
                                    summary.threadsWanted);
    Progress progress("packing", summary.streamSize);
    FrameWriter frame(fd, outputName, settings, summary.streamSize, summary.windowLog, summary.threads);
    EntryWriter entries(frame, progress);
    for (const SourceFile& file : files) entries.write(file);
    const uint8_t endMarker[2] = {0, 0};
    frame.append(endMarker, sizeof endMarker);
    summary.frameSize = frame.finish();
    progress.finish();

    uint64_t lengthOffset = kAttachedDataHeaderSize + summary.frameSize;
    lengthOffset += attachedDataPadding(lengthOffset);
    std::vector<uint8_t> trailer(lengthOffset - kAttachedDataHeaderSize - summary.frameSize, 0);
    appendLittleEndian(trailer, lengthOffset, kLengthFieldSize);
    writeAll(fd, trailer.data(), trailer.size(), outputName);
    if (settings.onOutput) settings.onOutput(trailer.data(), trailer.size());
    summary.blockSize = lengthOffset + kLengthFieldSize;
    return summary;
}

void refuseOutputsOverMain(const PackRequest& request) {
    std::string mainPath = request.input + "/" + request.mainRelative;
    for (const std::string& path : request.otherOutputs) refuseOutputOver(path, mainPath, "the main program");
}

BlockSummary packTreeInto(const PackRequest& request, int fd, uint64_t offset, const std::string& outputName) {
    refuseOutputsOverMain(request);
    TreeOptions options = request.tree;
    for (const std::string& path : request.otherOutputs) {
        os::FileInfo info;
        if (os::fileInfo(path, true, info)) options.exclude.push_back(info.id);
    }
    std::vector<SourceFile> files = collectTree(request.input, request.mainRelative, options);
    uint64_t streamSize = entryStreamSize(files);
    if (request.block.streamLimit != 0 && streamSize > request.block.streamLimit) {
        throw Error(printable(request.input) + " holds " + std::to_string(streamSize) + " bytes to pack; " +
                    request.block.streamLimitTarget + " holds at most " + std::to_string(request.block.streamLimit));
    }
    if (!os::seekTo(fd, offset)) throwSystemError("cannot write " + outputName);
    return writeBlock(files, fd, outputName, request.block);
}

BlockSummary packDirectory(const PackRequest& request, const std::string& output) {
    PackRequest withOutput = request;
    withOutput.otherOutputs.push_back(output);
    refuseOutputsOverMain(withOutput);
    PendingFile pending(output, 0666);
    withOutput.otherOutputs.push_back(pending.temporaryPath());
    BlockSummary summary = packTreeInto(withOutput, pending.fd(), 0, printable(output));
    pending.commit();
    return summary;
}

}  // namespace pack
