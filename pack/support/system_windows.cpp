// system_windows.cpp - talvir-pack's operating-system calls on Windows: wide Win32 calls, UTF-8 at the boundary.
#include "pack/support/system.h"

#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>

#include "pack/support/errors.h"
#include "pack/support/text.h"
#include "pack/support/system_windows_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Carries out the file calls through wide Win32 functions and the C run time's descriptors. Paths
// pass through widen on the way in and narrow on the way out, and failures go through errnoOf, so
// callers see errno values as on POSIX. infoOfHandle serves both a path and an open descriptor.
// New files start as Win32 handles, for the sharing and creation flags, and become descriptors
// that then own them. createBelow checks each folder on the way down before it makes the file.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace pack::os {

// Both are accepted when a path is taken apart; the code here joins with either.
const char* const kPathSeparators = "/\\";

// FileDispositionInfoEx (Windows 10 1709), which the headers name only for a
// newer _WIN32_WINNT than the one the program is built for.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

namespace {

// The nearest errno of a system error, so that callers report both alike.
int errnoOf(DWORD error) {
    // Several system errors share one errno: a file locked by another program (sharing violation)
    // reads as EACCES, like a denied one. The ENOENT group matters most, because
    // lastErrorWasMissing tests for it. A code not listed becomes EIO.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_DRIVE: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        default: return EIO;
    }
}

// Call it straight after the failing call, before CloseHandle or another Win32 call can replace
// the last error.
void keepError() { errno = errnoOf(GetLastError()); }

bool infoOfHandle(HANDLE handle, bool followLinks, FileInfo& info) {
    BY_HANDLE_FILE_INFORMATION about;
    if (!GetFileInformationByHandle(handle, &about)) {
        // Consoles and pipes have no file information, yet a standard stream may well be one. They
        // are reported by kind, with size and identity left at zero, so the ids of two pipes
        // compare equal and tell nothing.
        DWORD type = GetFileType(handle);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
            info = FileInfo();
            info.kind = type == FILE_TYPE_CHAR ? FileKind::CharacterDevice : FileKind::Fifo;
            return true;
        }
        keepError();
        return false;
    }
    // Tested before the folder attribute, because a link or junction to a folder carries both. Any
    // reparse point counts as a link here, whatever its tag.
    if (!followLinks && (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        info.kind = FileKind::SymbolicLink;
    } else if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = FileKind::Directory;
    } else {
        info.kind = FileKind::Regular;
    }
    // The size comes in two halves: high 1 and low 5 make 4294967301. The file index below is
    // joined the same way.
    info.size = (static_cast<uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    info.id = {about.dwVolumeSerialNumber, (static_cast<uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow};
    return true;
}

// The descriptor keeps ownership of the handle, so callers must not pass it to CloseHandle.
HANDLE descriptorHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

bool fileInfo(const std::string& path, bool followLinks, FileInfo& info) {
    // Opened through reparse points (links, junctions) unless asked not to:
    // the identity is then the target's, which is what cycle detection needs.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Asking only for
    // attributes, with all sharing allowed, lets it work on files that others have open.
    HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        keepError();
        return false;
    }
    bool ok = infoOfHandle(handle, followLinks, info);
    // errno is carried over CloseHandle, so the caller sees the error from infoOfHandle.
    int error = errno;
    CloseHandle(handle);
    errno = error;
    return ok;
}

bool descriptorInfo(int fd, FileInfo& info) {
    HANDLE handle = descriptorHandle(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // The descriptor is already open on its file, so there is no link left to report and
    // followLinks is true.
    return infoOfHandle(handle, true, info);
}

bool lastErrorWasMissing() { return errno == ENOENT; }

int openForReading(const std::string& path) {
    // Without _O_BINARY the run time would turn CR LF into LF and stop at a Ctrl+Z byte.
    // _O_NOINHERIT keeps the descriptor from child processes.
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long long readSome(int fd, void* data, size_t size) {
    // _read takes a 32-bit count and refuses one above INT_MAX, so a call moves at most 1 GiB. A
    // return below size is therefore not the end of the file; callers loop until 0.
    return _read(fd, data, static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30)));
}

long long writeSome(int fd, const void* data, size_t size) {
    // Capped at 1 GiB as in readSome, so a larger buffer takes several calls.
    return _write(fd, data, static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30)));
}

