// posix_walk.cpp - the walk from the root down to the target directory, judging every folder and link on the way.
//
// Every component is opened relative to the folder before it with O_PATH
// (no read permission needed, so a root-owned 0711 folder opens and is judged
// by its owner) and without following a link. A link is followed only when
// root or the user owns it, in a folder that has already passed; the walk
// then goes on from where it leads, judging every folder there the same way.
// ENOENT is the only error that leads to making a folder; any other ends the
// walk, and platformTargetRefusal says which component and why.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_accounts.h"

namespace {

constexpr int kLinkLimit = 40;
constexpr int kDepthLimit = kWidePathCapacity / 2;

// A folder passed on the way down, so that a ".." in a link's text can only
// step back to the very folder judged before.
struct PassedFolder {
    dev_t device;
    ino_t inode;
    size_t walkedLength;
};

struct Walk {
    int folder;                      // the last folder passed
    char walked[kWidePathCapacity];  // its path as walked, links resolved ("" is the root)
    size_t walkedLength;
    char pending[kWidePathCapacity];  // what is still to walk
    size_t cursor;
    PassedFolder passed[kDepthLimit];
    int depth;
    int links;
    bool belowSharedFolder;
};

Walk walk;

// Fills the refusal for name in the current folder (null: the folder itself).
__attribute__((format(printf, 3, 4))) TargetCheck refuse(TargetCheck check, const char* name, const char* format,
                                                      ...) {
    TargetRefusal& refusal = platformTargetRefusal;
    int length = snprintf(refusal.component, sizeof refusal.component, "%.*s/%s", (int)walk.walkedLength,
                          walk.walked, name != nullptr ? name : "");
    if (name == nullptr && length > 1) refusal.component[length - 1] = 0;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(refusal.reason, sizeof refusal.reason, format, arguments);
    va_end(arguments);
    refusal.belowSharedFolder = walk.belowSharedFolder;
    if (walk.folder >= 0) close(walk.folder);
    walk.folder = -1;
    return check;
}

// Null when no other user can change the folder; else why another can. The
// target itself must be the user's and writable by nobody else (its private
// group aside); a folder above it may be root's, and others may write to it
// where the sticky bit keeps them from moving what is the user's.
const char* sharedReason(const struct stat& status, bool last) {
    const uid_t user = geteuid();
    if (!S_ISDIR(status.st_mode)) return "it is not a folder";
    if (status.st_uid != user && (last || status.st_uid != 0)) return "another user owns it";
    bool sticky = !last && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky) return "other users can write to it";
    if ((status.st_mode & S_IWGRP) != 0 && !sticky && !accountGroupIsPrivate(user, status.st_gid)) {
        return "its group can write to it and is not the user's private group";
    }
    return nullptr;
}

// Judges the folder just opened as name and makes it the current one.
TargetCheck enter(int next, const char* name) {
    struct stat status;
    if (fstat(next, &status) != 0) {
        int error = errno;
        close(next);
        return refuse(kTargetMissing, name, "it cannot be examined: %s", strerror(error));
    }
    const char* reason = sharedReason(status, false);
    if (reason != nullptr) {
        close(next);
        return refuse(kTargetShared, name, "%s", reason);
    }
    size_t size = strlen(name);
    if (walk.depth + 1 >= kDepthLimit || walk.walkedLength + 1 + size + 1 > sizeof walk.walked) {
        close(next);
        return refuse(kTargetMissing, name, "the path is too long");
    }
    if ((status.st_mode & (S_IWOTH | S_ISVTX)) == (S_IWOTH | S_ISVTX)) walk.belowSharedFolder = true;
    close(walk.folder);
    walk.folder = next;
    walk.walked[walk.walkedLength++] = '/';
    memcpy(walk.walked + walk.walkedLength, name, size);
    walk.walkedLength += size;
    walk.passed[++walk.depth] = {status.st_dev, status.st_ino, walk.walkedLength};
    return kTargetPrivate;
}

TargetCheck startAtRoot() {
    if (walk.folder >= 0) close(walk.folder);
    walk.folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    walk.walkedLength = 0;
    walk.depth = 0;
    struct stat status;
    if (walk.folder < 0 || fstat(walk.folder, &status) != 0) {
        return refuse(kTargetMissing, nullptr, "it cannot be opened: %s", strerror(errno));
    }
    const char* reason = sharedReason(status, false);
    if (reason != nullptr) return refuse(kTargetShared, nullptr, "%s", reason);
    walk.passed[0] = {status.st_dev, status.st_ino, 0};
    return kTargetPrivate;
}

