// tree.h - the target directory as the user's own: the walk down to it, the launcher's state folder inside it, its locks, and old trees removed.
//
// The state lives in one folder of the target, kStateFolderName, which no
// payload name may have (its prefix is reserved): the unpacking lock, the
// in-use lock (whose modification time is the tree's last start), the index
// of the verified tree, the product the tree belongs to and its origin (the
// machine and the launcher file that made it). Its paths are made from the
// target's components, so a target that ends in a separator (a drive root,
// "/") keeps its state in place too.
#pragma once

#include "core/run_state.h"
#include "format/names.h"
#include "platform/platform.h"

constexpr PathChar kStateFolderName[] = PATH_TEXT("") TALVIR_RESERVED_PREFIX "state";

// The longest text the launcher adds to the target directory for its own
// names ("/.talvir-state/product.partial"): an accepted target always leaves
// room for it, so the longest target is kWidePathCapacity - 1 - kStateRoom,
// 4065 units.
constexpr size_t kStateRoom = sizeof("/" TALVIR_RESERVED_PREFIX "state/product.partial") - 1;

// stateFolderPath, stateIndexPath and stateIndexPartialPath: core/run_state.h.

// Appends one more component to a path, with a separator unless the path
// already ends in one. Ends the process abnormally when it does not fit.
void appendPathComponent(PathChar* path, const PathChar* component, size_t capacity);

// Makes targetDirectory exist for the user alone, folder by folder, and takes
// its locks: the in-use lock shared (running programs hold it too), then the
// unpacking lock exclusively (only starts that unpack take it). A target that
// another user could change, or where the state or a lock cannot be made,
// ends the process with the refusal message (exit 2): it returns only with
// both locks held. Nothing to do while this process still holds them.
void openTargetTree();

// Reads what the state folder says of the product and of the launcher that
// made the tree, which finishUnpacking records anew where it differs; with
// the locks held, once per start. A warm start calls it while its checker
// threads run, so that these reads from the disk overlap theirs.
void readStateRecords();

// Once every entry is in place: marks the tree as the product's and this
// launcher's, and lets the next start unpack.
void finishUnpacking();

// Has the other trees of the same product beside the target removed once
// the program has started (platformRunAfterProgramStarts): only those whose
// record names this launcher file, or on this machine one that is gone (a
// tree without a record counts as such), whose in-use lock can be had at once
// and none of whose files a process uses; and of each only the files its
// index lists, still as the launcher wrote them, the folders they leave
// empty and the state. Nothing is waited for.
void removeOldTrees();

// The program goes on holding the in-use lock for its whole life.
void keepTreeInUse();

// Lets go of both locks (for a process that unpacks more than once, such as
// the fuzz harness).
void closeTargetTree();
