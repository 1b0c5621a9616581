// environment.cpp - environment variables named in ASCII, over the platform's calls in PathChar.
#include "platform/environment.h"

#include "platform/text.h"

namespace {

constexpr size_t kVariableNameCapacity = 40;
constexpr size_t kEnvironmentValueCapacity = 32768;

// Overwritten by each getEnvironmentValue call, so calls must not overlap and the caller gets a
// duplicate.
PathChar environmentValueBuffer[kEnvironmentValueCapacity];

void widenName(const char* name, PathChar* wideName) {
    // The callers' arrays start uninitialised; appending needs an empty, terminated text.
    wideName[0] = 0;
    appendNarrowAsWide(wideName, name, kVariableNameCapacity);
}

}  // namespace

PathChar* getEnvironmentValue(const char* name) {
    PathChar wideName[kVariableNameCapacity];
    widenName(name, wideName);
    size_t length = platformGetEnvironment(wideName, environmentValueBuffer, kEnvironmentValueCapacity);
    // At 32768 or more the value did not fit and the buffer is unspecified, so it counts as unset;
    // 32767 units still pass.
    if (length == 0 || length >= kEnvironmentValueCapacity) return nullptr;
    return duplicateText(environmentValueBuffer);
}

void setEnvironmentValue(const char* name, const PathChar* value) {
    PathChar wideName[kVariableNameCapacity];
    widenName(name, wideName);
    platformSetEnvironment(wideName, value);
}