// ".." steps back to the folder passed before, and only to that one.
TargetCheck stepBack() {
    if (walk.depth == 0) return kTargetPrivate;
    int parent = openat(walk.folder, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    const PassedFolder& before = walk.passed[walk.depth - 1];
    if (parent < 0 || fstat(parent, &status) != 0 || status.st_dev != before.device || status.st_ino != before.inode) {
        if (parent >= 0) close(parent);
        return refuse(kTargetShared, "..", "it is not the folder passed before it");
    }
    close(walk.folder);
    walk.folder = parent;
    --walk.depth;
    walk.walkedLength = before.walkedLength;
    return kTargetPrivate;
}

// Puts the text of the link name (root's or the user's) before what is
// still to walk, and goes back to the root for an absolute one.
TargetCheck followLink(const char* name, const struct stat& link) {
    if (link.st_uid != 0 && link.st_uid != geteuid()) {
        return refuse(kTargetShared, name, "it is a link owned by another user");
    }
    if (++walk.links > kLinkLimit) return refuse(kTargetMissing, name, "too many links on the way");
    static char text[kWidePathCapacity];
    ssize_t length = readlinkat(walk.folder, name, text, sizeof text);
    if (length <= 0 || (size_t)length >= sizeof text) {
        return refuse(kTargetMissing, name, "the link cannot be read");
    }
    size_t rest = strlen(walk.pending + walk.cursor);
    if ((size_t)length + 1 + rest + 1 > sizeof walk.pending) return refuse(kTargetMissing, name, "the path is too long");
    memmove(walk.pending + length + 1, walk.pending + walk.cursor, rest + 1);
    memcpy(walk.pending, text, (size_t)length);
    walk.pending[length] = '/';
    walk.cursor = 0;
    return text[0] == '/' ? startAtRoot() : kTargetPrivate;
}

// One component below the current folder: entered, followed or made.
TargetCheck step(const char* name, bool make) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int next = openat(walk.folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) return enter(next, name);
        int error = errno;
        if (error == ENOENT) {
            if (!make) return refuse(kTargetMissing, name, "it does not exist");
            // Whoever made it first, it is judged like any folder that was there.
            if (mkdirat(walk.folder, name, 0700) != 0 && errno != EEXIST) {
                return refuse(kTargetMissing, name, "it cannot be made: %s", strerror(errno));
            }
            continue;
        }
        struct stat status;
        if ((error == ENOTDIR || error == ELOOP) && fstatat(walk.folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(status.st_mode)) return followLink(name, status);
            // A file where a folder belongs is another user's doing only when it is theirs.
            if (status.st_uid != 0 && status.st_uid != geteuid()) {
                return refuse(kTargetShared, name, "another user owns it, and it is not a folder");
            }
            return refuse(kTargetMissing, name, "it is not a folder");
        }
        return refuse(kTargetMissing, name, "it cannot be opened: %s", strerror(error));
    }
    return refuse(kTargetShared, name, "it keeps changing while walked");
}

// The next component of what is still to walk, or null at the end.
const char* nextComponent() {
    static char name[kWidePathCapacity];
    char* pending = walk.pending;
    while (pending[walk.cursor] == '/') ++walk.cursor;
    if (pending[walk.cursor] == 0) return nullptr;
    size_t start = walk.cursor;
    while (pending[walk.cursor] != 0 && pending[walk.cursor] != '/') ++walk.cursor;
    memcpy(name, pending + start, walk.cursor - start);
    name[walk.cursor - start] = 0;
    return name;
}

// The folder reached is the target: the user's own and nobody else's to write.
TargetCheck judgeTarget() {
    struct stat status;
    if (fstat(walk.folder, &status) != 0) return refuse(kTargetMissing, nullptr, "it cannot be examined");
    const char* reason = sharedReason(status, true);
    if (reason != nullptr) return refuse(kTargetShared, nullptr, "%s", reason);
    close(walk.folder);
    walk.folder = -1;
    return kTargetPrivate;
}

}  // namespace

TargetCheck platformCheckPrivateDirectory(const PathChar* path, bool make) {
    platformTargetRefusal.component[0] = 0;
    platformTargetRefusal.reason[0] = 0;
    platformTargetRefusal.belowSharedFolder = false;
    walk.folder = -1;
    walk.links = 0;
    walk.belowSharedFolder = false;
    walk.walkedLength = 0;
    size_t length = strlen(path);
    if (path[0] != '/' || length + 1 > sizeof walk.pending) return refuse(kTargetMissing, nullptr, "it is not a full path");
    memcpy(walk.pending, path, length + 1);
    walk.cursor = 0;
    TargetCheck check = startAtRoot();
    while (check == kTargetPrivate) {
        const char* name = nextComponent();
        if (name == nullptr) return judgeTarget();
        if (strcmp(name, ".") == 0) continue;
        check = strcmp(name, "..") == 0 ? stepBack() : step(name, make);
    }
    return check;
}
