// platform.h - the one door from the launcher to the operating system.
//
// Everything above this header is the same code on Windows and on POSIX. Each
// operation is stated in the launcher's own terms; platform/windows.cpp and
// platform/posix.cpp implement it with the system calls of their target, and
// each one declared here exists on both. What only one target has lies
// beside it: platform/windows_hooks.h (the child process and console events)
// and platform/posix_entry.h (the argument vector, becoming the program).
// Results are booleans, counts or the named sentinels below; nothing here
// throws, and nothing prints except where a comment says so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t PathChar;
#define PATH_TEXT(text) L##text
// printf conversion for a PathChar string.
#define PATH_FORMAT "%ls"
constexpr PathChar kPathSeparator = L'\\';
constexpr bool kPlatformIsWindows = true;
#else
typedef char PathChar;
#define PATH_TEXT(text) text
#define PATH_FORMAT "%s"
constexpr PathChar kPathSeparator = '/';
constexpr bool kPlatformIsWindows = false;
#endif

// Capacity of a path buffer in PathChar units, terminator included.
constexpr size_t kWidePathCapacity = 4096;
typedef PathChar WidePath[kWidePathCapacity];

// GetLastError() on Windows, errno on POSIX.
typedef long SystemErrorCode;

// ---- Start-up ---------------------------------------------------------------

// Keeps the current directory out of the library search path (Windows); no-op on POSIX.
void platformPrepareLibrarySearch();

unsigned long platformProcessId();

// The program name exactly as the run time parsed it from the command line (argv[0]).
const PathChar* platformProgramName();

// Ends the process abnormally, printing nothing and showing no dialog.
[[noreturn]] void platformAbort();

// ---- Environment ------------------------------------------------------------

// Reads a variable into buffer. Returns its length without terminator when it
// fits, 0 when the variable is unset or empty, and a value >= capacity when it
// does not fit (the buffer's content is then unspecified).
size_t platformGetEnvironment(const PathChar* name, PathChar* buffer, size_t capacity);

// Sets a variable; a null value removes it. Failures are not reported.
void platformSetEnvironment(const PathChar* name, const PathChar* value);

// ---- Folders and paths ------------------------------------------------------

// Why the last platformGetModuleFileName, platformGetProfileFolder,
// platformGetLocalAppDataFolder, platformCreateDirectory or
// platformOpenForWriting that failed did, in words for the user (POSIX also
// fills it for a program that cannot be started); "" where the platform
// does not tell. Set by failing calls; a file opened for writing clears it.
constexpr size_t kFailureCauseCapacity = 2 * kWidePathCapacity + 512;
extern char platformFailureCause[kFailureCauseCapacity];

// The launcher's own executable file. Returns its length, or 0 when it cannot
// be had or does not fit capacity (never a path cut short). POSIX: from
// /proc/self/exe; without it, the path the kernel started the launcher with,
// made absolute and its links resolved, when that file holds the running
// image's descriptor bytes where the image has them.
size_t platformGetModuleFileName(PathChar* buffer, size_t capacity);

// The user's profile folder (HOME) and local application-data or cache folder.
// False when the system cannot tell, or the folder does not fit capacity.
// POSIX: $HOME when absolute, else the home of the user's entry in the
// passwd file; $XDG_CACHE_HOME when absolute, else that home's ".cache".
bool platformGetProfileFolder(PathChar* buffer, size_t capacity);
bool platformGetLocalAppDataFolder(PathChar* buffer, size_t capacity);

// The temporary folder, with a trailing separator, written into buffer.
// Returns the units written without terminator; 0 writes nothing.
size_t platformGetTempPath(PathChar* buffer, size_t capacity);

// The absolute form of path. Returns its length when it fits capacity, 0 on
// failure, and the needed size (> capacity - 1) when it does not fit.
size_t platformGetFullPath(const PathChar* path, PathChar* buffer, size_t capacity);

// ---- Time -------------------------------------------------------------------

// System time as 100-nanosecond intervals since 1601-01-01 00:00 UTC.
int64_t platformSystemTime();
// A high-resolution counter with an arbitrary origin, and its ticks a second.
int64_t platformPerformanceCounter();
int64_t platformPerformanceFrequency();

