// posix_accounts.h - the user's entries in the local account files, read directly (the launcher is static: no NSS).
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The files read; tests point them at files of their own.
extern const char* platformPasswdFile;
extern const char* platformGroupFile;

// The home folder of uid's first entry in the passwd file. False when there
// is none, it is not absolute, or it does not fit capacity.
bool accountHome(uid_t uid, char* buffer, size_t capacity);

// True when gid is uid's private group: uid's primary group in the passwd
// file, found in the group file, listing no member but that user, and the
// primary group of no other user. A group the local files do not know is
// not private (a directory service may give it to anyone).
bool accountGroupIsPrivate(uid_t uid, gid_t gid);
