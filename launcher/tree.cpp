// tree.cpp - the target directory as the user's own: the walk down to it, the launcher's state folder inside it, its locks, and old trees removed.
#include "launcher/tree.h"

#include <stdio.h>
#include <string.h>

#include "core/build_constants.h"
#include "core/executable.h"
#include "launcher/launcher.h"
#include "payload/entry_file.h"
#include "format/names.h"
#include "payload/index.h"
#include "platform/text.h"

namespace {

const PathChar kLockName[] = PATH_TEXT("lock");
const PathChar kInUseName[] = PATH_TEXT("in-use");
const PathChar kIndexName[] = PATH_TEXT("index");
const PathChar kIndexPartialName[] = PATH_TEXT("index.partial");
const PathChar kProductName[] = PATH_TEXT("product");
const PathChar kProductPartialName[] = PATH_TEXT("product.partial");
// Whose tree it is: the machine, a line break, the launcher file's full path.
const PathChar kOriginName[] = PATH_TEXT("origin");
const PathChar kOriginPartialName[] = PATH_TEXT("origin.partial");
static_assert(sizeof kProductPartialName >= sizeof kIndexPartialName, "kStateRoom counts the longest name");
static_assert(sizeof kProductPartialName >= sizeof kOriginPartialName, "kStateRoom counts the longest name");

// The state's files as an old tree's removal takes them, the in-use lock last.
const PathChar* const kStateNames[] = {kIndexPartialName, kIndexName, kProductPartialName, kProductName,
                                       kOriginPartialName, kOriginName, kLockName, kInUseName};

// A tree removed by another start while this one waited for its lock is
// walked again; rounds enough for any race that is not a siege.
constexpr int kLockRounds = 64;
constexpr int kMakeRounds = 4;

// While a process of the user's cannot be asked what it uses, a tree started
// less than this long ago may still be in use by it.
constexpr int64_t kUnaskedMarginSeconds = 10 * 60;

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
    reportFailureAboutPath(check == kTargetShared ? kFailureTargetShared : kFailureTargetUnusable, targetDirectory);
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

size_t productBytes() { return textLength(buildProduct()) * sizeof(PathChar); }

struct ProductCheck {
    size_t length;
    bool same;
};

void compareProduct(void* context, const uint8_t* data, size_t size) {
    ProductCheck* check = static_cast<ProductCheck*>(context);
    const uint8_t* product = reinterpret_cast<const uint8_t*>(buildProduct());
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

// Writes a state file through its partial name, moved over the old one.
void writeStateFile(const PathChar* name, const PathChar* partialName, const void* data, size_t size) {
    static WidePath finalPath;
    static WidePath partialPath;
    composeStatePath(finalPath, targetDirectory, name);
    composeStatePath(partialPath, targetDirectory, partialName);
    if (!platformRemoveFile(partialPath)) return;
    FileHandle file = platformOpenForWriting(partialPath, false);
    if (file == kInvalidFile) return;
    SystemErrorCode ignored;
    bool written = platformWriteFile(file, data, size, &ignored);
    if (platformCloseWrittenFile(file, &ignored) && written) {
        platformReplaceFile(partialPath, finalPath, &ignored);
    } else {
        platformRemoveFile(partialPath);
    }
}

// What the state folder holds of the product and the origin, read once per
// start under the tree's locks (readStateRecords), then kept to until the
// start records them anew.
struct StateRecords {
    bool read;
    bool productNamed;    // the product file names this build's product
    bool originComposed;  // this start's own origin could be told
    bool originSame;      // and the origin file holds it already
};
StateRecords stateRecords;

void recordProduct() {
    readStateRecords();
    if (stateRecords.productNamed) return;
    writeStateFile(kProductName, kProductPartialName, buildProduct(), productBytes());
}

// ---- Whose tree it is ---------------------------------------------------------------

constexpr size_t kMachineCapacity = 256;
constexpr size_t kOriginCapacity = kMachineCapacity + 1 + kWidePathCapacity;

struct Origin {
    PathChar text[kOriginCapacity];  // machine, '\n', launcher path
    size_t length;
    size_t machineLength;
};

Origin ownOrigin;

// This start's record: false when the machine cannot be told (nothing is
// then recorded, and no tree is removed as another's orphan).
bool composeOwnOrigin() {
    if (ownOrigin.length != 0) return true;
    size_t machine = platformMachineIdentity(ownOrigin.text, kMachineCapacity);
    if (machine == 0) return false;
    const PathChar* launcher = getExecutablePath();
    size_t launcherLength = textLength(launcher);
    if (machine + 1 + launcherLength + 1 > kOriginCapacity) return false;
    ownOrigin.text[machine] = '\n';
    memcpy(ownOrigin.text + machine + 1, launcher, (launcherLength + 1) * sizeof(PathChar));
    ownOrigin.machineLength = machine;
    ownOrigin.length = machine + 1 + launcherLength;
    return true;
}

struct OriginReader {
    Origin* origin;
    size_t bytes;
    bool overflow;
};

void copyOriginPiece(void* context, const uint8_t* data, size_t size) {
    OriginReader* reader = static_cast<OriginReader*>(context);
    if (reader->overflow || size > sizeof reader->origin->text - sizeof(PathChar) - reader->bytes) {
        reader->overflow = true;
        return;
    }
    memcpy(reinterpret_cast<uint8_t*>(reader->origin->text) + reader->bytes, data, size);
    reader->bytes += size;
}

// Reads the record of the tree at folder. False when there is none that can be read whole.
bool readOrigin(const PathChar* folder, Origin* origin) {
    static WidePath originPath;
    static uint8_t scratch[4096];
    composeStatePath(originPath, folder, kOriginName);
    OriginReader reader = {origin, 0, false};
    if (!platformScanFile(originPath, scratch, sizeof scratch, copyOriginPiece, &reader)) return false;
    if (reader.overflow || reader.bytes % sizeof(PathChar) != 0) return false;
    origin->length = reader.bytes / sizeof(PathChar);
    origin->text[origin->length] = 0;
    origin->machineLength = 0;
    while (origin->machineLength < origin->length && origin->text[origin->machineLength] != '\n') {
        ++origin->machineLength;
    }
    return origin->machineLength < origin->length;
}

void recordOrigin() {
    readStateRecords();
    if (!stateRecords.originComposed || stateRecords.originSame) return;
    writeStateFile(kOriginName, kOriginPartialName, ownOrigin.text, ownOrigin.length * sizeof(PathChar));
}

enum OriginVerdict { kOriginOurs, kOriginOrphan, kOriginOthers };

// Whether another tree of the product is this start's to remove: one this
// launcher file made (an update), or on this machine one whose launcher file
// is gone (an orphan; a tree without a record counts as one). A record of
// another machine, or of a launcher file that still stands, keeps it.
OriginVerdict judgeOrigin(const PathChar* tree) {
    static Origin recorded;
    if (!composeOwnOrigin()) return kOriginOthers;
    static WidePath originPath;
    composeStatePath(originPath, tree, kOriginName);
    if (!readOrigin(tree, &recorded)) return platformPathExists(originPath) ? kOriginOthers : kOriginOrphan;
    if (recorded.machineLength != ownOrigin.machineLength ||
        memcmp(recorded.text, ownOrigin.text, ownOrigin.machineLength * sizeof(PathChar)) != 0) {
        return kOriginOthers;
    }
    if (textEqual(recorded.text + recorded.machineLength + 1, ownOrigin.text + ownOrigin.machineLength + 1)) {
        return kOriginOurs;
    }
    return platformPathExists(recorded.text + recorded.machineLength + 1) ? kOriginOthers : kOriginOrphan;
}

// ---- Old trees ------------------------------------------------------------------------

struct OldTreeSearch {
    WidePath parent;
    const PathChar* ownName;
    bool othersSeen;
};

struct ListedNames {
    bool sound;   // every name keeps the payload name rules
    bool inUse;   // a process of the user's uses one of them
    bool remove;  // second pass: remove them
};

// The name of a listed file as a path below its tree; false when it breaks the name rules.
bool composeListedName(const IndexedFile& file, PathChar* relative) {
    static uint16_t name[kEntryNameCapacity];
    if (file.nameUnits == 0 || file.nameUnits > kMaxEntryNameUnits) return false;
    memcpy(name, file.name, file.nameUnits * sizeof(uint16_t));
    name[file.nameUnits] = 0;
    EntryNameRules rules = kPlatformIsWindows ? kWindowsNameRules : kPosixNameRules;
    if (!isAcceptableEntryName(name, file.nameUnits, rules)) return false;
    return composeTargetPath(relative, PATH_TEXT(""), name) == kPathComposed;
}

void visitListedName(void* context, const IndexedFile& file) {
    ListedNames* names = static_cast<ListedNames*>(context);
    static WidePath relative;
    if (!names->sound || names->inUse) return;
    if (!composeListedName(file, relative)) {
        names->sound = false;
        return;
    }
    ListedFile listed = {relative, file.size, file.hasIdentity, file.device, file.inode, file.changeTimeNs};
    if (names->remove) {
        platformRemoveListedFile(listed);
    } else if (platformListedFileInUse(listed)) {
        names->inUse = true;
    }
}

// A tree whose processes cannot all be asked about was started recently.
bool mayBeInUseUnasked(const PathChar* tree) {
    if (platformAllProcessesReadable()) return false;
    static WidePath treeInUse;
    composeStatePath(treeInUse, tree, kInUseName);
    int64_t seconds = 0;
    return !platformSecondsSinceModified(treeInUse, &seconds) || seconds < kUnaskedMarginSeconds;
}

// With the tree's in-use lock held exclusively: its listed files that are
// still as the launcher wrote them, the folders left empty, then the state's
// files. A tree without a sound index, or one a process uses, is left as it
// is. True when the state's files went.
bool removeListedTree(const PathChar* tree) {
    static WidePath indexPath;
    composeStatePath(indexPath, tree, kIndexName);
    if (mayBeInUseUnasked(tree) || !platformOpenOldTree(tree)) {
        platformCloseOldTree();
        return false;
    }
    ListedNames names = {true, false, false};
    bool listed = visitIndexedFiles(indexPath, visitListedName, &names);
    if (listed && names.sound && !names.inUse) {
        names.remove = true;
        listed = visitIndexedFiles(indexPath, visitListedName, &names);
    }
    bool removed = listed && names.sound && names.remove;
    if (removed) {
        platformRemoveListedFolders();
        static WidePath statePath;
        for (const PathChar* name : kStateNames) {
            composeStatePath(statePath, tree, name);
            platformRemoveFile(statePath);
        }
    }
    platformCloseOldTree();
    return removed;
}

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
    if (judgeOrigin(tree) == kOriginOthers) return;
    composeStatePath(treeInUse, tree, kInUseName);
    // Held exclusively, it keeps every start of that tree out while it goes,
    // and a second remover away.
    FileHandle lock = platformOpenLock(treeInUse, kLockExclusive, false);
    if (lock < 0) return;  // in use, or not ours to lock
    bool removed = platformLockIsCurrent(lock, treeInUse) && removeListedTree(tree);
    platformReleaseLock(lock);
    if (!removed) return;
    // Where a file held open is deleted only once it is closed (Windows), the
    // lock file kept its folder until now. What is empty goes, and nothing
    // else, so a start that has since come back to this tree keeps what it made.
    static WidePath stateFolder;
    composeStatePath(stateFolder, tree, nullptr);
    if (platformRemoveEmptyFolder(stateFolder)) platformRemoveEmptyFolder(tree);
}

void removeOldTreesNow(void* context) {
    platformListFolders(static_cast<OldTreeSearch*>(context)->parent, removeIfOldTree, context);
}

void noteOtherFolder(void* context, const PathChar* name) {
    OldTreeSearch* search = static_cast<OldTreeSearch*>(context);
    if (!textEqual(name, search->ownName)) search->othersSeen = true;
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

void readStateRecords() {
    if (stateRecords.read) return;
    stateRecords.read = true;
    // Three small reads of their own: asked for together, the disk reads
    // them side by side instead of one after another.
    static WidePath productPath;
    static WidePath originPath;
    composeStatePath(productPath, targetDirectory, kProductName);
    composeStatePath(originPath, targetDirectory, kOriginName);
    platformReadAhead(productPath);
    platformReadAhead(originPath);
    platformReadMachineIdentityAhead();
    stateRecords.productNamed = productBytes() == 0 || namesThisProduct(targetDirectory);
    stateRecords.originComposed = composeOwnOrigin();
    static Origin recorded;
    stateRecords.originSame = stateRecords.originComposed && readOrigin(targetDirectory, &recorded) &&
                              recorded.length == ownOrigin.length &&
                              memcmp(recorded.text, ownOrigin.text, ownOrigin.length * sizeof(PathChar)) == 0;
}

void openTargetTree() {
    // Already open in this process (one that unpacks block after block).
    if (unpackingLock >= 0) return;
    stateRecords.read = false;
    composeStatePaths();
    int unmade = 0;
    const PathChar* failed = lockPath;
    for (int round = 0; round < kLockRounds; ++round) {
        TargetCheck check = platformCheckPrivateDirectory(targetDirectory, true);
        if (check == kTargetShared) refuseTarget(check);
        platformFailureCause[0] = 0;
        if (check == kTargetMissing || !platformEnsureStateFolder(stateFolderPath)) {
            // An old tree's last folders can go between the walk and the
            // state folder: a few more walks tell that from a target that
            // cannot be made at all.
            if (++unmade < kMakeRounds) continue;
            if (check == kTargetMissing) refuseTarget(check);
            refuseState(stateFolderPath);
        }
        inUseLock = platformOpenLock(inUsePath, kLockShared, true);
        // Not tried once the first failed, so that the cause is the first one's.
        unpackingLock = inUseLock >= 0 ? platformOpenLock(lockPath, kLockExclusive, true) : kInvalidFile;
        if (locksAreUsable()) {
            platformMarkStarted(inUseLock);
            return;
        }
        // A lock file that went with its state folder while this start
        // waited, or one that another start made anew meanwhile (an old tree
        // removed and begun again): the tree is walked and made again. A
        // state where no lock can be had at all, round after round, is
        // refused below, naming the lock that failed.
        failed = inUseLock < 0 ? inUsePath : lockPath;
        releaseLocks();
    }
    // No entry is checked, written or run without the unpacking lock.
    refuseState(failed);
}

void finishUnpacking() {
    if (unpackingLock < 0) return;
    recordProduct();
    recordOrigin();
    platformReleaseLock(unpackingLock);
    unpackingLock = kInvalidFile;
}

void removeOldTrees() {
    if (!buildPrune() || inUseLock < 0) return;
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
    // Only a parent that holds other folders is worth a helper.
    search.othersSeen = false;
    platformListFolders(search.parent, noteOtherFolder, &search);
    if (search.othersSeen) platformRunAfterProgramStarts(removeOldTreesNow, &search);
}

void closeTargetTree() { releaseLocks(); }

void keepTreeInUse() {
    if (inUseLock < 0) return;
    platformKeepLockForProgram(inUseLock);
}
