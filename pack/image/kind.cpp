// kind.cpp - the kind of an image from its first bytes, and whether the target's launcher can start it.
#include "pack/image/kind.h"

#include <string.h>

namespace pack {

namespace {

// Sorts a file by its first bytes and words whatever keeps it from being a main program for the
// target. mainProgramFault leads: it tests for a PE image, settles the Windows target, then for
// Linux goes through empty file, ELF and "#!", leaving ELF details to elfFault. An empty string
// means no fault was found. Nothing is kept between calls.
uint32_t read32(const uint8_t* data) { return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24; }

// Subtracting instead of adding keeps a huge offset from wrapping: offset 100, length 24, size 120
// fails because 24 > 20.
bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

uint16_t elfMachine(Target target) {
    return target == Target::LinuxAarch64 ? kElfMachineAarch64 : kElfMachineX86_64;
}

bool isPeImage(const uint8_t* data, size_t size) {
    // 0x40 bytes cover the four-byte offset read at 0x3C. The 24 bytes wanted below are the
    // signature and the COFF header.
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return false;
    uint32_t pe = read32(data + 0x3C);
    return fits(pe, 24, size) && memcmp(data + pe, "PE\0\0", 4) == 0;
}

// The literal is split because "\x7fE" would take the E as another hex digit.
bool isElfImage(const uint8_t* data, size_t size) { return size >= 4 && memcmp(data, "\x7f" "ELF", 4) == 0; }

namespace {

// Returns nullptr for a machine it does not list, so elfFault falls back to the number.
const char* machineName(unsigned machine) {
    switch (machine) {
        case 3: return "x86 (32-bit)";
        case 40: return "ARM (32-bit)";
        case kElfMachineX86_64: return "x86_64";
        case kElfMachineAarch64: return "aarch64";
        case 243: return "RISC-V";
        default: return nullptr;
    }
}

std::string elfFault(const uint8_t* head, size_t size, Target target) {
    unsigned wanted = elfMachine(target);
    // Twenty bytes reach the end of e_machine; a shorter file gets this message too.
    if (size < 20 || head[4] != 2 || head[5] != 1) return "is an ELF file, but not a 64-bit little-endian one";
    unsigned type = head[16] | head[17] << 8;
    unsigned machine = head[18] | head[19] << 8;
    // The machine is compared before the type, so an object file for another machine is reported
    // by its machine.
    if (machine != wanted) {
        const char* name = machineName(machine);
        return std::string("is an ELF program for ") + (name ? name : "machine " + std::to_string(machine)) +
               ", not for " + machineName(wanted) + " (build with --target " +
               (machine == kElfMachineX86_64    ? "linux-x86_64"
                : machine == kElfMachineAarch64 ? "linux-aarch64"
                                                : "of its machine") +
               " or pack the " + machineName(wanted) + " build of the program)";
    }
    // Other types pass, among them 3, which position-independent programs share with shared
    // libraries.
    if (type == 1) return "is an ELF object file (.o), not a program";
    if (type == 4) return "is an ELF core dump, not a program";
    return "";
}

// Text: no zero byte and no control character but tab, line feed, carriage
// return and form feed in the first bytes.
bool looksLikeText(const uint8_t* head, size_t size) {
    // Bytes from 0x80 up pass, so UTF-8 counts as text.
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = head[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
    }
    return true;
}

}  // namespace

std::string mainProgramFault(const uint8_t* head, size_t size, Target target) {
    bool pe = isPeImage(head, size);
    if (target == Target::Windows) {
        if (pe) return "";
        std::string what = size == 0                 ? ": it is an empty file"
                           : isElfImage(head, size) ? ": it is a Linux program (ELF)"
                                                    : "";
        return "is not a Windows program (a PE image)" + what + "; a script or batch file cannot be the main " +
               "program of a Windows launcher";
    }
    if (pe) return "is a Windows program (a PE image); build with --target windows for it";
    if (size == 0) return "is an empty file, which no system can start";
    if (isElfImage(head, size)) return elfFault(head, size, target);
    if (size >= 2 && head[0] == '#' && head[1] == '!') return "";
    return std::string(looksLikeText(head, size) ? "is a text file without '#!' at its start"
                                                 : "is neither a program nor a script") +
           ", which Linux cannot start (\"Exec format error\"): begin a script with its interpreter's line, such as "
           "#!/bin/sh";
}

}  // namespace pack
