// runscoped.cpp - values chosen once per run: the pid, a random text and the times.
//
// Each value lives in an environment variable once chosen, so every later
// expansion in the run and the child see the same text.
#include <stdio.h>

#include "platform/environment.h"
#include "platform/text.h"
#include "template/template.h"

namespace {

constexpr size_t kNumberCapacity = 128;

PathChar processIdText[kNumberCapacity];
PathChar randomText[kRandomTextCapacity];
PathChar timeMicrosecondsText[kNumberCapacity];
PathChar timeText[kNumberCapacity];

bool isDecimalDigits(const PathChar* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// Formats number into text as a PathChar string.
void formatNumber(PathChar* text, const char* format, long long number) {
    char narrow[kNumberCapacity];
    snprintf(narrow, sizeof narrow, format, number);
    text[0] = 0;
    appendNarrowAsWide(text, narrow, kNumberCapacity);
}

const PathChar* processIdValue() {
    PathChar* inherited = getEnvironmentValue("TALVIR_ONEFILE_PARENT");
    if (inherited != nullptr) {
        if (!isDecimalDigits(inherited)) platformAbort();
        return inherited;
    }
    formatNumber(processIdText, "%lld", (long long)platformProcessId());
    return processIdText;
}

// Takes the variable's value, or makes one with make, publishes it and takes that.
const PathChar* reusedOrMade(const char* variable, PathChar* made, void (*make)(PathChar*)) {
    PathChar* inherited = getEnvironmentValue(variable);
    if (inherited != nullptr) return inherited;
    make(made);
    setEnvironmentValue(variable, made);
    return made;
}

void makeRandomText(PathChar* text) {
    uint8_t bytes[kRandomByteCount];
    generateRandomBytes(bytes);
    encodeRandomBytes(bytes, text);
}

void makeTimeMicroseconds(PathChar* text) {
    int64_t t = platformSystemTime();
    formatNumber(text, "%06lld", (long long)((t / 10) - (t / 10 / 1000000) * 1000000));
}

void makeTime(PathChar* text) { formatNumber(text, "%lld", (long long)platformSystemTime()); }

}  // namespace

const PathChar* getRunScopedValue(const char* key) {
    if (strcmp(key, "PID") == 0) return processIdValue();
    if (strcmp(key, "RANDOM") == 0) return reusedOrMade("TALVIR_ONEFILE_RANDOM", randomText, makeRandomText);
    if (strcmp(key, "TIME_US") == 0) {
        return reusedOrMade("TALVIR_ONEFILE_TIME_US", timeMicrosecondsText, makeTimeMicroseconds);
    }
    if (strcmp(key, "TIME") == 0) return reusedOrMade("TALVIR_ONEFILE_START", timeText, makeTime);
    platformAbort();
}

void encodeRandomBytes(const uint8_t b[kRandomByteCount], PathChar* text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const unsigned indices[11] = {
        (unsigned)b[0] >> 2,
        ((b[0] & 3u) << 4) | (b[1] >> 4),
        ((b[1] & 15u) << 2) | (b[2] >> 6),
        b[2] & 63u,
        (unsigned)b[3] >> 2,
        ((b[3] & 3u) << 4) | (b[4] >> 4),
        ((b[4] & 15u) << 2) | (b[5] >> 6),
        b[5] & 63u,
        (unsigned)b[6] >> 2,
        ((b[6] & 3u) << 4) | (b[7] >> 4),
        (b[7] & 15u) << 2,
    };
    for (size_t i = 0; i < 11; ++i) text[i] = (PathChar)kAlphabet[indices[i]];
    text[11] = 0;
}