// ---- Errors -----------------------------------------------------------------

// The system's text for an error code (may end in CR/LF), or null when it has
// none; its inserts ("%1") are left as they stand. The text stays valid until
// the process ends.
const PathChar* platformSystemErrorText(SystemErrorCode code);

// Writes length units of text to standard error as one piece: UTF-16 to a
// Windows console, the bytes as UTF-8 anywhere else.
void platformWriteError(const PathChar* text, size_t length);

// ---- Memory -------------------------------------------------------------------

// A block of at least size bytes that starts on a 64-byte boundary, or null;
// given back with platformFree. For the decoder's window and output: where
// the system offers huge pages, a large block is backed by them, so that its
// first touches cost a few page faults instead of one per 4 KiB.
void* platformAllocate(size_t size);

// False: no block is taken from huge pages (a process that decodes many small
// blocks, such as the fuzz harness, would pay for zeroing whole huge pages).
extern bool platformHugePagesAllowed;
void platformFree(void* block);

// The read-only bytes [start, start + size) will not be read again: the whole
// pages among them need not stay in the process's memory (a later read would
// still find them). Used on the attached data as it is decoded.
void platformForgetReadBytes(const void* start, size_t size);

// How the read-only bytes [start, start + size) of a file mapping are about
// to be read: a page here and there (a start that finds its tree in place
// reads the attached data's header alone), or as usual, from start to end
// (it is decoded). Only a hint: the bytes read the same either way. Memory
// told kFewPages is told kWhole again once that reading is over, so a
// process that unpacks block after block leaves its memory as it was.
enum class MappedReading { kFewPages, kWhole };
void platformExpectMappedReading(const void* start, size_t size, MappedReading reading);

// ---- Files and directories --------------------------------------------------

typedef intptr_t FileHandle;
constexpr FileHandle kInvalidFile = -1;

// Opens path for writing. Returns kInvalidFile on failure. POSIX only
// creates: a file, link or anything else standing at path is a failure,
// never followed or written through (the caller removes what stood there);
// the mode is 0755 for firstEntry, the application's main program, and for a
// file whose first bytes are "#!" or the ELF magic, 0644 otherwise, less the
// umask. Windows creates the file, or truncates the one there.
FileHandle platformOpenForWriting(const PathChar* path, bool firstEntry);

// Writes all size bytes. False (with the system's code) when the system fails
// or writes fewer bytes than asked.
bool platformWriteFile(FileHandle file, const void* data, size_t size, SystemErrorCode* error);

// Closes a file opened by platformOpenForWriting. False when the close reports
// an error, which means the data may not have reached the disk.
bool platformCloseWrittenFile(FileHandle file, SystemErrorCode* error);

// A file with no name yet in the folder of path, for writing as
// platformOpenForWriting's: it appears at path only through
// platformNameWrittenFile, whole, and vanishes if the process ends first.
// kInvalidFile where the system or the volume has no such files (always on
// Windows); the caller then goes through a temporary and a rename.
FileHandle platformOpenUnnamedForWriting(const PathChar* path, bool firstEntry);
// Gives a completely written unnamed file the name path, where nothing may
// stand yet. False when that cannot be done; the file stays unnamed.
bool platformNameWrittenFile(FileHandle file, const PathChar* path);

// Makes a folder for the user alone. A link standing at path is neither
// followed nor removed: that is a failure, with platformFailureCause naming
// it; anything else there counts as existing.
enum DirectoryResult { kDirectoryCreated, kDirectoryExists, kDirectoryFailed };
DirectoryResult platformCreateDirectory(const PathChar* path);

// The size of an existing regular file; false when there is none at path.
bool platformGetFileSize(const PathChar* path, uint64_t* size);

// Hands the whole content of an existing file to visit, in one or more pieces
// in file order. scratch is the caller's buffer for the pieces (a platform that
// maps the file may not use it). False when the file is absent, unreadable or
// empty; visit may already have been called with a prefix when reading fails.
// Never follows a link and never waits on what stands at path (a FIFO is no
// file). runnable, when given, tells whether the file's owner may run it.
typedef void (*FileContentVisitor)(void* context, const uint8_t* data, size_t size);
bool platformScanFile(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                      FileContentVisitor visit, void* context, bool* runnable = nullptr);

