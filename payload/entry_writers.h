// entry_writers.h - a small pool of threads that write whole small entries in the order they arrive, behind the entry worker.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// The number of writers, or 0 when none could be started (the worker then
// writes every entry itself). Started at the first call, kept.
unsigned startEntryWriters();

constexpr unsigned kMaxEntryWriters = 4;

// The largest entry handed to the writers: larger ones are written by the
// worker as their data is decoded.
constexpr uint64_t kWholeEntryCapacity = 64 * 1024;

// Copies the entry's data (two pieces: the second may be empty) and hands it
// to the next free writer, waiting while all slots are taken. False when a
// writer has failed (nothing more is handed over then).
bool handWholeEntry(const PathChar* path, const uint8_t* head, uint64_t headSize, const uint8_t* tail,
                    uint64_t tailSize, uint32_t storedChecksum, bool firstEntry, bool folderIsNew, uint64_t number);

// Whether an entry handed over and not yet in place may be the file at path
// (a name that occurs twice is settled only after its earlier entry).
bool entryWritersHold(const PathChar* path);

// Waits until every entry handed over is written or failed. False when one failed.
bool waitForEntryWriters();

// The stream number of the first entry that failed (UINT64_MAX for none),
// and the report of its failure (ends the process).
uint64_t entryWritersFailedAt();
[[noreturn]] void reportEntryWritersFailure();
