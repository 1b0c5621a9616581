// support.cpp - what the unit tests share: fixtures, scratch directories, texts, state.
#include "support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "launcher/tree.h"
#include "payload/extract.h"
#include "payload/reader.h"
#include "platform/text.h"
#include "test_block.h"

// Gives the unit tests their shared helpers: text conversion between UTF-8 and PathChar, fixtures,
// environment variables, the launcher's global state and a reference splitter for Windows command
// lines. A fixture goes from readFixture into the payload reader, through a complete unpacking, or
// into the test build's attached data. The first two hand over bare pointers, so their bytes live
// in static vectors that the next call replaces. Unusable fixtures and specs are recorded as test
// failures, not thrown.
const char* const kDecodeErrorPattern = "^Error, couldn't decode attached data\\.\\s*$";
// Anchored at both ends, so other output around the message fails the death test; the white space
// at the end takes in the line break in either form.
const char* const kHeaderErrorPattern = "^Error, couldn't find attached data header\\.\\s*$";

PathString nativePath(const std::string& utf8) {
    std::string separated = utf8;
    for (char& c : separated) {
        // Replacing single bytes cannot damage UTF-8, since each byte of a multi-byte character is
        // 0x80 or above.
        if (c == '/') c = (char)kPathSeparator;
    }
    return std::filesystem::u8path(separated).native();
}

std::string utf8Text(const PathString& text) {
    // Needs C++17: from C++20 on, u8string() returns std::u8string, which does not convert to
    // std::string.
    return std::filesystem::path(text).u8string();
}

std::vector<uint16_t> utf16Units(const std::u16string& text) {
    return std::vector<uint16_t>(text.begin(), text.end());
}

std::vector<uint8_t> readFixture(const char* name) {
    std::string path = std::string(TALVIR_TEST_DATA_DIR) + "/" + name;
    // Binary mode, because text mode on Windows would change line ends and stop at a 0x1A byte.
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "missing fixture " << path;
        return {};
    }
    std::vector<uint8_t> bytes;
    uint8_t piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    fclose(file);
    return bytes;
}

namespace {

std::vector<uint8_t> openBlock;

}  // namespace

void openFixtureReader(const char* name) {
    openBlock = readFixture(name);
    if (openBlock.size() < kAttachedDataHeaderSize) {
        ADD_FAILURE() << "fixture too short: " << name;
        // Padding keeps the subtraction below from wrapping: one byte minus a header of three
        // would become a huge size_t, while now the reader gets length 0.
        openBlock.resize(kAttachedDataHeaderSize);
    }
    openPayloadReader(openBlock.data() + kAttachedDataHeaderSize, openBlock.size() - kAttachedDataHeaderSize);
}

void unpackFixture(const char* name) {
    static std::vector<uint8_t> block;
    block = readFixture(name);
    // Takes the block with its header, unlike openPayloadReader above, which starts behind it.
    unpackAttachedData(block.data(), block.size());
    finishUnpacking();
    closePayloadReader();
}

void installAttachedData(const char* name) {
    std::vector<uint8_t> block = readFixture(name);
    // Checked before anything is copied, so a refused fixture leaves the earlier data and length
    // in place.
    if (block.size() > kTestAttachedDataCapacity) {
        ADD_FAILURE() << "fixture larger than the test's attached data: " << name;
        return;
    }
    memcpy(testAttachedData, block.data(), block.size());
    // Bytes of a longer earlier fixture may remain behind the new one; only this length marks the
    // end.
    testAttachedDataLength = block.size();
}

void setBuildSpec(const char* spec) {
    size_t length = strlen(spec);
    if (length + 1 > kTestBuildSpecCapacity) {
        ADD_FAILURE() << "spec longer than the test's buffer";
        return;
    }
    // Runs to length inclusive to copy the terminator. Each char becomes one unit, so where
    // PathChar is wide the spec must be ASCII.
    for (size_t i = 0; i <= length; ++i) testBuildSpec[i] = spec[i] == '/' ? kPathSeparator : (PathChar)spec[i];
}

void resetLauncherState() {
    if (payloadReader.decoder != nullptr) closePayloadReader();
    targetDirectory[0] = 0;
    targetPath[0] = 0;
    childExecutablePath[0] = 0;
    forgetKnownDirectories();
}

namespace {

PathString widenAscii(const char* text) {
    PathString wide;
    // Going through unsigned char prevents sign extension: a signed 0xE9 would otherwise become
    // 0xFFE9 in a 16-bit unit.
    for (; *text != 0; ++text) wide.push_back((PathChar)(unsigned char)*text);
    return wide;
}

}  // namespace

void setVariable(const char* name, const char* value) {
    PathString wideName = widenAscii(name);
    if (value == nullptr) {
        platformSetEnvironment(wideName.c_str(), nullptr);
    } else {
        // Values keep their '/' as they stand (no separator conversion).
        PathString wideValue = std::filesystem::u8path(value).native();
        platformSetEnvironment(wideName.c_str(), wideValue.c_str());
    }
}

bool variableIsSet(const char* name) {
    PathString wideName = widenAscii(name);
    static PathChar buffer[32768];
    // An empty variable also has length 0 and so counts as not set.
    return platformGetEnvironment(wideName.c_str(), buffer, 32768) != 0;
}

std::string variableValue(const char* name) {
    PathString wideName = widenAscii(name);
    static PathChar buffer[32768];
    size_t length = platformGetEnvironment(wideName.c_str(), buffer, 32768);
    // A length that reaches the buffer's size means the value did not fit, so the buffer is not
    // read.
    if (length == 0 || length >= 32768) return "";
    return utf8Text(PathString(buffer, length));
}

std::vector<PathString> splitWindowsCommandLine(const PathString& line, bool startsWithProgramName) {
    std::vector<PathString> arguments;
    size_t i = 0;
    const size_t n = line.size();
    if (startsWithProgramName) {
        // The program name takes no escapes: up to the next quote, or to white space.
        PathString program;
        if (n > 0 && line[0] == '"') {
            for (i = 1; i < n && line[i] != '"'; ++i) program.push_back(line[i]);
            // Steps over the closing quote, if there is one. Text directly behind it begins the
            // next argument.
            if (i < n) ++i;
        } else {
            for (; i < n && line[i] != ' ' && line[i] != '\t'; ++i) program.push_back(line[i]);
        }
        arguments.push_back(program);
    }
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        PathString argument;
        bool quoted = false;
        while (i < n) {
            PathChar c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t run = 0;
                while (i < n && line[i] == '\\') ++i, ++run;
                // Backslashes are special only before a quote. Three and a quote give one
                // backslash and a literal quote; two and a quote give one backslash and leave the
                // quote for the next pass, where it switches quoting.
                if (i < n && line[i] == '"') {
                    argument.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        argument.push_back('"');
                        ++i;
                    }
                } else {
                    argument.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    ADD_FAILURE() << "\"\" inside quotes in: " << utf8Text(line);
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument.push_back(c);
            ++i;
        }
        // Added even when empty, so a lone pair of quotes yields an empty argument.
        arguments.push_back(argument);
    }
    return arguments;
}
