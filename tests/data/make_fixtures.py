#!/usr/bin/env python3
"""make_fixtures.py - writes the special and damaged attached-data blocks the unit tests read.

Each block is named for the one thing it shows. Most frames are written by
hand (RFC 8878: a frame header, then raw and RLE blocks), which fixes the
window descriptor exactly and fixes how much one decoder call can produce:
the decoder hands out at most one output block of 131,072 bytes per call, so
a fixture that needs a read to straddle that boundary places its bytes by
offset. A few frames come from the zstd command-line tool, so that real
compressed blocks are decoded too.

Usage: make_fixtures.py [output directory]   (default: this file's directory)
Needs only the standard library and, for the compressed fixtures, `zstd`.
"""

import os
import struct
import subprocess
import sys
import zlib

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
WINDOW_2_27 = 0x88            # exponent 17, mantissa 0: 2^27 bytes
WINDOW_2_27_PLUS_STEP = 0x89  # 2^27 + 2^24: one step above what the launcher accepts
MAX_BLOCK = 128 * 1024        # largest block content (and the reader's output block)
END_MARKER = b"\0\0"


# ---- Entry stream ---------------------------------------------------------------

def name_bytes(name):
    """A name as UTF-16LE units; a list of ints gives exact units (unpaired surrogates)."""
    if isinstance(name, str):
        return name.encode("utf-16-le")
    return b"".join(struct.pack("<H", unit) for unit in name)


def stored_checksum(data):
    return zlib.crc32(data) or 1


def entry_header(name, size, checksum):
    return name_bytes(name) + b"\0\0" + struct.pack("<Q", size) + struct.pack("<I", checksum)


def entry(name, data, checksum=None, size=None):
    checksum = stored_checksum(data) if checksum is None else checksum
    size = len(data) if size is None else size
    return entry_header(name, size, checksum) + data


def pattern(length, period=251):
    """Bytes whose period is not a divisor of the 32 KiB chunk, so a misplaced chunk shows."""
    return bytes(i % period for i in range(length))


# ---- Frames -----------------------------------------------------------------------

def raw(data):
    return ("raw", data)


def rle(byte, count):
    return ("rle", bytes([byte]), count)


def rle_literals(byte, count):
    """A compressed block that holds only RLE literals and no sequences.

    The decoder takes a compressed block whole before it produces anything,
    so the call that starts handing it out has consumed all of it.
    """
    assert count <= MAX_BLOCK
    header = 1 | (3 << 2) | (count << 4)  # RLE literals, 20-bit size in 3 bytes
    return ("compressed", struct.pack("<I", header)[:3] + bytes([byte]) + b"\0")  # 0 sequences


def frame(blocks, window=WINDOW_2_27, complete=True):
    """A frame with no content size, no checksum and no dictionary, like the producer's.

    complete=False leaves the last block flag off: the frame stops at a block boundary.
    """
    out = bytearray(ZSTD_MAGIC + bytes([0x00, window]))
    pieces = []
    for block in blocks:  # split raw content into blocks of at most MAX_BLOCK
        if block[0] == "compressed":
            pieces.append(block)
        elif block[0] == "raw":
            data = block[1]
            for start in range(0, max(len(data), 1), MAX_BLOCK):
                pieces.append(("raw", data[start:start + MAX_BLOCK]))
        else:
            count = block[2]
            while count > 0:
                step = min(count, MAX_BLOCK)
                pieces.append(("rle", block[1], step))
                count -= step
    for index, piece in enumerate(pieces):
        last = 1 if complete and index == len(pieces) - 1 else 0
        if piece[0] == "raw":
            header = last | (0 << 1) | (len(piece[1]) << 3)
            out += struct.pack("<I", header)[:3] + piece[1]
        elif piece[0] == "compressed":
            header = last | (2 << 1) | (len(piece[1]) << 3)
            out += struct.pack("<I", header)[:3] + piece[1]
        else:
            header = last | (1 << 1) | (piece[2] << 3)
            out += struct.pack("<I", header)[:3] + piece[1]
    return bytes(out)


def compressed_frame(stream):
    """A real compressed frame from the zstd tool, in the producer's form."""
    result = subprocess.run(
        ["zstd", "-q", "-c", "-19", "--no-content-size", "--no-check"],
        input=stream, stdout=subprocess.PIPE, check=True)
    data = result.stdout
    assert data[:4] == ZSTD_MAGIC and data[4] == 0x00, "unexpected frame header"
    return data


