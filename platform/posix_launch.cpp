// posix_launch.cpp - why execve refused the program: its mount, its interpreter, its machine.
#include "platform/posix_launch.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

#if defined(__aarch64__)
// Turns an error from execve into a sentence the user can act on. describeLaunchFailure clears
// platformFailureCause, asks for a refused permission whether the file system forbids programs,
// and otherwise lets describeProgram read the start of the file to tell an ELF program from a
// script. The text is written through cause; when no check explains the error it stays empty.
constexpr unsigned kOwnMachine = EM_AARCH64;
#else
constexpr unsigned kOwnMachine = EM_X86_64;
#endif

const char* machineName(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_AARCH64: return "64-bit ARM (aarch64)";
        case EM_386: return "32-bit x86";
        case EM_ARM: return "32-bit ARM";
        case EM_RISCV: return "RISC-V";
        case EM_PPC64: return "64-bit PowerPC";
        case EM_S390: return "IBM Z";
        default: return "another machine";
    }
}

__attribute__((format(printf, 1, 2))) void cause(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(platformFailureCause, sizeof platformFailureCause, format, arguments);
    va_end(arguments);
}

// The mount point of the longest mount in /proc/self/mountinfo that holds
// path (its fifth field), or "" when it cannot be read.
void findMountPoint(const char* path, char* mount, size_t capacity) {
    mount[0] = 0;
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return;
    char line[4096];
    size_t best = 0;
    while (fgets(line, sizeof line, table) != nullptr) {
        char* field = line;
        for (int skipped = 0; skipped < 4 && field != nullptr; ++skipped) {
            // Each round steps past one space: in "25 1 8:2 / /home rw" four rounds skip "25",
            // "1", "8:2" and "/" and leave field at "/home".
            field = strchr(field, ' ');
            if (field != nullptr) ++field;
        }
        if (field == nullptr) continue;
        size_t length = strcspn(field, " ");
        // The character after the match must end a component, or "/home" would seem to hold
        // "/homework/app"; the root "/" has length 1 and needs no such check.
        bool holds = strncmp(path, field, length) == 0 && (length == 1 || path[length] == '/' || path[length] == 0);
        if (!holds || length < best || length + 1 > capacity) continue;
        best = length;
        memcpy(mount, field, length);
        mount[length] = 0;
    }
    fclose(table);
}

bool describeNoexec(const char* path) {
    struct statvfs volume;
    // False also when statvfs fails, so that the caller goes on to look at the file itself.
    if (statvfs(path, &volume) != 0 || (volume.f_flag & ST_NOEXEC) == 0) return false;
    char mount[1024];
    findMountPoint(path, mount, sizeof mount);
    if (mount[0] != 0) {
        cause("the target directory is on '%s', a file system mounted noexec, where no program may run; "
              "unpack elsewhere (another TMPDIR, or a --spec on another file system)", mount);
    } else {
        cause("the target directory is on a file system mounted noexec, where no program may run; "
              "unpack elsewhere (another TMPDIR, or a --spec on another file system)");
    }
    return true;
}

// The first word after "#!", or false.
bool scriptInterpreter(const char* head, ssize_t size, char* interpreter, size_t capacity) {
    if (size < 3 || head[0] != '#' || head[1] != '!') return false;
    ssize_t at = 2;
    while (at < size && (head[at] == ' ' || head[at] == '\t')) ++at;
    ssize_t end = at;
    while (end < size && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != 0) ++end;
    // For "#! /bin/sh -e" at is 3 and end is 10, which gives "/bin/sh"; a bare "#!" line leaves
    // end equal to at.
    if (end == at || (size_t)(end - at) + 1 > capacity) return false;
    memcpy(interpreter, head + at, (size_t)(end - at));
    interpreter[end - at] = 0;
    return true;
}

// PT_INTERP of a 64-bit little-endian ELF file, or false.
bool elfInterpreter(int file, const Elf64_Ehdr& header, char* interpreter, size_t capacity) {
    // The bound of 256 limits the reads a damaged header can ask for.
    for (unsigned i = 0; i < header.e_phnum && i < 256; ++i) {
        Elf64_Phdr program;
        off_t at = (off_t)(header.e_phoff + (uint64_t)i * sizeof program);
        if (pread(file, &program, sizeof program, at) != (ssize_t)sizeof program) return false;
        if (program.p_type != PT_INTERP) continue;
        if (program.p_filesz == 0 || program.p_filesz > capacity) return false;
        if (pread(file, interpreter, program.p_filesz, (off_t)program.p_offset) != (ssize_t)program.p_filesz) {
            return false;
        }
        // p_filesz counts the string's null, so 28 bytes hold a path of 27 characters; writing it
        // anew ends the string even when the file does not.
        interpreter[program.p_filesz - 1] = 0;
        return true;
    }
    return false;
}

void describeProgram(const char* path, int error) {
    // O_NONBLOCK keeps open from waiting on a FIFO, and O_NOFOLLOW makes a link fail, which leaves
    // the cause empty.
    int file = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) return;
    char head[512];
    ssize_t size = pread(file, head, sizeof head, 0);
    char interpreter[1024];
    if (size >= 4 && memcmp(head, ELFMAG, SELFMAG) == 0) {
        Elf64_Ehdr header = {};
        // A file shorter than the header leaves it all zero: machine 0 makes no claim, and e_phnum
        // 0 lets elfInterpreter find nothing.
        memcpy(&header, head, size >= (ssize_t)sizeof header ? sizeof header : 0);
        // e_machine lies at the same offset in 32-bit and 64-bit headers, so 32-bit programs are
        // named too.
        unsigned machine = size >= (ssize_t)sizeof header ? header.e_machine : 0;
        if (machine != 0 && machine != kOwnMachine) {
            cause("'%s' is a program for %s (ELF machine %u), and this one is %s", path, machineName(machine),
                  machine, machineName(kOwnMachine));
        } else if (error == ENOENT && head[EI_CLASS] == ELFCLASS64 &&
                   elfInterpreter(file, header, interpreter, sizeof interpreter) && access(interpreter, F_OK) != 0) {
            // execve reports ENOENT for a missing interpreter though the program itself is there,
            // so the interpreter's absence is checked before it is blamed.
            cause("the program's ELF interpreter '%s' does not exist here (a program built for another C library "
                  "or system?)", interpreter);
        }
    } else if (error == ENOENT && scriptInterpreter(head, size, interpreter, sizeof interpreter) &&
               access(interpreter, F_OK) != 0) {
        cause("the script's interpreter '%s' (its #! line) does not exist", interpreter);
    } else if (error == ENOEXEC) {
        cause("'%s' is neither a program for this machine nor a script that starts with #!", path);
    }
    close(file);
}

}  // namespace

void describeLaunchFailure(const char* path, SystemErrorCode error) {
    platformFailureCause[0] = 0;
    if ((error == EACCES || error == EPERM) && describeNoexec(path)) return;
    describeProgram(path, (int)error);
}
