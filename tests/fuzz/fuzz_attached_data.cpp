// fuzz_attached_data.cpp - libFuzzer target: arbitrary attached data through the reader and the entry loop.
//
// The launcher ends the process at every failure. This build of the core has
// exit() and abort() renamed (fuzz_exits.h) to the two functions below,
// which jump back here instead, so one process runs many inputs. Whatever the
// interrupted run left open or allocated is released before the next one.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher.h"
#include "launcher/tree.h"
#include "payload/extract.h"
#include "payload/reader.h"
#include "payload/entry_worker.h"

namespace {

jmp_buf runEnd;
std::string scratchRoot;
// Reports every name made, moved in or removed in the scratch folder itself
// (not below the target), so the folder is listed only after something there changed.
int scratchWatch = -1;
unsigned long runsSinceCleanup;

// A record of getdents64, the listing call under readdir.
struct FolderRecord {
    uint64_t inode;
    int64_t next;
    unsigned short size;
    unsigned char type;
    char name[];
};

// Removes what folder holds, by names relative to it: no path is built and
// no name is looked up twice, and a link is removed, never followed. Listed
// with getdents64 itself, as readdir would ask a few more calls per folder.
void emptyFolder(int folder) {
    constexpr size_t kListingSize = 4096;
    char* listing = static_cast<char*>(malloc(kListingSize));
    long size;
    while (listing != nullptr && (size = syscall(SYS_getdents64, folder, listing, kListingSize)) > 0) {
        for (long at = 0; at < size;) {
            const FolderRecord* entry = reinterpret_cast<const FolderRecord*>(listing + at);
            at += entry->size;
            const char* name = entry->name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            if (entry->type != DT_DIR && unlinkat(folder, name, 0) == 0) continue;
            // Most folders a run leaves are empty (their file failed): removed at once.
            if (unlinkat(folder, name, AT_REMOVEDIR) == 0) continue;
            int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) continue;
            emptyFolder(inner);
            unlinkat(folder, name, AT_REMOVEDIR);
        }
    }
    free(listing);
    close(folder);
}

void removeTree(const std::string& path) {
    if (unlink(path.c_str()) == 0) return;
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    emptyFolder(folder);
    rmdir(path.c_str());
}

void releaseRunState() {
    // Every end of a run stops the worker's part first: one that leaves it
    // going would let it write while the next input is unpacked.
    if (entryWorkerRunning()) {
        fprintf(stderr, "the run ended with the entry worker still at work\n");
        abort();
    }
    // The reader is left open: the next input resets and reuses its decoder.
    if (openTargetFile != kInvalidFile) {
        SystemErrorCode ignored;
        platformCloseWrittenFile(openTargetFile, &ignored);
        openTargetFile = kInvalidFile;
    }
    forgetKnownDirectories();
    childExecutablePath[0] = 0;
}

// The tree stays open from one input to the next, until it is removed: then
// the next input makes and locks it anew.
void removeTarget() {
    closeTargetTree();
    removeTree(scratchRoot + "/target");
}

// The name rules keep every file below the target directory, and the
// launcher's state lies inside it: the scratch folder holds nothing else.
void checkNothingEscaped() {
    alignas(struct inotify_event) char events[4096];
    bool changed = false;
    while (read(scratchWatch, events, sizeof events) > 0) changed = true;
    if (!changed) return;
    DIR* directory = opendir(scratchRoot.c_str());
    if (directory == nullptr) abort();
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "target") {
            fprintf(stderr, "written outside the target directory: %s\n", name.c_str());
            abort();
        }
    }
    closedir(directory);
}

void setUp() {
    // TALVIR_FUZZ_WORKER=1 fuzzes the worker thread too, at a fraction of the
    // speed; one thread serves every input.
    const char* worker = getenv("TALVIR_FUZZ_WORKER");
    entryWorkerAllowed = worker != nullptr && worker[0] == '1';
    entryWorkerKept = true;
    platformHugePagesAllowed = false;
    char pattern[] = "/dev/shm/talvir-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    scratchRoot = pattern;
    scratchWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (scratchWatch < 0 ||
        inotify_add_watch(scratchWatch, pattern, IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
        abort();
    }
    setenv("HOME", scratchRoot.c_str(), 1);
    // A frame of repeated blocks can expand enormously; cap what one file may
    // take (a larger file ends the run with the write failure).
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    atexit([] { removeTree(scratchRoot); });
}

}  // namespace

extern "C" [[noreturn]] void talvirFuzzExit(int) { longjmp(runEnd, 1); }
extern "C" [[noreturn]] void talvirFuzzAbort() { longjmp(runEnd, 2); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (scratchRoot.empty()) setUp();
    if (++runsSinceCleanup == 200) {
        runsSinceCleanup = 0;
        removeTarget();
    }
    snprintf(targetDirectory, sizeof targetDirectory, "%s/target", scratchRoot.c_str());
    if (setjmp(runEnd) == 0) unpackAttachedData(data, size);
    releaseRunState();
    checkNothingEscaped();
    return 0;
}
