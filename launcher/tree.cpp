// tree.cpp - the target directory as the user's own: the walk down to it, the launcher's state folder inside it, its locks, and old trees removed.
#include "launcher/tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/build_constants.h"
#include "launcher/launcher.h"
#include "platform/text.h"
#include "spec/spec.h"

WidePath stateFolderPath;
WidePath stateIndexPath;
WidePath stateIndexPartialPath;

namespace {

const PathChar kLockName[] = PATH_TEXT("lock");
const PathChar kInUseName[] = PATH_TEXT("in-use");
const PathChar kIndexName[] = PATH_TEXT("index");
const PathChar kIndexPartialName[] = PATH_TEXT("index.partial");
const PathChar kProductName[] = PATH_TEXT("product");
const PathChar kProductPartialName[] = PATH_TEXT("product.partial");
static_assert(sizeof kProductPartialName >= sizeof kIndexPartialName, "kStateRoom counts the longest name");

// A tree removed by another start while this one waited for its lock is
// walked again; a few rounds settle any race that is not a siege.
constexpr int kLockRounds = 8;

WidePath lockPath;
WidePath inUsePath;
FileHandle unpackingLock = kInvalidFile;
FileHandle inUseLock = kInvalidFile;

void composeStatePath(PathChar* path, const PathChar* folder, const PathChar* name) {
    path[0] = 0;
    appendWideString(path, folder, kWidePathCapacity);
    appendPathComponent(path, kStateFolderName, kWidePathCapacity);
    if (name != nullptr) appendPathComponent(path, name, kWidePathCapacity);
}

void composeStatePaths() {
    composeStatePath(stateFolderPath, targetDirectory, nullptr);
    composeStatePath(lockPath, targetDirectory, kLockName);
    composeStatePath(inUsePath, targetDirectory, kInUseName);
    composeStatePath(stateIndexPath, targetDirectory, kIndexName);
    composeStatePath(stateIndexPartialPath, targetDirectory, kIndexPartialName);
}

// The first line as it always was for a folder another user controls; the
// cause names the component and what is wrong with it.
[[noreturn]] void refuseTarget(TargetCheck check) {
    const char* summary = check == kTargetShared ? "another user owns it or can write to it"
                                                 : "it cannot be reached, made or locked";
    char after[128];
    snprintf(after, sizeof after, "': %s.\n", summary);
    reportAboutPath("Error, refusing target directory '", targetDirectory, after);
    const TargetRefusal& refusal = platformTargetRefusal;
    if (refusal.component[0] != 0) {
        char what[sizeof refusal.reason + 8];
        snprintf(what, sizeof what, ": %s.", refusal.reason);
        reportCauseAboutPath(refusal.component, what);
    }
    // Another TMPDIR helps only where other users are the cause, not where
    // the walk itself failed (a loop of the user's own, a full disk).
    if (check == kTargetShared && refusal.belowSharedFolder) {
        reportCause("the target lies in a folder other users share; set TMPDIR to a folder of your own, "
                    "or build the launcher with a --spec outside it.");
    }
    exit(2);
}

// The target passed, but the launcher's state in it cannot be made or locked.
[[noreturn]] void refuseState(const PathChar* path) {
    platformTargetRefusal.component[0] = 0;
    appendWideString(platformTargetRefusal.component, path, kWidePathCapacity);
    snprintf(platformTargetRefusal.reason, sizeof platformTargetRefusal.reason, "%s%s%.*s",
             "the launcher's state folder or lock cannot be made there", platformFailureCause[0] != 0 ? ": " : "",
             (int)(sizeof platformTargetRefusal.reason / 2), platformFailureCause);
    platformTargetRefusal.belowSharedFolder = false;
    refuseTarget(kTargetMissing);
}

void releaseLocks() {
    platformReleaseLock(unpackingLock);
    platformReleaseLock(inUseLock);
    unpackingLock = kInvalidFile;
    inUseLock = kInvalidFile;
}

bool locksAreUsable() {
    return unpackingLock >= 0 && inUseLock >= 0 && platformLockIsCurrent(inUseLock, inUsePath) &&
           platformLockIsCurrent(unpackingLock, lockPath);
}

// ---- The product a tree belongs to ------------------------------------------------

size_t productBytes() { return textLength(talvirBuildProduct) * sizeof(PathChar); }

struct ProductCheck {
    size_t length;
    bool same;
};

void compareProduct(void* context, const uint8_t* data, size_t size) {
    ProductCheck* check = static_cast<ProductCheck*>(context);
    const uint8_t* product = reinterpret_cast<const uint8_t*>(talvirBuildProduct);
    if (check->length + size > productBytes() || memcmp(product + check->length, data, size) != 0) {
        check->same = false;
    }
    check->length += size;
}

// True when the state folder at folder names this build's product.
bool namesThisProduct(const PathChar* folder) {
    static WidePath productPath;
    static uint8_t scratch[4096];
    composeStatePath(productPath, folder, kProductName);
    ProductCheck check = {0, true};
    if (!platformScanFile(productPath, scratch, sizeof scratch, compareProduct, &check)) return false;
    return check.same && check.length == productBytes();
}

void recordProduct() {
    if (productBytes() == 0 || namesThisProduct(targetDirectory)) return;
    static WidePath productPath;
    static WidePath partialPath;
    composeStatePath(productPath, targetDirectory, kProductName);
    composeStatePath(partialPath, targetDirectory, kProductPartialName);
    if (!platformRemoveFile(partialPath)) return;
    FileHandle file = platformOpenForWriting(partialPath, false);
    if (file == kInvalidFile) return;
    SystemErrorCode ignored;
    bool written = platformWriteFile(file, talvirBuildProduct, productBytes(), &ignored);
    if (platformCloseWrittenFile(file, &ignored) && written) {
        platformReplaceFile(partialPath, productPath, &ignored);
    } else {
        platformRemoveFile(partialPath);
    }
}

// ---- Old trees ------------------------------------------------------------------------

struct OldTreeSearch {
    WidePath parent;
    const PathChar* ownName;
};

void removeIfOldTree(void* context, const PathChar* name) {
    OldTreeSearch* search = static_cast<OldTreeSearch*>(context);
    if (textEqual(name, search->ownName)) return;
    static WidePath tree;
    static WidePath treeInUse;
    tree[0] = 0;
    appendWideString(tree, search->parent, kWidePathCapacity);
    if (textLength(tree) + 1 + textLength(name) + kStateRoom + 1 > kWidePathCapacity) return;
    appendPathComponent(tree, name, kWidePathCapacity);
    if (platformCheckPrivateDirectory(tree, false) != kTargetPrivate || !namesThisProduct(tree)) return;
    composeStatePath(treeInUse, tree, kInUseName);
    FileHandle lock = platformOpenLock(treeInUse, kLockExclusive, false);
    if (lock < 0) return;  // in use, or not ours to lock
    // The state goes last, so a tree that cannot be removed whole is still
    // known as this product's and left for a later start.
    bool removed = platformLockIsCurrent(lock, treeInUse) && platformRemoveTree(tree, kStateFolderName);
    platformReleaseLock(lock);
    if (removed) return;
    // Where a file held open is deleted only once it is closed (Windows), the
    // lock file kept its folder: what is empty now goes, and nothing else,
    // so a start that has since come back to this tree keeps what it made.
    static WidePath stateFolder;
    composeStatePath(stateFolder, tree, nullptr);
    if (platformRemoveEmptyFolder(stateFolder)) platformRemoveEmptyFolder(tree);
}

}  // namespace

