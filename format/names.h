// names.h - the rules an entry name must meet on each target, and the prefix reserved for the launcher's own names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/block.h"

// Name rules. Every target rejects an empty name, one longer than
// kMaxEntryNameUnits, a leading or trailing separator, an empty, "." or ".."
// component, and a drive ("X:") at the start. POSIX also rejects "/" and
// unpaired surrogates (they cannot become UTF-8 path components). Windows also
// rejects what the system would read as something else or cannot store:
// ":", "/", "<", ">", '"', "|", "?", "*" and control characters, reserved
// device names (CON, NUL, COM1, ..., also as "nul .txt"), and a component
// ending in a dot or space.
// Every target rejects a component longer than kMaxComponentLength: UTF-8
// bytes on POSIX (NAME_MAX), UTF-16 units on Windows.
// Every target also rejects a component that begins with kReservedNamePrefix
// (in any letter case): the launcher's own names in a tree begin with it.
enum EntryNameRules { kPosixNameRules, kWindowsNameRules };

// Every name the launcher makes for itself in a tree (its state folder,
// temporaries, copies moved aside) begins with this; as a macro so that
// wide and assembler texts can be put together from it.
#define TALVIR_RESERVED_PREFIX ".talvir-"
constexpr char kReservedNamePrefix[] = TALVIR_RESERVED_PREFIX;
constexpr size_t kMaxComponentLength = 255;

// name holds units units (no terminator needed).
bool isAcceptableEntryName(const uint16_t* name, size_t units, EntryNameRules rules);

// Whether text is one folder name a template may put into a path on the
// target: not empty, not "." or "..", no separator ('/', and '\\' on
// Windows), no control character, at most kMaxComponentLength, and on
// Windows none of its reserved characters, device names or a trailing dot
// or space. The same rules as an entry name's component, less the reserved
// prefix (the folder lies outside any tree).
bool isAcceptableFolderName(const uint16_t* text, size_t units, EntryNameRules rules);
