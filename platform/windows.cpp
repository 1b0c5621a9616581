// windows.cpp - the platform layer on Win32: environment, folders, files, children, console events.
//
// Each operation is the Win32 call the launcher is built around, with the
// arguments it relies on. A ProcessHandle is the child's process HANDLE
// itself. The decisions of this file's own are noted where they are made: how
// the process ends abnormally, what a cut-short module path gives, the long
// form of every path handed to the file system, how long a file that another
// process holds is waited for, how a file that a running program holds is
// replaced, who may own and write the target, the job that the child runs in,
// and where a GUI launcher without standard error shows its failure.
#include "platform/platform.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "format/names.h"
#include "platform/windows_hooks.h"

// Fills the run time's wide argument vector; the CRT of a narrow entry point
// never calls it by itself.
struct RuntimeStartupInfo {
    int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment,
                                      int expandWildcards, RuntimeStartupInfo* startup);

namespace {

// The status that the run time's abort gives, without its message or dialog.
constexpr UINT kAbnormalExitStatus = 3;

// The largest piece handed to one call that counts in 32 bits: a WriteFile or
// a ReadFile (and crc32 takes a 32-bit length).
constexpr size_t kLargestPiece = (size_t)1 << 30;

constexpr DWORD kSystemMessageFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
// The system's own language first (LANG_NEUTRAL lets the system choose), then English.
constexpr DWORD kSystemLanguage = 0;
constexpr DWORD kEnglishUnitedStates = 1033;

// How long to pause before each new try of a refused file operation; they
// add up to about kInUseRetryMilliseconds.
constexpr DWORD kRetryPauses[] = {10, 20, 40, 80, 150, 250, 400, 550};

ConsoleControlHandler consoleHandler;
bool consoleHandlerInstalled;

DWORD capacityAsDword(size_t capacity) {
    return capacity > MAXDWORD ? MAXDWORD : (DWORD)capacity;
}

HANDLE fileHandleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

HANDLE processHandleOf(ProcessHandle process) { return reinterpret_cast<HANDLE>(process); }

// SHGetFolderPathW writes MAX_PATH units at most, whatever room the caller has.
bool copyFolder(int folder, PathChar* buffer, size_t capacity) {
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return false;
    size_t length = wcslen(path);
    if (length + 1 > capacity) return false;
    memcpy(buffer, path, (length + 1) * sizeof(wchar_t));
    return true;
}

// ---- Long paths ---------------------------------------------------------------

const wchar_t* longPathOf(const PathChar* path, LongPath& room) { return windowsFileSystemPath(path, room); }

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
    while (*prefix != 0 && *text == *prefix) ++text, ++prefix;
    return *prefix == 0;
}

// The units of a long path's root, its separator included: 7 for
// "\\?\C:\", up to the share's separator for "\\?\UNC\server\share\". 0 when
// the path has no root this layer knows.
size_t longPathRootLength(const wchar_t* path, size_t length) {
    if (startsWith(path, L"\\\\?\\UNC\\")) {
        const wchar_t* server = wcschr(path + 8, L'\\');
        if (server == nullptr) return 0;
        const wchar_t* share = wcschr(server + 1, L'\\');
        return share != nullptr ? (size_t)(share - path) + 1 : length;
    }
    if (!startsWith(path, L"\\\\?\\") || length < 7) return 0;
    const wchar_t* separator = wcschr(path + 4, L'\\');
    return separator != nullptr ? (size_t)(separator - path) + 1 : 0;
}

// ---- Files in use ---------------------------------------------------------------

