// windows_hooks.h - what the Win32 platform layer shows to the Windows launcher and its tests, beyond platform.h.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "platform/platform.h"

// ---- The child process -----------------------------------------------------------

// Starts application as a child that shares the launcher's standard handles,
// environment and current directory, from commandLine (writable, as
// CreateProcessW wants it). On failure returns false with the system's code
// (and no failure cause: the code is the whole of why).
bool platformStartProcess(const PathChar* application, PathChar* commandLine, ProcessHandle* process,
                          SystemErrorCode* error);

constexpr unsigned long kWaitForever = 0xFFFFFFFFul;
enum WaitResult { kWaitEnded, kWaitTimedOut, kWaitFailed };
WaitResult platformWaitProcess(ProcessHandle process, unsigned long milliseconds);

// The ended child's exit code. False when the code cannot be read.
bool platformGetExitCode(ProcessHandle process, int* exitCode);

void platformTerminateProcess(ProcessHandle process, unsigned exitCode);
void platformCloseProcess(ProcessHandle process);

// The child and what it started are no longer ended when the launcher ends
// (the job's kill-on-close is lifted); for a child that has ended by itself,
// so that what it left running lives on.
void platformLetChildrenOutliveLauncher();

// ---- Console control --------------------------------------------------------------

// Control types, as Windows numbers them.
constexpr unsigned long kControlC = 0;
constexpr unsigned long kControlBreak = 1;
constexpr unsigned long kControlClose = 2;
constexpr unsigned long kControlLogoff = 5;
constexpr unsigned long kControlShutdown = 6;

// Returns nonzero when the event was handled; zero passes it on to the
// system's default handling, which ends the launcher.
typedef int (*ConsoleControlHandler)(unsigned long controlType);
bool platformInstallConsoleHandler(ConsoleControlHandler handler);

// ---- Entry -------------------------------------------------------------------

// Called by the entry point before the launcher runs. A GUI launcher without a
// usable standard error (started by a double click, say) keeps what it writes
// to its missing streams and, when the process ends with something written,
// shows it in a message box.
void windowsPrepareFailureReports();

// Shows text in a message box (defined in windows_message_box.cpp, apart from
// the rest, so that a test launcher can put a seam in its place by linking
// with --wrap=talvirShowFailureBox).
extern "C" void talvirShowFailureBox(const wchar_t* text);

// ---- Long paths ----------------------------------------------------------------

// Room for a WidePath in its \\?\UNC\ form.
constexpr size_t kLongPathCapacity = 4096 + 8;

// Writes the form of path that the file system takes without the MAX_PATH
// limit: "C:\x" becomes "\\?\C:\x", "\\server\share\x" "\\?\UNC\server\share\x";
// a path already in a device form, and one that is not absolute, stay as they
// are. Returns the length, or 0 when the result does not fit capacity.
size_t windowsLongPath(const wchar_t* path, wchar_t* buffer, size_t capacity);

// Tests: when set, called with each path exactly as it is handed to a file-system call.
extern void (*windowsFileSystemPathHook)(const wchar_t* path);

// A path in the form handed to the file system, in the caller's room (on its
// stack: the worker and the index checkers call at the same time).
struct LongPath {
    wchar_t text[kLongPathCapacity];
};

// The long form of path in room (path itself when it does not fit), as every
// file-system call of this layer gets it.
const wchar_t* windowsFileSystemPath(const wchar_t* path, LongPath& room);

// The units of a long path's root, its separator included ("\\?\C:\" is 7);
// 0 when the path has no root this layer knows.
size_t windowsLongPathRootLength(const wchar_t* path, size_t length);

// ---- Files in use ----------------------------------------------------------------

// The longest a refused open, move or replace is tried again, in milliseconds.
constexpr DWORD kInUseRetryMilliseconds = 1500;

// ---- System texts ----------------------------------------------------------------

// Tests: the FormatMessageW the platform layer calls (the system's by default).
typedef DWORD(WINAPI* FormatMessageFunction)(DWORD flags, LPCVOID source, DWORD message,
                                              DWORD language, LPWSTR buffer, DWORD size,
                                              va_list* arguments);
extern FormatMessageFunction windowsFormatMessage;

// ---- Private folders -------------------------------------------------------------

// What the walk asks of the volume a folder lies on.
struct VolumeFacts {
    bool persistentAcls;     // FILE_PERSISTENT_ACLS: owners and DACLs are kept
    wchar_t fileSystem[32];  // "NTFS", "FAT32", "exFAT"
    wchar_t name[64];        // its volume GUID path ("\\?\Volume{…}\"), empty when none
};
// Tests: the platform layer's way to the volume facts of a path (the system's by default).
typedef bool (*VolumeFactsFunction)(const wchar_t* path, VolumeFacts* facts);
extern VolumeFactsFunction windowsVolumeFacts;

// Set by the entry point from the build: a folder on a volume without ACLs
// is accepted when the volume is the launcher file's own.
extern bool windowsPortableTarget;

enum FolderVerdict { kFolderPrivate, kFolderShared, kFolderMissing };

// The folder at longPath, opened without following a link and asked by its
// own handle: missing, or private by windowsSecurityIsPrivate (a link or a
// file where a folder belongs is shared).
FolderVerdict windowsCheckFolder(const wchar_t* longPath, bool isTarget);

// Makes a folder whose protected DACL grants the user and SYSTEM full control
// and no one else anything, inherited by all below. False as CreateDirectoryW.
bool windowsCreatePrivateFolder(const wchar_t* longPath);

// The rule of platformCheckPrivateDirectory for one folder's security
// descriptor (windows_security.cpp), given the SID of the user the launcher
// runs as and the security descriptor of the user's profile folder (null:
// none known). A target folder must grant no one else the right to add,
// remove or change anything in it; a folder above it only no right to remove
// or rename what it holds, or to change its own security (as the root of a
// drive lets every user make folders of their own, like a sticky /tmp).
// "Someone else" is anyone but the user, SYSTEM, Administrators,
// TrustedInstaller, OWNER RIGHTS, and a principal that is no broad group and
// holds at least those rights on the profile folder. The owner must be one of
// the first four; a label below Medium integrity and a missing DACL are
// shared. When false, found (capacity units) says what was found.
bool windowsJudgeSecurity(PSECURITY_DESCRIPTOR security, PSID user, PSECURITY_DESCRIPTOR profile, bool isTarget,
                          wchar_t* found, size_t capacity);

// windowsJudgeSecurity without a profile folder.
bool windowsSecurityIsPrivate(PSECURITY_DESCRIPTOR security, PSID user, bool isTarget);

// Whether the owner of security is the user, SYSTEM, Administrators or
// TrustedInstaller: what a junction or symbolic link on the way to the target
// must be owned by to be followed. When false, found says who owns it
// ("owned by S-1-5-21-…").
bool windowsOwnerIsTrusted(PSECURITY_DESCRIPTOR security, PSID user, wchar_t* found, size_t capacity);