// Asks the system to read the user's own regular file at path into memory
// without waiting for it, opened as platformScanFile opens it: small files
// asked for together are read from the disk side by side, where reading
// them one after another waits for each in turn. Nothing on Windows.
void platformReadAhead(const PathChar* path);

// Whether a file with these leading bytes, found runnable or not, has the mode
// the launcher would give it: on POSIX the first entry, scripts ("#!") and
// programs (ELF) must be runnable. Always true on Windows.
bool platformModeFits(bool firstEntry, const uint8_t* leadingBytes, size_t size, bool runnable);

// Removes the file at path, never a folder and never what a link points at.
// True when nothing is left there.
bool platformRemoveFile(const PathChar* path);

// Moves a completely written file over target in one step, replacing what
// stands there; a running program that holds the old file keeps its copy.
bool platformReplaceFile(const PathChar* source, const PathChar* target, SystemErrorCode* error);

// ---- The target directory and the launcher's state --------------------------------

enum TargetCheck { kTargetPrivate, kTargetShared, kTargetMissing };

// Walks down to the absolute path from the root, folder by folder: each
// folder that exists is judged before anything is made below it, and with
// make a missing one is made for the user alone and then judged like the
// others. kTargetShared: a folder on the way that another user owns or can
// change, a link another user owns, or something else where a folder belongs
// (POSIX: writable by others without the sticky bit, or by a group that is
// not the user's private group; the path itself the user's and writable by
// nobody else). kTargetMissing: a folder is not there and could not be made,
// or the walk failed otherwise. Either way platformTargetRefusal tells why.
// On POSIX a link owned by root or the user is followed, and the folders it
// leads to are judged the same way.
TargetCheck platformCheckPrivateDirectory(const PathChar* path, bool make);

// What the last platformCheckPrivateDirectory that did not pass found at
// fault: the component (as walked, links resolved) and why, in words. Both
// are empty where the platform does not tell.
struct TargetRefusal {
    WidePath component;
    char reason[160];
    // A folder that others write to under the sticky bit (a shared
    // temporary folder) lies on the way.
    bool belowSharedFolder;
};
extern TargetRefusal platformTargetRefusal;

// Makes path a folder of the user's alone where anything else stands (a
// file, link or FIFO there is removed first). False when it cannot.
bool platformEnsureStateFolder(const PathChar* path);

enum LockKind { kLockExclusive, kLockShared };
// Given by platformOpenLock without waiting when another process holds the lock.
constexpr FileHandle kLockBusy = -2;

// Opens the lock file at path, creating it for the user alone, and takes the
// lock; with wait it waits until it has it, else gives kLockBusy at once when
// another holds it. Never follows a link or blocks on what stands at path:
// anything but a regular file of the user's is replaced. kInvalidFile when
// no lock can be had there.
FileHandle platformOpenLock(const PathChar* path, LockKind kind, bool wait);

// True while path still names the file that lock is held on (a tree that
// another start removed takes its lock files with it).
bool platformLockIsCurrent(FileHandle lock, const PathChar* path);
void platformReleaseLock(FileHandle lock);

// The program the launcher becomes goes on holding lock for its whole life
// (POSIX: its descriptor survives exec, away from the low numbers). Nothing
// to do where the launcher itself waits for its child.
void platformKeepLockForProgram(FileHandle lock);

// Calls visit with the name of each folder directly inside path (not links).
// False when path cannot be read.
typedef void (*FolderVisitor)(void* context, const PathChar* name);
bool platformListFolders(const PathChar* path, FolderVisitor visit, void* context);

// Removes the folder at path with everything in it, the entry named last at
// the very end before the folder itself. Never follows a link: a link is
// removed, never entered. False when anything is left.
bool platformRemoveTree(const PathChar* path, const PathChar* last);

// Removes the folder at path when it is empty (and never a link); false otherwise.
bool platformRemoveEmptyFolder(const PathChar* path);

// ---- Old trees (platform/posix_prune.cpp, platform/windows_prune.cpp) ----------

