// posix_accounts.cpp - the user's entries in the local passwd and group files.
#include "platform/posix_accounts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Answers from the local account files where a user's home folder is and whether a group is that
// user's alone. Both go through visitLines, which splits each line in place and hands its fields
// to a callback that returns true to go on, false to stop. The fields point into a buffer the next
// line overwrites, so callbacks copy what must last.
const char* platformPasswdFile = "/etc/passwd";
const char* platformGroupFile = "/etc/group";

namespace {

constexpr int kMaxFields = 7;
constexpr size_t kNameCapacity = 256;

// Splits line in place at ':' (and its end of line) into at most kMaxFields
// fields; the number found.
int splitFields(char* line, char** fields) {
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
    int count = 0;
    fields[count++] = line;
    // The seventh field keeps any further ':'; an empty line still gives one empty field.
    for (char* c = line; *c != 0 && count < kMaxFields; ++c) {
        if (*c != ':') continue;
        *c = 0;
        fields[count++] = c + 1;
    }
    return count;
}

// A number field that is all digits; false otherwise.
bool parseId(const char* text, unsigned long* value) {
    if (*text == 0) return false;
    char* end = nullptr;
    *value = strtoul(text, &end, 10);
    // strtoul itself would take " 5", "+5" or "-1", so the first character must be a digit; *end
    // rejects "12x".
    return *end == 0 && text[0] >= '0' && text[0] <= '9';
}

// Calls visit for every well-formed line of file with its fields. False when
// the file cannot be read.
template <typename Visit>
bool visitLines(const char* file, int wanted, Visit visit) {
    FILE* stream = fopen(file, "re");
    if (stream == nullptr) return false;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stream) >= 0) {
        char* fields[kMaxFields];
        if (line[0] == '#' || splitFields(line, fields) < wanted) continue;
        if (!visit(fields)) break;
    }
    free(line);
    fclose(stream);
    return true;
}

struct UserEntry {
    bool found;
    gid_t group;
    char name[kNameCapacity];
};

UserEntry findUser(uid_t uid) {
    UserEntry entry = {false, 0, {0}};
    visitLines(platformPasswdFile, 7, [&](char** fields) {
        unsigned long id, group;
        if (!parseId(fields[2], &id) || id != uid || !parseId(fields[3], &group)) return true;
        // A name too long is not cut, since a shortened one could match another member; found
        // stays false.
        if (strlen(fields[0]) + 1 > sizeof entry.name) return false;
        entry.found = true;
        entry.group = (gid_t)group;
        strcpy(entry.name, fields[0]);
        return false;
    });
    return entry;
}

// True when members (comma-separated) names nobody but name.
bool onlyMember(const char* members, const char* name) {
    size_t nameLength = strlen(name);
    for (const char* c = members; *c != 0;) {
        const char* end = strchr(c, ',');
        size_t length = end != nullptr ? (size_t)(end - c) : strlen(c);
        // Empty items pass: for "ann", both "" and "ann,,ann" give true, while "ann,bob" and
        // "anna" give false.
        if (length != 0 && (length != nameLength || memcmp(c, name, length) != 0)) return false;
        c += length + (end != nullptr ? 1 : 0);
    }
    return true;
}

}  // namespace

bool accountHome(uid_t uid, char* buffer, size_t capacity) {
    bool found = false;
    visitLines(platformPasswdFile, 7, [&](char** fields) {
        unsigned long id;
        if (!parseId(fields[2], &id) || id != uid) return true;
        size_t length = strlen(fields[5]);
        // The first entry of uid decides, and buffer stays untouched when its home is refused.
        found = fields[5][0] == '/' && length + 1 <= capacity;
        if (found) memcpy(buffer, fields[5], length + 1);
        return false;
    });
    return found;
}

bool accountGroupIsPrivate(uid_t uid, gid_t gid) {
    UserEntry user = findUser(uid);
    if (!user.found || user.group != gid) return false;
    bool known = false;
    bool alone = true;
    bool readable = visitLines(platformGroupFile, 4, [&](char** fields) {
        unsigned long id;
        if (!parseId(fields[2], &id) || id != gid) return true;
        known = true;
        // Two group lines may carry the same gid, so the scan goes on and one foreign member in
        // either is enough.
        alone = alone && onlyMember(fields[3], user.name);
        return true;
    });
    if (!readable || !known || !alone) return false;
    bool shared = false;
    // The group file need not list those who have gid as primary group, so passwd is read again.
    readable = visitLines(platformPasswdFile, 7, [&](char** fields) {
        unsigned long id, group;
        if (!parseId(fields[2], &id) || !parseId(fields[3], &group)) return true;
        // Assigned anew on each line, so the scan must stop at the first true or a later line
        // would clear it.
        shared = id != uid && group == gid;
        return !shared;
    });
    return readable && !shared;
}
