// expand.cpp - turns a spec such as "{CACHE_DIR}/Vendor/App/{VERSION}" into a path.
#include "core/build_constants.h"
#include "core/reports.h"
#include "format/template_keys.h"
#include "platform/text.h"
#include "template/template.h"

namespace {

constexpr size_t kKeyCapacity = 1024;
constexpr size_t kValueCapacity = 1024;

using SpecKey = TemplateKey;

void formatIdentity(PathChar* text) {
    const char kDigits[] = "0123456789abcdef";
    const uint8_t* identity = buildBlockIdentity();
    for (size_t i = 0; i < kIdentityTextBytes; ++i) {
        text[2 * i] = (PathChar)kDigits[identity[i] >> 4];
        text[2 * i + 1] = (PathChar)kDigits[identity[i] & 15];
    }
    text[kIdentityTextDigits] = 0;
}

// Whole and without regard to case, as the producer checks it.
bool isKeyNamed(const PathChar* key, const char* name) {
    while (*key != 0 && asciiLower(*key) == asciiLower((PathChar)*name)) ++key, ++name;
    return *key == 0 && *name == 0;
}

SpecKey lookUpKey(const PathChar* key) {
    for (const TemplateKeyInfo& entry : kTemplateKeys) {
        if (isKeyNamed(key, entry.name)) return entry.key;
    }
    return kKeyUnknown;
}

// The output so far is exactly a root: a drive's, "X:\\" (Windows), or "/" (POSIX).
bool isRoot(const PathChar* start, const PathChar* end) {
    if (!kPlatformIsWindows) return end - start == 1 && start[0] == kPathSeparator;
    return end - start == 3 && start[1] == ':' && start[2] == kPathSeparator;
}

bool isDirectoryValued(SpecKey key) {
    for (const TemplateKeyInfo& entry : kTemplateKeys) {
        if (entry.key == key) return entry.directoryValued;
    }
    return false;
}

// The output being built: always terminated at end; room counts the units that
// may still be added before the terminator.
struct Expansion {
    PathChar* output;
    size_t capacity;
    PathChar* end;
    size_t room;
};

void advancePastAppended(Expansion& expansion) {
    size_t added = textLength(expansion.end);
    expansion.end += added;
    expansion.room -= added;
}

void appendValue(Expansion& expansion, const PathChar* value) {
    appendWideString(expansion.output, value, expansion.capacity);
    advancePastAppended(expansion);
}

// Appends the launcher's own path at the end, through the "{PROGRAM}" key.
bool appendProgramPath(Expansion& expansion) {
    return expandTargetSpec(expansion.end, PATH_TEXT("{PROGRAM}"), expansion.room + 1);
}

bool appendKeyValue(Expansion& expansion, SpecKey key) {
    PathChar value[kValueCapacity];
    switch (key) {
        case kKeyTemp:
            platformGetTempPath(expansion.end, expansion.room + 1);
            advancePastAppended(expansion);
            break;
        case kKeyProgram:
            if (platformGetModuleFileName(expansion.end, expansion.room + 1) == 0) {
                *expansion.end = 0;
                reportPlatformCause();
                return false;
            }
            advancePastAppended(expansion);
            break;
        case kKeyProgramBase: {
            if (!appendProgramPath(expansion)) return false;
            size_t length = textLength(expansion.end);
            if (length >= 4 && textEqualNoCase(expansion.end + length - 4, PATH_TEXT(".exe"))) {
                expansion.end[length - 4] = 0;
            }
            advancePastAppended(expansion);
            break;
        }
        case kKeyProgramDir: {
            if (!appendProgramPath(expansion)) return false;
            long folder = folderLength(expansion.end, textLength(expansion.end));
            if (folder >= 0) expansion.end[folder] = 0;
            advancePastAppended(expansion);
            break;
        }
        case kKeyHome:
        case kKeyCacheDir: {
            bool found = key == kKeyHome ? platformGetProfileFolder(value, kValueCapacity)
                                         : platformGetLocalAppDataFolder(value, kValueCapacity);
            if (!found) {
                reportPlatformCause();
                return false;
            }
            appendValue(expansion, value);
            break;
        }
        case kKeyPid: appendValue(expansion, getRunScopedValue("PID")); break;
        case kKeyRandom: appendValue(expansion, getRunScopedValue("RANDOM")); break;
        case kKeyTimeUs: appendValue(expansion, getRunScopedValue("TIME_US")); break;
        case kKeyTime: appendValue(expansion, getRunScopedValue("TIME")); break;
        case kKeyProduct: appendValue(expansion, buildProduct()); break;
        case kKeyVersion: appendValue(expansion, buildVersion()); break;
        case kKeyFileVersion: appendValue(expansion, buildFileVersion()); break;
        case kKeyProductVersion: appendValue(expansion, buildProductVersion()); break;
        case kKeyIdentity:
            formatIdentity(value);
            appendValue(expansion, value);
            break;
        case kKeyUnknown: return false;
    }
    if (isDirectoryValued(key)) {
        // The whole output is trimmed, so a separator of the literal text
        // before an empty value goes too.
        // A root ("R:\\", "/") is never cut down to the drive alone or to nothing.
        while (expansion.end > expansion.output && expansion.end[-1] == kPathSeparator &&
               !isRoot(expansion.output, expansion.end)) {
            *--expansion.end = 0;
            ++expansion.room;
        }
    }
    return true;
}

}  // namespace

bool expandTargetSpec(PathChar* output, const PathChar* spec, size_t capacity) {
    Expansion expansion = {output, capacity, output, capacity - 1};
    output[0] = 0;
    PathChar key[kKeyCapacity];
    size_t keyLength = 0;
    bool keyTooLong = false;
    bool inPlaceholder = false;
    for (const PathChar* unit = spec; *unit != 0; ++unit) {
        PathChar c = *unit;
        if (c == '{') {
            // A second "{" inside a placeholder discards the key read so far.
            inPlaceholder = true;
            keyLength = 0;
            keyTooLong = false;
        } else if (c == '}' && inPlaceholder) {
            inPlaceholder = false;
            key[keyLength] = 0;
            SpecKey found = keyTooLong ? kKeyUnknown : lookUpKey(key);
            if (!appendKeyValue(expansion, found)) return false;
        } else if (inPlaceholder) {
            // A key longer than the buffer can match no name.
            if (keyLength + 1 < kKeyCapacity) {
                key[keyLength++] = c;
            } else {
                keyTooLong = true;
            }
        } else {
            // Text outside placeholders, a lone "}" included, is copied as it stands.
            if (expansion.room < 1) return false;
            *expansion.end++ = c;
            *expansion.end = 0;
            --expansion.room;
        }
    }
    // A placeholder never closed is dropped with its key.
    return true;
}
