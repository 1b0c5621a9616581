// runscoped.cpp - values chosen once per run (pid, random text, times) and the environment operations.
//
// Each value lives in an environment variable once chosen, so every later
// expansion in the run and the child see the same text.
#include <stdio.h>

#include "platform/text.h"
#include "spec/spec.h"

namespace {

constexpr size_t kVariableNameCapacity = 40;
constexpr size_t kEnvironmentValueCapacity = 32768;
constexpr size_t kNumberCapacity = 128;

PathChar environmentValueBuffer[kEnvironmentValueCapacity];
PathChar processIdText[kNumberCapacity];
PathChar randomText[kRandomTextCapacity];
PathChar timeMicrosecondsText[kNumberCapacity];
PathChar timeText[kNumberCapacity];

void widenName(const char* name, PathChar* wideName) {
    wideName[0] = 0;
    appendNarrowAsWide(wideName, name, kVariableNameCapacity);
}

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

PathChar* getEnvironmentValue(const char* name) {
    PathChar wideName[kVariableNameCapacity];
    widenName(name, wideName);
    size_t length = platformGetEnvironment(wideName, environmentValueBuffer, kEnvironmentValueCapacity);
    if (length == 0 || length >= kEnvironmentValueCapacity) return nullptr;
    return duplicateText(environmentValueBuffer);
}

void setEnvironmentValue(const char* name, const PathChar* value) {
    PathChar wideName[kVariableNameCapacity];
    widenName(name, wideName);
    platformSetEnvironment(wideName, value);
}

void appendNarrowAsWide(PathChar* destination, const char* text, size_t capacity) {
    size_t length = textLength(destination);
    for (; *text != 0; ++text) {
        unsigned char byte = (unsigned char)*text;
        if (byte >= 0x80) platformAbort();
        if (length + 2 > capacity) platformAbort();
        destination[length++] = (PathChar)byte;
        destination[length] = 0;
    }
}

void generateRandomBytesFromSeed(uint32_t seed, uint8_t bytes[kRandomByteCount]) {
    uint32_t x = seed == 0 ? 1 : seed;  // a zero state would stay zero
    for (size_t i = 0; i < kRandomByteCount; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = (uint8_t)x;
    }
}

void generateRandomBytes(uint8_t bytes[kRandomByteCount]) {
    // The counter's own stack address adds address-space randomisation to the mix.
    volatile int64_t counter = platformPerformanceCounter();
    uint64_t mixed = (uint64_t)counter ^ (uint64_t)(uintptr_t)&counter;
    uint32_t seed = (uint32_t)platformProcessId() ^ (uint32_t)mixed ^ (uint32_t)(mixed >> 32);
    generateRandomBytesFromSeed(seed, bytes);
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