void appendPathComponent(PathChar* path, const PathChar* component, size_t capacity) {
    size_t length = textLength(path);
    if (length == 0 || path[length - 1] != kPathSeparator) {
        PathChar separator[2] = {kPathSeparator, 0};
        appendWideString(path, separator, capacity);
    }
    appendWideString(path, component, capacity);
}

void openTargetTree() {
    // Already open in this process (one that unpacks block after block).
    if (unpackingLock >= 0) return;
    composeStatePaths();
    for (int round = 0; round < kLockRounds; ++round) {
        TargetCheck check = platformCheckPrivateDirectory(targetDirectory, true);
        if (check != kTargetPrivate) refuseTarget(check);
        platformFailureCause[0] = 0;
        if (!platformEnsureStateFolder(stateFolderPath)) refuseState(stateFolderPath);
        inUseLock = platformOpenLock(inUsePath, kLockShared, true);
        // Not tried once the first failed, so that the cause is the first one's.
        unpackingLock = inUseLock >= 0 ? platformOpenLock(lockPath, kLockExclusive, true) : kInvalidFile;
        if (locksAreUsable()) return;
        bool lost = unpackingLock >= 0 && inUseLock >= 0;
        const PathChar* failed = inUseLock < 0 ? inUsePath : lockPath;
        releaseLocks();
        if (!lost) refuseState(failed);
    }
    // No entry is checked, written or run without the unpacking lock.
    refuseState(lockPath);
}

bool targetTreeIsLocked() { return unpackingLock >= 0; }

void finishUnpacking() {
    if (unpackingLock < 0) return;
    recordProduct();
    platformReleaseLock(unpackingLock);
    unpackingLock = kInvalidFile;
}

void removeOldTrees() {
    if (talvirBuildPrune == 0 || inUseLock < 0) return;
    static OldTreeSearch search;
    search.parent[0] = 0;
    appendWideString(search.parent, targetDirectory, kWidePathCapacity);
    size_t length = textLength(search.parent);
    while (length > 1 && search.parent[length - 1] == kPathSeparator) search.parent[--length] = 0;
    long separator = findLastSeparator(search.parent, 0, length);
    if (separator < 0 || (size_t)separator + 1 >= length) return;
    static WidePath ownName;
    ownName[0] = 0;
    appendWideString(ownName, search.parent + separator + 1, kWidePathCapacity);
    search.ownName = ownName;
    // The parent keeps its separator when it is a root ("/", "C:\").
    bool root = separator == 0 || (kPlatformIsWindows && separator == 2 && search.parent[1] == ':');
    search.parent[root ? separator + 1 : separator] = 0;
    platformListFolders(search.parent, removeIfOldTree, &search);
}

void closeTargetTree() { releaseLocks(); }

void keepTreeInUse() {
    if (inUseLock < 0) return;
    platformKeepLockForProgram(inUseLock);
}