// The machine's identity as text: on Linux /etc/machine-id, else "host:" and
// the host name; on Windows the MachineGuid value. Returns its length without
// terminator, 0 when the system tells none.
size_t platformMachineIdentity(PathChar* buffer, size_t capacity);
// The same for the machine's identity (Linux: /etc/machine-id), opened as
// platformMachineIdentity opens it. Nothing on Windows.
void platformReadMachineIdentityAhead();

// True unless it is sure that nothing (not even a link) stands at path.
bool platformPathExists(const PathChar* path);

// Renews the modification time of the lock file held as lock: the time of
// the tree's last start, read back with platformSecondsSinceModified.
void platformMarkStarted(FileHandle lock);
bool platformSecondsSinceModified(const PathChar* path, int64_t* seconds);

// True when every process of the user's could be asked which files it uses
// (Linux /proc; always true where no such question is asked).
bool platformAllProcessesReadable();

// One old tree at a time is open for removal. Open: false when it is no
// folder of the user's, or when a process of the user's works in it.
bool platformOpenOldTree(const PathChar* tree);
void platformCloseOldTree();

// A file an old tree's index lists, by its path below the tree (separators
// of the platform), with what the index recorded of it.
struct ListedFile {
    const PathChar* relative;
    uint64_t size;
    bool hasIdentity;
    uint64_t device;
    uint64_t inode;
    int64_t changeTimeNs;
};

// True when a process of the user's uses the file, or a folder on its way
// (Windows: when it cannot be opened for deletion; the open is then kept
// until platformCloseOldTree, so nothing can take it meanwhile).
bool platformListedFileInUse(const ListedFile& file);

// Removes the file only while it is still the regular file the launcher
// wrote there: reached folder by folder below the tree without following a
// link or leaving its device, with the recorded identity (else its size) and
// the user as owner. A read-only folder of the user's gets its write bit
// back for it. Remembers the folders on its way.
void platformRemoveListedFile(const ListedFile& file);

// Removes the remembered folders that are empty now, deepest first.
void platformRemoveListedFolders();

// Runs run(context) once the program has started: POSIX in a detached
// helper of lowest priority forked just before execve (none when the
// launcher is process 1); Windows on a thread while the launcher waits.
void platformRunAfterProgramStarts(void (*run)(void* context), void* context);

// ---- Threads ----------------------------------------------------------------

struct PlatformThread;
typedef PlatformThread* ThreadHandle;
constexpr ThreadHandle kNoThread = nullptr;

// Runs run(context) on a thread of its own. False when none can be made.
bool platformStartThread(void (*run)(void* context), void* context, ThreadHandle* thread);
void platformJoinThread(ThreadHandle thread);

// Deletes the copies that platformReplaceFile moved aside (Windows,
// ".talvir-old-<n>") anywhere below directory, where they are no longer in
// use. Nothing to do on POSIX, where a file in use is replaced in place.
void platformRemoveAsideFiles(const PathChar* directory);

// ---- Names ------------------------------------------------------------------

// Writes name (units UTF-16 units) as the file system compares names: upper-
// cased by the system's own table on Windows, where names differ by case
// alone name the same file; unchanged on POSIX. folded has room for units.
void platformFoldNameCase(const uint16_t* name, size_t units, uint16_t* folded);

// ---- Processes --------------------------------------------------------------

// True where a child is started from one command-line text that the launcher
// builds (Windows); false where it takes an argument vector (POSIX).
constexpr bool kPlatformTakesCommandLine = kPlatformIsWindows;

// The launcher's own command line as one text (Windows), or null where the
// system passes an argument vector instead (POSIX).
const PathChar* platformRawCommandLine();

// The operating system's split of the launcher's own command line. The first
// element is the program name. Null when the split fails.
PathChar** platformCommandLineArguments(int* count);

// The child process the launcher waits for where it starts one (Windows; its
// calls are in platform/windows_hooks.h). POSIX has none: the launcher
// becomes its program (platform/posix_entry.h).
struct PlatformProcess;
typedef PlatformProcess* ProcessHandle;
constexpr ProcessHandle kNoProcess = nullptr;
