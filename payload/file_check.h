// file_check.h - a file's content checked in full: its CRC-32 and leading bytes, a large file in ranges on several threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/index.h"

struct ContentCheck {
    uint32_t crc;
    uint64_t size;
    uint8_t leadingBytes[4];
    size_t leadingSize;
    bool runnable;  // the file's owner may run it
    FileSeen seen;  // what the check saw of the file
};

// Reads the whole regular, non-empty file at path (never through a link)
// with the caller's scratch buffer, and more threads for a large file. False
// when it is absent, unreadable, empty or changed while it was read.
bool checkFileContent(const PathChar* path, uint8_t* scratch, size_t scratchSize, ContentCheck* check);
