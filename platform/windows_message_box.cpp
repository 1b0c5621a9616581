// windows_message_box.cpp - the message box of a GUI launcher that has no standard error, in a file of its own for the test seam.
#include <windows.h>

#include "platform/windows_hooks.h"

// Titled with the launcher's file name, as the user knows the program by it.
// user32 is loaded only here, when a box is shown: linked in, it would be
// loaded and set up at every start for a box that is almost never wanted.
extern "C" void talvirShowFailureBox(const wchar_t* text) {
    typedef int(WINAPI * MessageBoxFunction)(HWND, LPCWSTR, LPCWSTR, UINT);
    HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user == nullptr) user = LoadLibraryW(L"user32.dll");
    MessageBoxFunction show = user != nullptr ? reinterpret_cast<MessageBoxFunction>(reinterpret_cast<void*>(
                                                    GetProcAddress(user, "MessageBoxW")))
                                              : nullptr;
    if (show == nullptr) return;
    static wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* title = L"Error";
    if (length != 0 && length < MAX_PATH) {
        const wchar_t* separator = wcsrchr(path, L'\\');
        title = separator != nullptr ? separator + 1 : path;
    }
    show(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
