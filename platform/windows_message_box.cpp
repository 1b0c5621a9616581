// windows_message_box.cpp - the message box of a GUI launcher that has no standard error, in a file of its own for the test seam.
#include <windows.h>

#include "platform/windows_hooks.h"

// Titled with the launcher's file name, as the user knows the program by it.
extern "C" void talvirShowFailureBox(const wchar_t* text) {
    static wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* title = L"Error";
    if (length != 0 && length < MAX_PATH) {
        const wchar_t* separator = wcsrchr(path, L'\\');
        title = separator != nullptr ? separator + 1 : path;
    }
    MessageBoxW(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