bool writeAt(int fd, const void* data, size_t size, uint64_t offset) {
    // WriteFile at an offset moves the file pointer: put it back for the run time's later writes.
    long long position = _lseeki64(fd, 0, SEEK_CUR);
    if (position < 0) return false;
    OVERLAPPED at{};
    // The offset is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    bool ok = WriteFile(descriptorHandle(fd), data, static_cast<DWORD>(size), &written, &at) && written == size;
    if (!ok) keepError();
    // The seek stands first in the condition so that the position is restored even when the write
    // failed.
    return _lseeki64(fd, position, SEEK_SET) == position && ok;
}

bool seekTo(int fd, uint64_t offset) {
    return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) == static_cast<long long>(offset);
}

bool closeDescriptor(int fd) { return _close(fd) == 0; }

bool mapFile(const std::string& path, const uint8_t*& data, size_t& size) {
    data = nullptr;
    size = 0;
    FileInfo info;
    if (!fileInfo(path, true, info)) return false;
    // Checked through fileInfo before the file is opened for reading. A folder or device throws,
    // while a missing file has already returned false.
    if (info.kind != FileKind::Regular) throw Error(printable(path) + " is not a regular file");
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        keepError();
        return false;
    }
    LARGE_INTEGER length;
    bool ok = GetFileSizeEx(file, &length) != 0;
    // CreateFileMappingW refuses an empty file, so length 0 skips the mapping and succeeds with
    // null and 0.
    if (ok && length.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        ok = view != nullptr;
        // Kept before the handles are closed, while the last error is still that of the mapping or
        // the view.
        if (!ok) keepError();
        // The view keeps the mapping and the file open.
        if (mapping != nullptr) CloseHandle(mapping);
        if (ok) {
            data = static_cast<const uint8_t*>(view);
            size = static_cast<size_t>(length.QuadPart);
        }
    } else if (!ok) {
        keepError();
    }
    CloseHandle(file);
    return ok;
}

void unmapFile(const uint8_t* data, size_t) {
    if (data != nullptr) UnmapViewOfFile(data);
}

bool listDirectory(const std::string& path, std::vector<std::string>& names) {
    std::wstring pattern = widen(path);
    // A separator is added only where none ends the path: "C:\x" becomes "C:\x\*" and "C:\"
    // becomes "C:\*".
    if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        keepError();
        return false;
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(search, &found));
    // Read before FindClose can change it. Running out of entries is the normal end; any other
    // code means the list is incomplete, though the names found so far stay in names.
    DWORD error = GetLastError();
    FindClose(search);
    if (error == ERROR_NO_MORE_FILES) return true;
    errno = errnoOf(error);
    return false;
}

// The target is not looked up on this host, so the answer is the "?" that the interface allows.
std::string linkTarget(const std::string&) { return "?"; }

std::optional<std::string> resolvedPath(const std::string& path) {
    // No access rights are needed to ask for the final path. The open goes through links, so the
    // handle is on the target, and backup semantics admit folders.
    HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        keepError();
        return std::nullopt;
    }
    std::wstring final(32768, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
    // A length of the buffer's size or more is the size that would be needed, not a path, so it
    // counts as failure like 0.
    if (length == 0 || length >= final.size()) keepError();
    CloseHandle(handle);
    if (length == 0 || length >= final.size()) return std::nullopt;
    // Cut to the real length first, as the buffer is full of nulls. The UNC prefix is tested first
    // because it also starts with the shorter one; substr(7) keeps the backslash before the
    // server's name, and one more goes in front.
    final.resize(length);
    // "\\?\C:\x" is "C:\x", "\\?\UNC\server\share" is "\\server\share".
    if (final.compare(0, 8, L"\\\\?\\UNC\\") == 0) final = L"\\" + final.substr(7);
    else if (final.compare(0, 4, L"\\\\?\\") == 0) final = final.substr(4);
    return narrow(final);
}

bool makeDirectory(const std::string& path) {
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
    keepError();
    return false;
}