// Another process (another start of the launcher, a scanner, the indexer)
// that holds a file without sharing refuses these for as long as it holds it,
// which is mostly a moment.
bool isRefusalOfAFileInUse(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

// Pauses before the next try; false when the tries are used up.
bool pauseBeforeRetry(unsigned& attempt) {
    if (attempt >= sizeof kRetryPauses / sizeof kRetryPauses[0]) return false;
    Sleep(kRetryPauses[attempt++]);
    return true;
}

bool isDirectory(const wchar_t* longPath) {
    DWORD attributes = GetFileAttributesW(longPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateFileW, tried again while the file is refused as in use. A read that
// is refused outright (access denied) is not waited for: the file then
// counts as not in place, and writing it retries in its turn.
HANDLE openRetrying(const wchar_t* longPath, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
    unsigned attempt = 0;
    for (;;) {
        HANDLE file = CreateFileW(longPath, access, share, nullptr, disposition, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        DWORD code = GetLastError();
        bool transient = access == GENERIC_READ ? code == ERROR_SHARING_VIOLATION
                                                : isRefusalOfAFileInUse(code);
        if (!transient || isDirectory(longPath) || !pauseBeforeRetry(attempt)) {
            SetLastError(code);
            return INVALID_HANDLE_VALUE;
        }
    }
}

// ---- Renamed-aside copies ---------------------------------------------------------

// The launcher's own name for a file moved aside, in the file's folder; the
// prefix is reserved, so no payload file can have it.
const wchar_t kAsidePrefix[] = L"" TALVIR_RESERVED_PREFIX "old-";
constexpr unsigned kAsideNames = 64;

// Where moveHeldFileAside put the file it moved (long form).
LongPath heldFileAside;

// Moves target (long form) to the first free .talvir-old-<n> of its folder;
// an earlier copy that is no longer in use gives its name up.
bool moveHeldFileAside(const wchar_t* target) {
    if (isDirectory(target) || GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES) return false;
    const wchar_t* separator = wcsrchr(target, L'\\');
    if (separator == nullptr) return false;
    int folder = (int)(separator - target + 1);
    for (unsigned number = 1; number <= kAsideNames; ++number) {
        int length = swprintf(heldFileAside.text, kLongPathCapacity, L"%.*ls%ls%u", folder, target,
                              kAsidePrefix, number);
        if (length < 0 || (size_t)length >= kLongPathCapacity) return false;
        if (GetFileAttributesW(heldFileAside.text) != INVALID_FILE_ATTRIBUTES &&
            !DeleteFileW(heldFileAside.text)) {
            continue;
        }
        if (MoveFileExW(target, heldFileAside.text, 0)) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

// One try at the replacement: straight over the target, else with the target
// moved aside first. The code of the refusal when it fails.
bool tryReplace(const wchar_t* source, const wchar_t* target, DWORD* code) {
    if (MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING)) return true;
    *code = GetLastError();
    if (!isRefusalOfAFileInUse(*code) || !moveHeldFileAside(target)) return false;
    if (MoveFileExW(source, target, 0)) return true;
    *code = GetLastError();
    MoveFileExW(heldFileAside.text, target, 0);
    return false;
}

// Deletes the renamed-aside copies below folder (long form, in a buffer of
// kLongPathCapacity that is restored on return); links are not followed.
void removeAsideFilesBelow(wchar_t* folder, size_t length) {
    if (length + 3 >= kLongPathCapacity) return;
    wcscpy(folder + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(folder, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    folder[length] = 0;
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* name = found.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
        size_t nameLength = wcslen(name);
        if (length + 1 + nameLength + 1 > kLongPathCapacity) continue;
        folder[length] = L'\\';
        wcscpy(folder + length + 1, name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                removeAsideFilesBelow(folder, length + 1 + nameLength);
            }
        } else if (startsWith(name, kAsidePrefix)) {
            // A copy still in use refuses to go; a later start tries again.
            DeleteFileW(folder);
        }
        folder[length] = 0;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// ---- Who may touch the target -----------------------------------------------------

// The token's user, kept for the run.
PSID currentUser() {
    static BYTE storage[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    static bool known;
    if (known) return reinterpret_cast<TOKEN_USER*>(storage)->User.Sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD length = 0;
    bool found = GetTokenInformation(token, TokenUser, storage, sizeof storage, &length) != 0;
    CloseHandle(token);
    if (!found) return nullptr;
    known = true;
    return reinterpret_cast<TOKEN_USER*>(storage)->User.Sid;
}

// A folder the launcher makes is the user's alone: a protected DACL that
// grants the user and SYSTEM full control, inherited by all below.
bool makePrivateSecurity(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor,
                         BYTE* aclStorage, DWORD aclSize) {
    PSID user = currentUser();
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system;
    if (user == nullptr || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        return false;
    }
    PACL acl = reinterpret_cast<PACL>(aclStorage);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system) ||
        !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    attributes->nLength = sizeof *attributes;
    attributes->lpSecurityDescriptor = descriptor;
    attributes->bInheritHandle = FALSE;
    return true;
}

// The profile folder's security descriptor, read once: principals that
// hold rights there control the user's files already.
PSECURITY_DESCRIPTOR profileSecurity() {
    static PSECURITY_DESCRIPTOR security;
    static bool read;
    if (read) return security;
    read = true;
    wchar_t profile[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile) != S_OK) return nullptr;
    if (GetNamedSecurityInfoW(profile, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS) {
        security = nullptr;
    }
    return security;
}

// Records what made a folder shared for the refusal: the folder as the user
// knows it ("\\?\C:\x" as "C:\x", "\\?\UNC\s\x" as "\\s\x") and why, in ASCII
// words (principals are named by their SIDs).
void setFound(const wchar_t* longPath, const wchar_t* what) {
    const wchar_t* prefix = L"";
    const wchar_t* shown = longPath;
    if (startsWith(longPath, L"\\\\?\\UNC\\")) {
        prefix = L"\\\\";
        shown = longPath + 8;
    } else if (startsWith(longPath, L"\\\\?\\")) {
        shown = longPath + 4;
    }
    TargetRefusal& refusal = platformTargetRefusal;
    swprintf(refusal.component, kWidePathCapacity, L"%ls%ls", prefix, shown);
    size_t i = 0;
    for (; what[i] != 0 && i + 1 < sizeof refusal.reason; ++i) {
        refusal.reason[i] = what[i] < 0x80 ? (char)what[i] : '?';
    }
    refusal.reason[i] = 0;
}

HANDLE openFolder(const wchar_t* longPath, bool followLink) {
    return CreateFileW(longPath, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

// The owner, DACL and label of an open folder, or null.
PSECURITY_DESCRIPTOR securityOf(HANDLE folder) {
    PSECURITY_DESCRIPTOR security = nullptr;
    DWORD wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &security) ==
        ERROR_SUCCESS) {
        return security;
    }
    // A system that keeps no labels refuses to be asked for one.
    wanted &= ~(DWORD)LABEL_SECURITY_INFORMATION;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &security) ==
        ERROR_SUCCESS) {
        return security;
    }
    return nullptr;
}

DWORD attributesOf(HANDLE folder) {
    FILE_BASIC_INFO information;
    if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &information, sizeof information)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return information.FileAttributes;
}

// The folder behind an open handle judged by windowsJudgeSecurity.
bool judgeOpenFolder(HANDLE folder, const wchar_t* longPath, bool isTarget) {
    wchar_t found[256];
    PSECURITY_DESCRIPTOR security = securityOf(folder);
    if (security == nullptr) {
        setFound(longPath, L"its security cannot be read");
        return false;
    }
    bool isPrivate = windowsJudgeSecurity(security, currentUser(), profileSecurity(), isTarget, found,
                                          sizeof found / sizeof found[0]);
    LocalFree(security);
    if (!isPrivate) setFound(longPath, found);
    return isPrivate;
}

FolderVerdict checkFolder(const wchar_t* longPath, bool isTarget);

// How many links one walk follows at most, as on Linux.
constexpr int kMostLinks = 40;
int linksFollowed;

// Every folder from the root of folder (a long path, in a buffer of
// kLongPathCapacity) down to it, by the rule for folders above the target,
// as the walk checks its own way. The buffer is restored on return.
bool checkWayTo(wchar_t* folder) {
    size_t length = wcslen(folder);
    size_t root = longPathRootLength(folder, length);
    if (root == 0) return false;
    for (size_t end = root; end <= length; ++end) {
        if (end != root && end != length && folder[end] != L'\\') continue;
        if (end == root && end != length && folder[end] == L'\\') continue;
        wchar_t kept = folder[end];
        folder[end] = 0;
        bool sound = checkFolder(folder, false) == kFolderPrivate;
        folder[end] = kept;
        if (!sound) return false;
    }
    return true;
}

// A junction or symbolic link above the target is followed when its owner is
// trusted; then the folder it leads to, and every folder above that one, is
// judged like the walk's own (at most kMostLinks links in all). The target
// itself must be a folder of its own.
bool judgeLink(HANDLE link, const wchar_t* longPath, bool isTarget) {
    wchar_t found[256];
    if (isTarget) {
        setFound(longPath, L"it is a link, where the target must be a folder of its own");
        return false;
    }
    PSECURITY_DESCRIPTOR security = securityOf(link);
    bool trusted = security != nullptr && windowsOwnerIsTrusted(security, currentUser(), found,
                                                                sizeof found / sizeof found[0]);
    if (security != nullptr) LocalFree(security);
    if (!trusted) {
        wchar_t what[300];
        swprintf(what, sizeof what / sizeof what[0], L"it is a link %ls",
                 security != nullptr ? found : L"whose owner cannot be read");
        setFound(longPath, what);
        return false;
    }
    if (linksFollowed >= kMostLinks) {
        setFound(longPath, L"a link past the most that are followed");
        return false;
    }
    HANDLE destination = openFolder(longPath, true);
    if (destination == INVALID_HANDLE_VALUE) {
        setFound(longPath, L"a link that leads nowhere");
        return false;
    }
    // On the heap: a link's way may hold links of its own.
    wchar_t* leadsTo = static_cast<wchar_t*>(malloc(kLongPathCapacity * sizeof(wchar_t)));
    DWORD length = leadsTo == nullptr ? 0
                                      : GetFinalPathNameByHandleW(destination, leadsTo, kLongPathCapacity,
                                                                  FILE_NAME_NORMALIZED);
    DWORD attributes = attributesOf(destination);
    CloseHandle(destination);
    if (length == 0 || length >= kLongPathCapacity || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        free(leadsTo);
        setFound(longPath, L"a link that leads to no folder");
        return false;
    }
    ++linksFollowed;
    bool sound = checkWayTo(leadsTo);
    --linksFollowed;
    free(leadsTo);
    return sound;
}

// ---- Volumes without ACLs --------------------------------------------------------

// The volume GUID path of a mount point, empty when none: two sticks cloned
// from one image share a serial number, never this. A drive's root in the
// long form (\\?\X:\) is also asked as X:\, as not every system takes the
// former, so that a folder and the launcher's own file (named in the short
// form) tell their volume alike.
void volumeGuidPath(const wchar_t* mount, wchar_t* name, DWORD capacity) {
    if (GetVolumeNameForVolumeMountPointW(mount, name, capacity)) return;
    bool longDriveRoot = wcsncmp(mount, L"\\\\?\\", 4) == 0 && mount[4] != 0 && mount[5] == L':';
    if (!longDriveRoot || !GetVolumeNameForVolumeMountPointW(mount + 4, name, capacity)) name[0] = 0;
}

// The folders of one walk mostly share their volume: its facts are asked
// once per mount point in a row.
bool systemVolumeFacts(const wchar_t* path, VolumeFacts* facts) {
    static wchar_t lastMount[kLongPathCapacity];
    static VolumeFacts lastFacts;
    wchar_t mount[kLongPathCapacity];
    if (!GetVolumePathNameW(path, mount, kLongPathCapacity)) return false;
    if (lastMount[0] != 0 && wcscmp(mount, lastMount) == 0) {
        *facts = lastFacts;
        return true;
    }
    DWORD flags = 0;
    if (!GetVolumeInformationW(mount, nullptr, 0, nullptr, nullptr, &flags, facts->fileSystem,
                               sizeof facts->fileSystem / sizeof facts->fileSystem[0])) {
        return false;
    }
    facts->persistentAcls = (flags & FILE_PERSISTENT_ACLS) != 0;
    volumeGuidPath(mount, facts->name, sizeof facts->name / sizeof facts->name[0]);
    wcscpy(lastMount, mount);
    lastFacts = *facts;
    return true;
}

// The volume the launcher's own file lies on; an empty name when unknown.
// Asked only for folders on volumes without ACLs, which are rare.
VolumeFacts launcherVolume() {
    VolumeFacts facts;
    static wchar_t path[kLongPathCapacity];
    if (platformGetModuleFileName(path, kLongPathCapacity) == 0 || !windowsVolumeFacts(path, &facts)) {
        facts.name[0] = 0;
    }
    return facts;
}

// A folder on a volume that keeps no owner and no DACL (FAT, exFAT): anyone
// at the machine may change it. Accepted only by a portable launcher, on the
// volume it lies on itself (a stick that carries application and tree).
bool judgeVolumeWithoutAcls(const wchar_t* longPath, const VolumeFacts& facts) {
    wchar_t what[256];
    if (!windowsPortableTarget) {
        swprintf(what, sizeof what / sizeof what[0],
                 L"it lies on a %ls volume, which keeps no ACLs; only a launcher built with --portable uses "
                 L"one, and only its own",
                 facts.fileSystem);
        setFound(longPath, what);
        return false;
    }
    VolumeFacts own = launcherVolume();
    if (facts.name[0] != 0 && _wcsicmp(facts.name, own.name) == 0) return true;
    swprintf(what, sizeof what / sizeof what[0],
             L"it lies on a %ls volume, which keeps no ACLs, and not on the launcher's own (--portable accepts "
             L"only that one)",
             facts.fileSystem);
    setFound(longPath, what);
    return false;
}

// Whether the existing folder at longPath is private by windowsJudgeSecurity.
// The folder is opened (never following a link) and its own handle asked, so
// the answer is about the folder itself.
FolderVerdict checkFolder(const wchar_t* longPath, bool isTarget) {
    HANDLE folder = openFolder(longPath, false);
    if (folder == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return kFolderMissing;
        setFound(longPath, L"it cannot be opened");
        return kFolderShared;
    }
    DWORD attributes = attributesOf(folder);
    bool isPrivate = false;
    VolumeFacts volume;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        setFound(longPath, L"it is no folder");
    } else if (windowsVolumeFacts(longPath, &volume) && !volume.persistentAcls) {
        isPrivate = judgeVolumeWithoutAcls(longPath, volume);
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        isPrivate = judgeLink(folder, longPath, isTarget);
    } else {
        isPrivate = judgeOpenFolder(folder, longPath, isTarget);
    }
    CloseHandle(folder);
    return isPrivate ? kFolderPrivate : kFolderShared;
}

// ---- Child job -------------------------------------------------------------------

// Every child runs in one job that ends it, and all it started, when the
// launcher's last handle to the job goes: at the launcher's end, however it
// ends. Programs may still start processes outside it (breakaway). Null when
// the system gives no job; the child then runs without one.
HANDLE childJob() {
    static HANDLE job;
    static bool tried;
    if (tried) return job;
    tried = true;
    job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        job = nullptr;
    }
    return job;
}

// ---- Failure reports without standard error ------------------------------------------

// The read end of the pipe that stands in for the missing standard streams.
HANDLE capturedReports;

bool isUsableHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

bool isGuiImage() {
    const BYTE* image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

// Shows what was written to the missing streams, if anything; once.
void showCapturedReports() {
    if (capturedReports == nullptr) return;
    fflush(stdout);
    fflush(stderr);
    static char bytes[16384];
    DWORD available = 0;
    DWORD length = 0;
    if (PeekNamedPipe(capturedReports, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        if (available > sizeof bytes - 1) available = sizeof bytes - 1;
        if (!ReadFile(capturedReports, bytes, available, &length, nullptr)) length = 0;
    }
    CloseHandle(capturedReports);
    capturedReports = nullptr;
    while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
    if (length == 0) return;
    static wchar_t text[16384];
    // Reports are written as UTF-8 wherever no console takes them.
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes, (int)length, text, 16383);
    text[units > 0 ? units : 0] = 0;
    talvirShowFailureBox(text);
}

// Points the run time's descriptor number, and its stream, at the pipe. The
// process's standard handles stay as they were: the child gets them as they
// were.
void captureStream(FILE* stream, int number, HANDLE pipe) {
    HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                          GetStdHandle(STD_ERROR_HANDLE)};
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), pipe, GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(duplicate), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(duplicate);
        return;
    }
    _dup2(descriptor, number);
    _close(descriptor);
    // msvcrt leaves a stream whose handle was missing at start-up without a
    // descriptor (-2), and no call gives it one back.
    if (_fileno(stream) < 0) stream->_file = number;
    clearerr(stream);
    SetStdHandle(STD_INPUT_HANDLE, standard[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, standard[1]);
    SetStdHandle(STD_ERROR_HANDLE, standard[2]);
}

BOOL WINAPI consoleControlTrampoline(DWORD controlType) {
    ConsoleControlHandler handler = consoleHandler;
    return handler != nullptr && handler(controlType) != 0 ? TRUE : FALSE;
}

}  // namespace

