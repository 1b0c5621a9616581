// child.cpp - what the program is started with: the launcher's own path and its arguments, as a vector or one quoted command line.
#include <stdio.h>
#include <stdlib.h>

#include "launcher/launcher.h"
#include "platform/executable.h"
#include "platform/text.h"
#include "spec/spec.h"

PathChar childCommandLine[kChildCommandLineCapacity];
WidePath launcherModulePath;

namespace {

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
    PathChar** vector = static_cast<PathChar**>(malloc(((size_t)count + 1) * sizeof(PathChar*)));
    if (vector == nullptr) platformAbort();
    vector[0] = launcherModulePath;
    for (int i = 1; i < count; ++i) vector[i] = arguments[i];
    vector[count] = nullptr;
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
    const PathChar* line = platformRawCommandLine();
    if (line != nullptr) {
        fillLauncherModulePath();
        appendQuotedArgument(launcherModulePath);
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
    for (int i = 0; i < count; ++i) {
        if (i != 0) appendCommandLineUnit(' ');
        appendQuotedArgument(i == 0 ? launcherModulePath : arguments[i]);
    }
}

