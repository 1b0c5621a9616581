// template_keys.h - the keys a launcher's template may hold, and the block identity text of {IDENTITY}.
#pragma once

#include <stddef.h>

// Every key the launcher expands; the producer's check and its help list
// the same ones.
enum TemplateKey {
    kKeyTemp,
    kKeyProgram,
    kKeyProgramBase,
    kKeyProgramDir,
    kKeyPid,
    kKeyHome,
    kKeyCacheDir,
    kKeyProduct,
    kKeyVersion,
    kKeyFileVersion,
    kKeyProductVersion,
    kKeyRandom,
    kKeyTimeUs,
    kKeyTime,
    kKeyIdentity,
    kKeyUnknown,
};

struct TemplateKeyInfo {
    const char* name;  // upper case, matched whole and without regard to case
    TemplateKey key;
    // Its value is an absolute folder, so a template may start with it.
    bool startsPath;
    // Its value is a folder whose trailing separators the expansion trims.
    bool directoryValued;
    // Its value may change from one build or start to the next, so a tree
    // under a last folder holding it is one of many (old ones are pruned).
    bool changing;
};

// In the order the producer lists them: the folder keys first. Keys are
// matched whole, so the order never decides which one a text is.
constexpr TemplateKeyInfo kTemplateKeys[] = {
    {"TEMP", kKeyTemp, true, true, false},
    {"HOME", kKeyHome, true, true, false},
    {"CACHE_DIR", kKeyCacheDir, true, true, false},
    {"PROGRAM_DIR", kKeyProgramDir, true, false, false},
    {"PROGRAM", kKeyProgram, true, false, false},
    {"PROGRAM_BASE", kKeyProgramBase, true, false, false},
    {"PRODUCT", kKeyProduct, false, false, false},
    {"VERSION", kKeyVersion, false, false, true},
    {"FILE_VERSION", kKeyFileVersion, false, false, false},
    {"PRODUCT_VERSION", kKeyProductVersion, false, false, false},
    {"IDENTITY", kKeyIdentity, false, false, true},
    {"PID", kKeyPid, false, false, true},
    {"RANDOM", kKeyRandom, false, false, true},
    {"TIME", kKeyTime, false, false, true},
    {"TIME_US", kKeyTimeUs, false, false, true},
};

// {IDENTITY}: the first kIdentityTextBytes bytes of the block's SHA-256 in
// lower-case hexadecimal, the same for the same block and a file name on
// every system.
constexpr size_t kIdentityTextBytes = 8;
constexpr size_t kIdentityTextDigits = 2 * kIdentityTextBytes;