void (*windowsFileSystemPathHook)(const wchar_t* path);

const wchar_t* windowsFileSystemPath(const PathChar* path, LongPath& room) {
    const wchar_t* form = windowsLongPath(path, room.text, kLongPathCapacity) != 0 ? room.text : path;
    if (windowsFileSystemPathHook != nullptr) windowsFileSystemPathHook(form);
    return form;
}

size_t windowsLongPathRootLength(const wchar_t* path, size_t length) {
    return longPathRootLength(path, length);
}

FolderVerdict windowsCheckFolder(const wchar_t* longPath, bool isTarget) {
    return checkFolder(longPath, isTarget);
}


bool windowsCreatePrivateFolder(const wchar_t* longPath) {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) BYTE acl[512];
    bool secured = makePrivateSecurity(&attributes, &descriptor, acl, sizeof acl);
    return CreateDirectoryW(longPath, secured ? &attributes : nullptr) != 0;
}
FormatMessageFunction windowsFormatMessage = FormatMessageW;
VolumeFactsFunction windowsVolumeFacts = systemVolumeFacts;
bool windowsPortableTarget;

size_t windowsLongPath(const wchar_t* path, wchar_t* buffer, size_t capacity) {
    const wchar_t* prefix = L"";
    const wchar_t* rest = path;
    if (startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\") || startsWith(path, L"\\??\\")) {
        prefix = L"";
    } else if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
               path[1] == L':' && path[2] == L'\\') {
        prefix = L"\\\\?\\";
    } else if (path[0] == L'\\' && path[1] == L'\\' && path[2] != 0 && path[2] != L'\\') {
        prefix = L"\\\\?\\UNC\\";
        rest = path + 2;
    }
    size_t prefixLength = wcslen(prefix);
    size_t restLength = wcslen(rest);
    if (prefixLength + restLength + 1 > capacity) return 0;
    memcpy(buffer, prefix, prefixLength * sizeof(wchar_t));
    memcpy(buffer + prefixLength, rest, (restLength + 1) * sizeof(wchar_t));
    return prefixLength + restLength;
}

