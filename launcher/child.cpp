// child.cpp - what the program is started with: the launcher's own path, the build's leading arguments and the user's, as a vector or one quoted command line.
#include <stdio.h>
#include <stdlib.h>

#include "core/build_constants.h"
#include "core/executable.h"
#include "launcher/launcher.h"
#include "platform/text.h"

namespace {

// The leading arguments with {TREE} expanded, each zero-terminated.
PathChar expandedArguments[kChildCommandLineCapacity];
size_t expandedLength;
// At most one per two units of the descriptor's field.
constexpr size_t kMostLeadingArguments = 2048;
PathChar* leadingArguments[kMostLeadingArguments];
size_t leadingCount;
bool leadingExpanded;

const PathChar kTreeKey[] = PATH_TEXT("{TREE}");
constexpr size_t kTreeKeyLength = sizeof kTreeKey / sizeof kTreeKey[0] - 1;

// Like the command line, the expanded arguments are never cut short.
void appendExpandedUnit(PathChar unit) {
    if (expandedLength + 1 >= kChildCommandLineCapacity) platformAbort();
    expandedArguments[expandedLength++] = unit;
}

bool startsWithTreeKey(const PathChar* text) {
    for (size_t i = 0; i < kTreeKeyLength; ++i) {
        if (text[i] != kTreeKey[i]) return false;
    }
    return true;
}

// The tree's folder in place of {TREE}; a separator that ends the folder
// (a drive's root) is left out where the argument goes on with one, so
// "{TREE}\app.js" never doubles it.
void appendTree(const PathChar* rest) {
    size_t length = textLength(targetDirectory);
    if (*rest == kPathSeparator || *rest == '/') {
        while (length > 0 && targetDirectory[length - 1] == kPathSeparator) --length;
    }
    for (size_t i = 0; i < length; ++i) appendExpandedUnit(targetDirectory[i]);
}

size_t commandLineLength;

void appendCommandLineUnit(PathChar unit) {
    if (commandLineLength + 1 >= kChildCommandLineCapacity) platformAbort();
    childCommandLine[commandLineLength++] = unit;
    childCommandLine[commandLineLength] = 0;
}

void appendCommandLineRun(PathChar unit, size_t count) {
    for (size_t i = 0; i < count; ++i) appendCommandLineUnit(unit);
}

bool needsQuotes(const PathChar* argument) {
    if (*argument == 0) return true;
    for (; *argument != 0; ++argument) {
        PathChar c = *argument;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
    }
    return false;
}

}  // namespace

void expandLeadingArguments(const PathChar* stored) {
    expandedLength = 0;
    leadingCount = 0;
    leadingExpanded = true;
    while (*stored != 0 && leadingCount < kMostLeadingArguments) {
        leadingArguments[leadingCount++] = expandedArguments + expandedLength;
        while (*stored != 0) {
            if (startsWithTreeKey(stored)) {
                stored += kTreeKeyLength;
                appendTree(stored);
            } else {
                appendExpandedUnit(*stored++);
            }
        }
        appendExpandedUnit(0);
        ++stored;
    }
}

namespace {

void expandBuildArguments() {
    if (!leadingExpanded) expandLeadingArguments(buildArguments());
}

}  // namespace

void fillLauncherModulePath() {
    if (launcherModulePath[0] != 0) return;
    // The path the system gave once for this run (a path that does not fit
    // ends the process, as a call that cannot give it would).
    appendWideString(launcherModulePath, getExecutablePath(), kWidePathCapacity);
}

PathChar** buildChildArguments() {
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    if (arguments == nullptr || count < 1) count = 1;
    expandBuildArguments();
    PathChar** vector = static_cast<PathChar**>(malloc(((size_t)count + leadingCount + 1) * sizeof(PathChar*)));
    if (vector == nullptr) platformAbort();
    vector[0] = launcherModulePath;
    PathChar** next = vector + 1;
    for (size_t i = 0; i < leadingCount; ++i) *next++ = leadingArguments[i];
    for (int i = 1; i < count; ++i) *next++ = arguments[i];
    *next = nullptr;
    return vector;
}

void appendQuotedArgument(const PathChar* argument) {
    if (!needsQuotes(argument)) {
        for (; *argument != 0; ++argument) appendCommandLineUnit(*argument);
        return;
    }
    appendCommandLineUnit('"');
    for (;;) {
        size_t backslashes = 0;
        while (*argument == '\\') ++argument, ++backslashes;
        if (*argument == 0) {
            // Doubled, so that the closing quote stays a quote.
            appendCommandLineRun('\\', 2 * backslashes);
            appendCommandLineUnit('"');
            return;
        }
        if (*argument == '"') {
            appendCommandLineRun('\\', 2 * backslashes + 1);
        } else {
            appendCommandLineRun('\\', backslashes);
        }
        appendCommandLineUnit(*argument++);
    }
}

namespace {

// Each quoted by the rules the child's split undoes, so that it gets them
// exactly, ahead of the user's arguments.
void appendLeadingArguments() {
    for (size_t i = 0; i < leadingCount; ++i) {
        appendCommandLineUnit(' ');
        appendQuotedArgument(leadingArguments[i]);
    }
}

}  // namespace

const PathChar* commandLineAfterProgramName(const PathChar* line) {
    if (*line == '"') {
        ++line;
        while (*line != 0 && *line != '"') ++line;
        return *line == '"' ? line + 1 : line;
    }
    while (*line != 0 && *line != ' ' && *line != '\t') ++line;
    return line;
}

// Where the system hands over the command line as one text (Windows), the
// child gets the launcher's own after its program name exactly as it stands,
// so that the child's run time splits it as if the child had been started
// directly: each run time has its own rules ('"a""b" c'), and a split and
// re-quoting by any one of them would change what the others see.
void buildChildCommandLine() {
    commandLineLength = 0;
    childCommandLine[0] = 0;
    expandBuildArguments();
    const PathChar* line = platformRawCommandLine();
    if (line != nullptr) {
        fillLauncherModulePath();
        appendQuotedArgument(launcherModulePath);
        appendLeadingArguments();
        for (const PathChar* rest = commandLineAfterProgramName(line); *rest != 0; ++rest) {
            appendCommandLineUnit(*rest);
        }
        return;
    }
    int count = 0;
    PathChar** arguments = platformCommandLineArguments(&count);
    // Without the system's split only the launcher's own path is passed on.
    if (arguments == nullptr || count < 1) count = 1;
    fillLauncherModulePath();
    appendQuotedArgument(launcherModulePath);
    appendLeadingArguments();
    for (int i = 1; i < count; ++i) {
        appendCommandLineUnit(' ');
        appendQuotedArgument(arguments[i]);
    }
}

