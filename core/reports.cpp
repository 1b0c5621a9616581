// reports.cpp - the failure reports that every layer of the launcher shares, composed in the platform's own characters.
//
// A report is composed whole in one buffer of PathChar (UTF-16 on Windows,
// UTF-8 on POSIX) and handed to the platform in one piece, which writes it
// so that every character of a path arrives whole: UTF-16 to a Windows
// console, UTF-8 anywhere else.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/reports.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr size_t kReportCapacity = 16384;

// The report being composed; one at a time (each ends the run or is the
// last word before it ends).
PathChar reportText[kReportCapacity];
size_t reportLength;

// Appends what fits, always leaving room for the terminator: a report cut
// short at 16383 units still says what failed.
void appendUnit(PathChar unit) {
    if (reportLength + 1 >= kReportCapacity) return;
    reportText[reportLength++] = unit;
    reportText[reportLength] = 0;
}

void appendText(const PathChar* text, size_t length) {
    for (size_t i = 0; i < length; ++i) appendUnit(text[i]);
}

// The launcher's own texts are ASCII; each byte is one unit on both targets.
void appendAscii(const char* text) {
    for (; *text != 0; ++text) appendUnit((PathChar)(unsigned char)*text);
}

void appendNumber(long number) {
    char digits[32];
    snprintf(digits, sizeof digits, "%ld", number);
    appendAscii(digits);
}

// Where text[i] begins the insert "%1" (not "%12"), the units it takes,
// its format ("%1!s!") included; 0 elsewhere.
size_t firstInsertAt(const PathChar* text, size_t i, size_t length) {
    if (text[i] != '%' || i + 1 >= length || text[i + 1] != '1') return 0;
    size_t end = i + 2;
    if (end < length && text[end] >= '0' && text[end] <= '9') return 0;
    if (end < length && text[end] == '!') {
        size_t close = end + 1;
        while (close < length && text[close] != '!') ++close;
        if (close < length) end = close + 1;
    }
    return end - i;
}

// The system's text with its first insert replaced by about; every other
// insert stays as it stands.
void appendSystemText(const PathChar* text, size_t length, const PathChar* about) {
    for (size_t i = 0; i < length; ++i) {
        size_t insert = about != nullptr ? firstInsertAt(text, i, length) : 0;
        if (insert == 0) {
            appendUnit(text[i]);
            continue;
        }
        appendText(about, textLength(about));
        i += insert - 1;
    }
}

void startReport() {
    reportLength = 0;
    reportText[0] = 0;
}

void writeReport() { platformWriteError(reportText, reportLength); }

}  // namespace

void reportSystemError(const char* message, SystemErrorCode code) { reportSystemErrorAbout(message, code, nullptr); }

void reportSystemErrorAbout(const char* message, SystemErrorCode code, const PathChar* about) {
    const PathChar* text = platformSystemErrorText(code);
    if (text == nullptr) text = PATH_TEXT("unknown error");
    size_t length = textLength(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    startReport();
    appendAscii(message);
    appendAscii(" ([Error ");
    appendNumber((long)(int32_t)code);
    appendAscii("] ");
    appendSystemText(text, length, about);
    appendAscii(")\n");
    writeReport();
}

void reportAboutPath(const char* before, const PathChar* path, const char* after) {
    startReport();
    appendAscii(before);
    appendText(path, textLength(path));
    appendAscii(after);
    writeReport();
}

void reportCause(const char* format, ...) {
    char text[kReportCapacity];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    startReport();
    appendAscii("Cause: ");
    appendAscii(text);
    appendAscii("\n");
    writeReport();
}

void reportCauseAboutPath(const PathChar* path, const char* what) {
    startReport();
    appendAscii("Cause: '");
    appendText(path, textLength(path));
    appendAscii("'");
    appendAscii(what);
    appendAscii("\n");
    writeReport();
}

void reportPlatformCause() {
    if (platformFailureCause[0] != 0) reportCause("%s.", platformFailureCause);
}