void windowsPrepareFailureReports() {
    if (!isGuiImage() || isUsableHandle(GetStdHandle(STD_ERROR_HANDLE))) return;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 65536)) return;
    captureStream(stderr, 2, writeEnd);
    if (!isUsableHandle(GetStdHandle(STD_OUTPUT_HANDLE))) captureStream(stdout, 1, writeEnd);
    CloseHandle(writeEnd);
    capturedReports = readEnd;
    atexit(showCapturedReports);
}

// ---- Start-up ---------------------------------------------------------------

void platformPrepareLibrarySearch() { SetDllDirectoryW(L""); }

unsigned long platformProcessId() { return GetCurrentProcessId(); }

const PathChar* platformProgramName() {
    if (__wargv == nullptr) {
        int count = 0;
        wchar_t** arguments = nullptr;
        wchar_t** environment = nullptr;
        RuntimeStartupInfo startup = {0};
        __wgetmainargs(&count, &arguments, &environment, 0, &startup);
    }
    return __wargv != nullptr && __wargv[0] != nullptr ? __wargv[0] : L"";
}

// The run time's abort may print a message or show a dialog (a GUI program's
// "Runtime Error!" box), and its SIGABRT handling can be changed from outside.
// Ending the process directly gives abort's status with neither; what was
// already written to standard error is flushed first, since the one report
// before an abnormal end is written there and would otherwise be lost when
// the stream is a file or a pipe.
void platformAbort() {
    fflush(stderr);
    showCapturedReports();
    TerminateProcess(GetCurrentProcess(), kAbnormalExitStatus);
    ExitProcess(kAbnormalExitStatus);
}

