// extract.h - the entry loop's step for one entry: its file checked in place, or written, here or on the entry worker.
#pragma once

#include <stdint.h>

#include "payload/entry_file.h"
#include "format/block.h"
#include "platform/platform.h"

// Consumes one entry (size, checksum, data) after its name was read into
// entryName, writing the file unless one with the same checksum is in place.
// Between beginExtraction and finishExtraction the file work is handed to the
// entry worker (entry_worker.h) and may still be under way when this returns;
// otherwise the entry is complete on return.
void extractEntry();

// Around the entry loop of one start: entries are checked and written on a
// second thread while the main thread decodes ahead. finishExtraction returns
// once every entry is in place (or ends the process with the failure the
// first failing entry met, as an entry-by-entry unpacking would).
void beginExtraction();
void finishExtraction();
