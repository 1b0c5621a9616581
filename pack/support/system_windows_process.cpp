// system_windows_process.cpp - talvir-pack's process, console and text calls on Windows: paths, arguments, interrupts, case and globs.
#include "pack/support/system.h"

#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "pack/support/errors.h"
#include "pack/support/system_windows_text.h"
#include "pack/support/text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Supplies the process, console and text calls on Windows, turning wide strings into UTF-8 as they
// come in. watchInterrupts stores the handler that onConsoleEvent later calls on a thread of the
// system's. globMatches runs a small matcher over bytes, in which globAt walks pattern and name
// together and calls itself for '*', while matchSet reads one bracket set.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace pack::os {

// "\x" and "C:\x" count as absolute; "C:x" does not, because it depends on the current folder of
// drive C.
bool isAbsolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

std::string currentDirectory() {
    DWORD length = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(length, L'\0');
    // Asked for the size, the first call counts the terminating null; this one returns the length
    // without it, hence the resize.
    length = GetCurrentDirectoryW(length, &buffer[0]);
    if (length == 0) throw Error("cannot find the current directory");
    buffer.resize(length);
    return narrow(buffer);
}

std::string executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0) throw Error("cannot find where talvir-pack is installed");
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller
        // length is whole. The buffer grows from 260 to 520 and on.
        if (length < buffer.size()) return narrow(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

uint64_t availableMemory() {
    MEMORYSTATUSEX status;
    // The call fails unless dwLength is set beforehand.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::optional<std::string> environment(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return narrow(std::wstring(value));
}

std::vector<std::string> arguments(int argc, char** argv) {
    // argv holds the ANSI code page's view of the command line; the wide one is exact.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(narrow(std::wstring(wide[i])));
    // CommandLineToArgvW returns one block for the array and its strings, so a single LocalFree
    // releases it.
    LocalFree(wide);
    return result;
}

bool standardErrorIsTerminal() {
    // A console that takes the escapes that clear the progress line.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when standard error goes to a file or a pipe, which gives false.
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
    // This also switches the escapes on for the console, so the call has an effect beyond its
    // answer. A console that refuses the mode counts as no terminal.
    return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

void (*interruptHandler)(int) = nullptr;

// Windows calls this on a thread of its own; the statuses are those of the
// matching POSIX signals (Ctrl+C 130, a closed console 129, logoff or shutdown 143).
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: interruptHandler(2); break;
        case CTRL_CLOSE_EVENT: interruptHandler(1); break;
        default: interruptHandler(15); break;
    }
    return TRUE;
}

}  // namespace

void watchInterrupts(void (*handler)(int signal)) {
    // Stored before the registration, since an event may arrive as soon as the system knows the
    // callback.
    interruptHandler = handler;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void exitNow(int status) { _exit(status); }

char16_t upperCase(char16_t unit) {
    // The invariant locale's upper-casing is the table NTFS names are compared through.
    wchar_t in = static_cast<wchar_t>(unit), out = in;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) return unit;
    return static_cast<char16_t>(out);
}

namespace {

// As plain char, a UTF-8 byte such as 0xC3 may be negative and would fall on the wrong side of a
// range.
unsigned char byteAt(const char* at) { return static_cast<unsigned char>(*at); }

// One [...] set at pattern (just after '['); returns the byte after its ']',
// or nullptr when the set is not closed (then '[' stands for itself).
const char* matchSet(const char* pattern, unsigned char c, bool& matched) {
    bool negate = *pattern == '!' || *pattern == '^';
    if (negate) ++pattern;
    matched = false;
    bool first = true;
    // A ']' in first place is an ordinary member, so "[]a]" holds ']' and 'a'. The loop goes on
    // after a match because the closing bracket still has to be found.
    while (*pattern != 0 && (*pattern != ']' || first)) {
        first = false;
        unsigned char low = byteAt(pattern);
        if (low == '\\' && pattern[1] != 0) low = byteAt(++pattern);
        unsigned char high = low;
        // For "a-c" the pattern moves on to 'c', giving low 'a' and high 'c'. A '-' just before
        // the ']' is an ordinary member.
        if (pattern[1] == '-' && pattern[2] != 0 && pattern[2] != ']') {
            pattern += 2;
            if (*pattern == '\\' && pattern[1] != 0) ++pattern;
            high = byteAt(pattern);
        }
        if (low <= c && c <= high) matched = true;
        ++pattern;
    }
    if (*pattern != ']') return nullptr;
    if (negate) matched = !matched;
    return pattern + 1;
}

bool globAt(const char* pattern, const char* name) {
    for (;;) {
        switch (*pattern) {
            case 0: return *name == 0;
            case '?':
                if (*name == 0) return false;
                break;
            case '*':
                while (*pattern == '*') ++pattern;
                if (*pattern == 0) return true;
                // Tries the rest of the pattern at each tail of the name, the empty one included.
                // For "*.o" and "a.b.o", ".o" fails at "a.b.o" and ".b.o" and matches at the last
                // ".o".
                for (;; ++name) {
                    if (globAt(pattern, name)) return true;
                    if (*name == 0) return false;
                }
            case '[': {
                if (*name == 0) return false;
                bool matched = false;
                const char* after = matchSet(pattern + 1, byteAt(name), matched);
                if (after != nullptr) {
                    if (!matched) return false;
                    pattern = after;
                    ++name;
                    // Both pointers have already moved past the set and its byte, so the common
                    // step below is skipped.
                    continue;
                }
                if (*name != '[') return false;
                break;
            }
            case '\\':
                // A backslash at the very end has nothing to quote and stands for itself.
                if (pattern[1] != 0) ++pattern;
                if (*pattern != *name) return false;
                break;
            default:
                // The end of the name differs from any pattern byte here, so neither pointer runs
                // past its null.
                if (*pattern != *name) return false;
                break;
        }
        ++pattern;
        ++name;
    }
}

}  // namespace

bool globMatches(const std::string& pattern, const std::string& name) { return globAt(pattern.c_str(), name.c_str()); }

}  // namespace pack::os