// ---- Environment ------------------------------------------------------------

size_t platformGetEnvironment(const PathChar* name, PathChar* buffer, size_t capacity) {
    return GetEnvironmentVariableW(name, buffer, capacityAsDword(capacity));
}

void platformSetEnvironment(const PathChar* name, const PathChar* value) {
    SetEnvironmentVariableW(name, value);
}

// ---- Folders and paths ------------------------------------------------------

// A path that does not fit comes back cut short, with the capacity as its
// length (and ERROR_INSUFFICIENT_BUFFER since Vista); it is a failure here,
// and the cut text is not left in the buffer.
size_t platformGetModuleFileName(PathChar* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    DWORD size = capacityAsDword(capacity);
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    if (length == 0 || length >= size || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

bool platformGetProfileFolder(PathChar* buffer, size_t capacity) {
    return copyFolder(CSIDL_PROFILE, buffer, capacity);
}

bool platformGetLocalAppDataFolder(PathChar* buffer, size_t capacity) {
    return copyFolder(CSIDL_LOCAL_APPDATA, buffer, capacity);
}

// Written straight into the caller's room. When the path does not fit, the
// call gives the size it needs; nothing is appended then. GetTempPath2W,
// where the system has it, gives a process that runs as SYSTEM a folder of
// its own instead of the Windows folder's Temp, where every user may write.
size_t platformGetTempPath(PathChar* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    typedef DWORD(WINAPI * TempPathFunction)(DWORD, LPWSTR);
    static TempPathFunction tempPath = reinterpret_cast<TempPathFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    DWORD length = (tempPath != nullptr ? tempPath : GetTempPathW)(capacityAsDword(capacity), buffer);
    if (length == 0 || length >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

size_t platformGetFullPath(const PathChar* path, PathChar* buffer, size_t capacity) {
    return GetFullPathNameW(path, capacityAsDword(capacity), buffer, nullptr);
}

// ---- Time -------------------------------------------------------------------

int64_t platformSystemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

int64_t platformPerformanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

int64_t platformPerformanceFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// ---- Errors -----------------------------------------------------------------

// In the system's own language, else in English: a Windows without English
// message tables still has its own texts. The inserts are left as they stand
// (the report fills in the one it knows). The system's buffer is never
// released: the text is wanted only by a report after which the process ends.
const PathChar* platformSystemErrorText(SystemErrorCode code) {
    const DWORD languages[] = {kSystemLanguage, kEnglishUnitedStates};
    for (DWORD language : languages) {
        wchar_t* text = nullptr;
        DWORD length = windowsFormatMessage(kSystemMessageFlags, nullptr, (DWORD)code, language,
                                            reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length != 0 && text != nullptr) return text;
    }
    return nullptr;
}

// A console takes UTF-16 as it is; a file or a pipe gets UTF-8, whatever the
// code pages. The run time's stream is the one asked (a GUI launcher's may
// stand for a pipe of its own), and it is flushed first to keep the order.
void platformWriteError(const PathChar* text, size_t length) {
    fflush(stderr);
    int descriptor = _fileno(stderr);
    HANDLE handle = descriptor >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        for (size_t done = 0; done < length;) {
            DWORD written = 0;
            DWORD piece = length - done > 8192 ? 8192 : (DWORD)(length - done);
            if (!WriteConsoleW(handle, text + done, piece, &written, nullptr) || written == 0) return;
            done += written;
        }
        return;
    }
    static char bytes[4 * 16384];
    int size = length == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, text, (int)length, bytes, (int)sizeof bytes,
                                                 nullptr, nullptr);
    if (size > 0) fwrite(bytes, 1, (size_t)size, stderr);
    fflush(stderr);
}

// ---- Memory -------------------------------------------------------------------

// Large pages need a privilege that users do not have: the heap serves,
// aligned as the decoder's copies like it.
bool platformHugePagesAllowed = false;  // the heap serves every block here

void* platformAllocate(size_t size) { return _aligned_malloc(size, 64); }

void platformFree(void* block) { _aligned_free(block); }

// The attached data lies in the image, which the system pages out by itself.
void platformForgetReadBytes(const void*, size_t) {}

void platformExpectMappedReading(const void*, size_t, MappedReading) {}

// ---- Files and directories --------------------------------------------------

FileHandle platformOpenForWriting(const PathChar* path, bool) {
    LongPath room;
    HANDLE file = openRetrying(longPathOf(path, room), GENERIC_WRITE, FILE_SHARE_WRITE,
                               CREATE_ALWAYS, 0);
    return file == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(file);
}

// A write that reports success with fewer bytes than asked has lost data all
// the same; it fails with the code of a device that could not be written.
bool platformWriteFile(FileHandle file, const void* data, size_t size, SystemErrorCode* error) {
    const uint8_t* cursor = static_cast<const uint8_t*>(data);
    while (size > 0) {
        DWORD piece = size > kLargestPiece ? (DWORD)kLargestPiece : (DWORD)size;
        DWORD written = 0;
        if (!WriteFile(fileHandleOf(file), cursor, piece, &written, nullptr)) {
            *error = (SystemErrorCode)GetLastError();
            return false;
        }
        if (written != piece) {
            *error = ERROR_WRITE_FAULT;
            return false;
        }
        cursor += piece;
        size -= piece;
    }
    return true;
}

FileHandle platformOpenUnnamedForWriting(const PathChar*, bool) { return kInvalidFile; }

bool platformNameWrittenFile(FileHandle, const PathChar*) { return false; }

bool platformCloseWrittenFile(FileHandle file, SystemErrorCode* error) {
    if (CloseHandle(fileHandleOf(file))) return true;
    *error = (SystemErrorCode)GetLastError();
    return false;
}

// Made for the user alone (see makePrivateSecurity), so that a folder made
// below a shared one does not take over what the shared one lets others do.
// A reparse point (a junction or a link) where a folder belongs is removed
// itself, never entered, and the folder made in its place.
DirectoryResult platformCreateDirectory(const PathChar* path) {
    LongPath room;
    const wchar_t* folder = longPathOf(path, room);
    if (windowsCreatePrivateFolder(folder)) return kDirectoryCreated;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return kDirectoryFailed;
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kDirectoryFailed;
    // Someone put the junction or link there (the launcher makes none):
    // following it could write anywhere, and removing it would delete what
    // is not ours.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        snprintf(platformFailureCause, sizeof platformFailureCause,
                 "a link stands where the application has a folder; the launcher removes only what it made, so "
                 "move or remove the link");
        return kDirectoryFailed;
    }
    return kDirectoryExists;
}

