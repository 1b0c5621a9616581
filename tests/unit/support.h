// support.h - what the unit tests share: fixtures, scratch directories, texts and the launcher's state.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/scratch.h"

typedef std::basic_string<PathChar> PathString;

// ---- Texts --------------------------------------------------------------------

// A UTF-8 text with '/' between components, in the target's own form.
PathString nativePath(const std::string& utf8);
// A PathChar text as UTF-8, for messages and comparisons.
std::string utf8Text(const PathString& text);
// UTF-16 units of a UTF-8 text, as an entry name holds them (no terminator).
std::vector<uint16_t> utf16Units(const std::u16string& text);

// How the Windows rules (CommandLineToArgvW, and the run time's parser for
// everything after the program name) split a command line. An undocumented
// sequence, "" inside quotes, fails the test: the two parsers disagree on it.
std::vector<PathString> splitWindowsCommandLine(const PathString& line, bool startsWithProgramName);

// ---- Fixtures and the attached data --------------------------------------------

// The bytes of tests/data/<name>.
std::vector<uint8_t> readFixture(const char* name);

// Opens the payload reader on a fixture, behind its three header bytes. The
// bytes stay in place until the next call.
void openFixtureReader(const char* name);

// Unpacks a fixture below targetDirectory (which must be absolute), as one
// start of the launcher does before it runs the child.
void unpackFixture(const char* name);

// Puts a fixture in place of the test build's attached data, for a run of the
// whole main sequence.
void installAttachedData(const char* name);

// Replaces the test build's spec; '/' stands for the target's separator.
void setBuildSpec(const char* spec);

// ---- The launcher's process-wide state ----------------------------------------

// Empties targetDirectory, targetPath, childExecutablePath and the list of
// known directories (freeing its copies), and closes an open reader.
void resetLauncherState();

// ---- Environment ----------------------------------------------------------------

void setVariable(const char* name, const char* value);  // null removes it
bool variableIsSet(const char* name);
std::string variableValue(const char* name);  // "" when unset

// ---- Scratch directories and files (tests/support/scratch.h) -----------------

// Each test's directory is talvir_test::ScratchDir::ofCurrentTest("unit").
using talvir_test::readFile;
using talvir_test::writeFile;

// ---- Target-specific (support_posix.cpp, tests/windows/unit_support.cpp) --------------------

// In a dying child: let only standard output, or only standard error, reach
// the text the death test matches (gtest matches the child's standard error).
void keepOnlyStandardOutput();
void keepOnlyStandardError();

// Per-process set-up before the tests run (no core files from death tests, ...).
void prepareTestProcess();

// Handles a run of the test binary as another test's expansion probe; true when the
// run was one (the process then exits with the returned status).
bool runAsExpansionProbe(int* status);

// The messages the launcher ends with, as death-test patterns.
extern const char* const kDecodeErrorPattern;
extern const char* const kHeaderErrorPattern;
