// prune_folders.h - the folders an old tree's removed files stood in, each once, to be removed deepest first.
#pragma once

#include "platform/platform.h"

// Remembers every folder on the way to relative (the tree itself left out).
// A folder that cannot be remembered (no memory) is simply left standing.
void rememberPrunedFoldersOf(const PathChar* relative);

// Calls remove with each remembered folder, deeper ones first.
void removePrunedFoldersDeepestFirst(void (*remove)(const PathChar* relative));

void forgetPrunedFolders();