// Nothing to ask ahead: a warm start here lists each folder once.
void platformReadAhead(const PathChar*) {}

// Read from the directory entry, without opening the file, so that a file
// another process holds without sharing still has its size.
bool platformGetFileSize(const PathChar* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    LongPath room;
    if (!GetFileAttributesExW(longPathOf(path, room), GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    *size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return true;
}

// Read with ReadFile into the caller's buffer, never through a mapped view:
// a drive that fails while it is read (a network or removable one) gives a
// read error here, and the file counts as unreadable, where a mapped view
// would end the process with an in-page error.
bool platformScanFile(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                      FileContentVisitor visit, void* context, bool* runnable) {
    if (runnable != nullptr) *runnable = true;
    LongPath room;
    HANDLE file = openRetrying(longPathOf(path, room), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD piece = scratchSize > kLargestPiece ? (DWORD)kLargestPiece : (DWORD)scratchSize;
    uint64_t total = 0;
    bool readable = piece > 0;
    while (readable) {
        DWORD got = 0;
        if (!ReadFile(file, scratch, piece, &got, nullptr)) {
            readable = false;
            break;
        }
        if (got == 0) break;
        visit(context, scratch, got);
        total += got;
    }
    CloseHandle(file);
    return readable && total > 0;
}

// A file can be renamed while a program runs from it, but not replaced or
// deleted. So when the system refuses the replacement of a file that another
// process holds, that file is first moved aside within its folder (as
// .talvir-old-<n>), where the holder keeps using it, and the new file takes
// its name; a later start removes the copy (platformRemoveAsideFiles). A file
// held without delete sharing cannot even be moved: that is tried again for a
// moment, as such holders (a scanner, the indexer) mostly let go soon. When
// it fails for good the source is removed, so no temporary outlives its work.
bool platformReplaceFile(const PathChar* source, const PathChar* target, SystemErrorCode* error) {
    LongPath sourceRoom;
    LongPath targetRoom;
    const wchar_t* from = longPathOf(source, sourceRoom);
    const wchar_t* to = longPathOf(target, targetRoom);
    unsigned attempt = 0;
    DWORD code = 0;
    while (!tryReplace(from, to, &code)) {
        if (!isRefusalOfAFileInUse(code) || isDirectory(to) || !pauseBeforeRetry(attempt)) {
            DeleteFileW(from);
            *error = (SystemErrorCode)code;
            return false;
        }
    }
    return true;
}

void platformRemoveAsideFiles(const PathChar* directory) {
    static LongPath folder;
    size_t length = windowsLongPath(directory, folder.text, kLongPathCapacity);
    while (length > 0 && folder.text[length - 1] == L'\\') folder.text[--length] = 0;
    if (length == 0) return;
    if (windowsFileSystemPathHook != nullptr) windowsFileSystemPathHook(folder.text);
    removeAsideFilesBelow(folder.text, length);
}

// Unlocked before the close: a lock that is only closed away is released
// whenever the system gets to it, which can keep the next launcher waiting.
void platformReleaseLock(FileHandle lock) {
    if (lock < 0) return;
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    UnlockFileEx(fileHandleOf(lock), 0, 1, 0, &whole);
    CloseHandle(fileHandleOf(lock));
}

// ---- Names ------------------------------------------------------------------

// The upper-casing of the system (the one file names are compared by), unit
// by unit, so the result has the name's length; ASCII alone if it fails.
void platformFoldNameCase(const uint16_t* name, size_t units, uint16_t* folded) {
    static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 units");
    const wchar_t* source = reinterpret_cast<const wchar_t*>(name);
    wchar_t* target = reinterpret_cast<wchar_t*>(folded);
    if (units != 0 && units <= 0x7FFFFFFF &&
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source, (int)units, target, (int)units,
                      nullptr, nullptr, 0) == (int)units) {
        return;
    }
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit = name[i];
        folded[i] = unit >= 'a' && unit <= 'z' ? (uint16_t)(unit - 32) : unit;
    }
}

// ---- Processes --------------------------------------------------------------

const PathChar* platformRawCommandLine() { return GetCommandLineW(); }

PathChar** platformCommandLineArguments(int* count) {
    int found = 0;
    PathChar** arguments = CommandLineToArgvW(GetCommandLineW(), &found);
    if (arguments == nullptr) return nullptr;
    *count = found;
    return arguments;
}

namespace {

bool endsWithNoCase(const wchar_t* text, const wchar_t* ending) {
    size_t length = wcslen(text);
    size_t endingLength = wcslen(ending);
    return length >= endingLength && _wcsicmp(text + length - endingLength, ending) == 0;
}

}  // namespace

// A batch file would be run by cmd with the command line as given, whose
// first word is the launcher itself: it would start itself again without
// end. Such a program is refused as the system refuses any file that is no
// program.
bool platformStartProcess(const PathChar* application, PathChar* commandLine, ProcessHandle* process,
                          SystemErrorCode* error) {
    // The system's code says why a start fails: no cause an earlier call left is this one's.
    platformFailureCause[0] = 0;
    if (endsWithNoCase(application, L".bat") || endsWithNoCase(application, L".cmd")) {
        *error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    memset(&started, 0, sizeof started);
    // Started suspended, so that it is in the job before it can start anything.
    HANDLE job = childJob();
    DWORD flags = NORMAL_PRIORITY_CLASS | (job != nullptr ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(application, commandLine, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &started)) {
        *error = (SystemErrorCode)GetLastError();
        return false;
    }
    // An outer job that forbids this leaves the child without one.
    if (job != nullptr) {
        AssignProcessToJobObject(job, started.hProcess);
        ResumeThread(started.hThread);
    }
    CloseHandle(started.hThread);
    *process = reinterpret_cast<ProcessHandle>(started.hProcess);
    return true;
}

WaitResult platformWaitProcess(ProcessHandle process, unsigned long milliseconds) {
    switch (WaitForSingleObject(processHandleOf(process), (DWORD)milliseconds)) {
        case WAIT_OBJECT_0: return kWaitEnded;
        case WAIT_TIMEOUT: return kWaitTimedOut;
        default: return kWaitFailed;
    }
}

bool platformGetExitCode(ProcessHandle process, int* exitCode) {
    DWORD code = 0;
    if (!GetExitCodeProcess(processHandleOf(process), &code)) return false;
    *exitCode = (int)code;
    return true;
}

void platformTerminateProcess(ProcessHandle process, unsigned exitCode) {
    TerminateProcess(processHandleOf(process), exitCode);
}

void platformCloseProcess(ProcessHandle process) { CloseHandle(processHandleOf(process)); }

// The job stays, so a program that starts its helpers with breakaway still
// may; only the end of everything in it at the launcher's end goes.
void platformLetChildrenOutliveLauncher() {
    HANDLE job = childJob();
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// ---- Console control --------------------------------------------------------

// The system calls the trampoline on a thread of its own for each event. It is
// added once: a second registration would run the handler twice per event.
bool platformInstallConsoleHandler(ConsoleControlHandler handler) {
    consoleHandler = handler;
    if (consoleHandlerInstalled) return true;
    if (!SetConsoleCtrlHandler(consoleControlTrampoline, TRUE)) return false;
    consoleHandlerInstalled = true;
    return true;
}