def attached_block(frame_bytes, header=b"QEV", trailer=True):
    """Header, frame, zero padding to a multiple of 8, then the u64 length field."""
    block = bytearray(header + frame_bytes)
    if trailer:
        block += b"\0" * ((8 - len(block) % 8) % 8)
        block += struct.pack("<Q", len(block))
    return bytes(block)


# ---- The fixtures -------------------------------------------------------------------

def long_name(units, letters="abcde"):
    """A name of exactly `units` units over five components (each within NAME_MAX)."""
    separators = len(letters) - 1
    share = (units - separators) // len(letters)
    sizes = [share] * (len(letters) - 1)
    sizes.append(units - separators - sum(sizes))
    return "\\".join(letter * size for letter, size in zip(letters, sizes))


def fixtures():
    out = {}

    # -- Well-formed blocks
    out["end-marker-only.qev"] = attached_block(frame([raw(END_MARKER)]))

    several = (entry("app.bin", b"\x7fELF-not-really" + pattern(300)) +
               entry("empty.txt", b"") +
               entry("data\\pattern-70000.bin", pattern(70000)) +
               entry("data\\sub\\deep\\leaf.txt", b"leaf\n") +
               entry("tools\\script.sh", b"#!/bin/sh\necho script\n") +
               END_MARKER)
    out["several-entries.qev"] = attached_block(compressed_frame(several))

    # Enough files in enough folders that a warm start checks them on
    # several threads: 64 folders of 32 small files behind the program.
    many = entry("app.bin", b"\x7fELF-not-really" + pattern(300))
    for folder in range(64):
        for index in range(32):
            many += entry(f"d{folder:02d}\\f{index:02d}.txt", f"file {folder} {index}\n".encode())
    out["many-folders.qev"] = attached_block(compressed_frame(many + END_MARKER))

    out["duplicate-name.qev"] = attached_block(frame([raw(
        entry("same.txt", b"first content\n") +
        entry("same.txt", b"second, longer content\n") + END_MARKER)]))

    # Outside the format (a stored checksum is never 0), but it must not make
    # the launcher skip a file that is not there.
    out["stored-checksum-zero.qev"] = attached_block(frame([raw(
        entry("zero-sum.txt", b"written although the stored checksum is 0\n", checksum=0) +
        END_MARKER)]))

    # One bit of a file's data flipped after its checksum was stored.
    flipped = bytearray(b"data whose stored checksum no longer matches\n")
    flipped[5] ^= 0x01
    out["data-checksum-mismatch.qev"] = attached_block(frame([raw(
        entry("first.txt", b"intact\n") +
        entry_header("flipped.txt", len(flipped),
                     stored_checksum(b"data whose stored checksum no longer matches\n")) + bytes(flipped) +
        END_MARKER)]))

    out["non-ascii-names.qev"] = attached_block(compressed_frame(
        entry("donn\u00e9es\\\u00e9t\u00e9.txt", b"accents\n") +
        entry("emoji-\U0001F600.txt", b"surrogate pair\n") +
        END_MARKER))

    out["name-1023-units.qev"] = attached_block(frame([raw(
        entry(long_name(1023), b"longest name\n") + END_MARKER)]))

    # Everything after the end marker is never decoded: 2 MiB of RLE blocks.
    out["content-after-end-marker.qev"] = attached_block(frame([
        raw(entry("kept.txt", b"kept\n") + END_MARKER),
        rle(0xEE, 16 * MAX_BLOCK),
        raw(b"junk after the end marker"),
    ]))

    window_stream = entry("w.txt", b"window\n") + END_MARKER
    out["window-2-27.qev"] = attached_block(frame([raw(window_stream)], WINDOW_2_27))
    out["window-2-27-plus-step.qev"] = attached_block(
        frame([raw(window_stream)], WINDOW_2_27_PLUS_STEP))

    # The first decoder call fills the 131,072-byte output block exactly and
    # stops one byte into the checksum of entry "b" (offset 131,071).
    first_header = entry_header("a", 131043, stored_checksum(b"x" * 131043))
    assert len(first_header) == 16
    out["span-boundary.qev"] = attached_block(frame([
        raw(first_header),
        rle(ord("x"), 131043),
        raw(entry("b", b"tail") + END_MARKER),
    ]))

    # 16 bytes, then a block of 131,072 that the decoder takes whole: the call
    # that hands it out has consumed all input and fills the output block
    # exactly, with 16 bytes still inside the decoder. The frame stops after
    # that block, with no trailer: at the true end of a frame libzstd keeps
    # the last input byte back until it has handed everything out, so only a
    # frame cut at a block boundary leaves no input and bytes still to come.
    out["exact-block-fill-131072.qev"] = attached_block(frame([
        raw(bytes(range(0x40, 0x50))),
        rle_literals(ord("x"), MAX_BLOCK),
    ], complete=False), trailer=False)

    # A first entry that runs (POSIX), a second one in a subdirectory and the
    # longest name, for a whole run of the main sequence.
    script = (b"#!/bin/sh\n"
              b"[ \"$TALVIR_ONEFILE_PARENT\" = \"$$\" ] || exit 3\n"
              b"[ -z \"$TALVIR_ONEFILE_RANDOM\" ] || exit 4\n"
              b"[ -f \"$(dirname \"$0\")/lib/x.txt\" ] || exit 5\n"
              b"[ -n \"$TALVIR_ONEFILE_DIRECTORY\" ] || exit 6\n"
              b"exit 7\n")
    out["run-first-entry.qev"] = attached_block(frame([raw(
        entry("bin\\run.sh", script) +
        entry("bin\\lib\\x.txt", b"x\n") +
        entry(long_name(1023), b"longest name\n") +
        END_MARKER)]))

    # An entry larger than the file size limit a test sets.
    big = b"z" * 65536
    out["entry-beyond-file-size-limit.qev"] = attached_block(frame([
        raw(entry_header("big.txt", len(big), stored_checksum(big))), rle(ord("z"), len(big)), raw(END_MARKER)]))

    # -- Streams that end early (the frame itself is whole)
    first = entry("a.txt", b"written before the damage\n")
    out["truncated-in-name.qev"] = attached_block(frame([raw(first + name_bytes("trun"))]))
    out["truncated-in-size.qev"] = attached_block(frame([raw(
        first + name_bytes("s.txt") + b"\0\0" + struct.pack("<Q", 5)[:3])]))
    out["truncated-in-checksum.qev"] = attached_block(frame([raw(
        first + name_bytes("c.txt") + b"\0\0" + struct.pack("<Q", 5) + b"\x01\x02")]))
    cut_data = first + entry_header("d.txt", 100, 1) + pattern(40)
    out["truncated-in-data.qev"] = attached_block(frame([raw(cut_data)]))
    out["truncated-in-data-no-trailer.qev"] = attached_block(frame([raw(cut_data)]), trailer=False)
    out["entry-size-beyond-stream.qev"] = attached_block(frame([raw(
        first + entry_header("big.txt", 1000, 1) + pattern(10) + END_MARKER)]))

    # -- Frames the decoder refuses or cannot finish
    good = compressed_frame(first + entry("b.txt", pattern(5000)) + END_MARKER)
    out["frame-cut-short.qev"] = attached_block(good[:-7], trailer=False)
    out["wrong-frame-magic.qev"] = attached_block(b"\x28\xb5\x2f\xfe" + good[4:])
    reserved = bytes(ZSTD_MAGIC + bytes([0x00, WINDOW_2_27])) + struct.pack("<I", 1 | (3 << 1) | (4 << 3))[:3] + b"abcd"
    out["reserved-block-type.qev"] = attached_block(reserved)
    out["bad-header.qev"] = attached_block(frame([raw(first + END_MARKER)]), header=b"QEW")

    # -- Names the launcher must refuse before writing anything for them.
    # Each follows a good first entry, which is written.
    def after_first(bad_name):
        return attached_block(frame([raw(
            first + entry(bad_name, b"must never be written\n") + END_MARKER)]))

    out["name-with-dotdot.qev"] = after_first("..\\escape.txt")
    out["name-leading-separator.qev"] = after_first("\\rooted.txt")
    out["name-with-drive.qev"] = after_first("C:escape.txt")
    out["name-with-slash.qev"] = after_first("sub/escape.txt")
    out["name-empty-component.qev"] = after_first("sub\\\\escape.txt")
    # The launcher's own names begin with a reserved prefix, in any folder.
    out["name-reserved-prefix.qev"] = after_first("sub\\.talvir-partial")
    # 1024 units and no zero unit within them; what follows would be a
    # well-formed entry if the name were taken.
    out["name-1024-units-no-terminator.qev"] = after_first(long_name(1024))
    return out


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, data in sorted(fixtures().items()):
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)
        print(f"{len(data):6d}  {name}")


if __name__ == "__main__":
    main()