bool removeFile(const std::string& path) {
    // With POSIX semantics the name goes at once, even while the file is open
    // (an interrupted output), so that its folder can go too; where the file
    // system cannot, DeleteFileW removes it when its last handle closes.
    std::wstring wide = widen(path);
    // FILE_FLAG_OPEN_REPARSE_POINT makes the deletion hit a link itself and not its target.
    // Without backup semantics a folder cannot be opened, and DeleteFileW refuses it too.
    HANDLE handle = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO_EX disposition{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
        bool gone = SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition, sizeof disposition) != 0;
        CloseHandle(handle);
        // If the open or the deletion failed, DeleteFileW gets its turn, and its error is the one
        // reported.
        if (gone) return true;
    }
    if (DeleteFileW(wide.c_str())) return true;
    keepError();
    return false;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Without the flag an existing target would make the move fail. Copying is not allowed either,
    // so both paths must be on one volume, as with rename.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    keepError();
    return false;
}

namespace {

std::string randomSuffix() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per process. random_device yields 32 bits, so the process id is shifted into the
    // upper half to keep two processes apart.
    static std::mt19937_64 generator(std::random_device{}() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                                     GetTickCount64());
    std::string suffix;
    // sizeof counts the terminating null, hence the minus 1: 36 letters in six places give 36^6,
    // about 2.2 billion names.
    for (int i = 0; i < 6; ++i) suffix += kLetters[generator() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

int createUniqueFile(const std::string& directory, const std::string& prefix, mode_t, std::string& path) {
    // Windows keeps no mode bits but read-only, which a new file does not get.
    // Shared for deletion: a failure or an interrupt removes the file while it
    // is still open (Windows lets it go when the descriptor closes).
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = directory + "/" + prefix + randomSuffix();
        // CREATE_NEW fails when the name exists, so an existing file is never opened. The null
        // security attributes keep the handle from child processes.
        HANDLE handle = CreateFileW(widen(candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // Only a name already taken is worth another try; any other error would come back each
            // time.
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            keepError();
            return -1;
        }
        // On success the descriptor owns the handle, and closing it closes both. On failure the
        // handle is still ours, so it is closed and the file removed.
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileW(widen(candidate).c_str());
            return -1;
        }
        path = candidate;
        return fd;
    }
    // Reached only when all 100 names were taken.
    errno = EEXIST;
    return -1;
}

int createBelow(const std::string& root, const std::vector<std::string>& components, mode_t,
                const std::string& shown) {
    // Path by path, as Windows offers no open relative to a folder handle;
    // every folder on the way is checked to be a folder and no reparse point.
    std::wstring current = widen(root);
    // Writing i + 1 < size keeps the bound from wrapping around. For {a, b, c} the loop checks
    // root\a and root\a\b, and leaves c to the code below; components must still hold at least the
    // file's name.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        current += L'\\' + widen(components[i]);
        DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                throwSystemError("cannot open the directory for " + shown, errnoOf(error));
            }
            // A folder made by someone else in the meantime is accepted. Its attributes are then
            // read again, so it goes through the same checks as one that was there before.
            if (!CreateDirectoryW(current.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                throwSystemError("cannot create the directory for " + shown, errnoOf(GetLastError()));
            }
            attributes = GetFileAttributesW(current.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                throwSystemError("cannot open the directory for " + shown, errnoOf(GetLastError()));
            }
        }
        // GetFileAttributesW describes the link itself and not its target. This test comes first
        // because a link to a folder also has the folder attribute and would pass the next one.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            throw Error("refusing to follow the symbolic link " + printable(components[i]) +
                        " inside the output directory, on the way to " + shown);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throwSystemError("cannot open the directory for " + shown, ENOTDIR);
    }
    std::wstring file = current + L'\\' + widen(components.back());
    // Removed and made anew, so a link standing at the name is replaced, not written through.
    if (!DeleteFileW(file.c_str())) {
        // A missing file is the usual case and no error. A folder at the name cannot be deleted
        // this way and ends in the throw.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throwSystemError("cannot replace " + shown, errnoOf(error));
        }
    }
    // CREATE_NEW fails if the name was taken again after the deletion.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwSystemError("cannot create " + shown, errnoOf(GetLastError()));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        CloseHandle(handle);
        throwSystemError("cannot create " + shown);
    }
    return fd;
}

// There are no permission bits to mask off on this host.
mode_t currentUmask() { return 0; }

}  // namespace pack::os
