// kind.h - what talvir-pack tells of a file from its first bytes: a PE or ELF image, for which machine, and whether a launcher can start it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pack/target.h"

namespace pack {

// e_machine of the ELF images the Linux targets run.
constexpr uint16_t kElfMachineX86_64 = 62;
constexpr uint16_t kElfMachineAarch64 = 183;
// The machine of a Linux target's images.
uint16_t elfMachine(Target target);

// Enough of a file's start to tell its kind.
constexpr size_t kImageHeadBytes = 4096;

// An MZ header whose e_lfanew leads to the "PE\0\0" signature inside data.
bool isPeImage(const uint8_t* data, size_t size);
// The ELF magic.
bool isElfImage(const uint8_t* data, size_t size);

// What keeps the file whose first bytes are head (the whole file when it is
// shorter than kImageHeadBytes) from being a main program the target's
// launcher can start, as "is ..." words for a message; "" when it can be one.
// Windows: a PE image. Linux: an ELF program of the target's machine, or a
// script whose first line begins with "#!".
std::string mainProgramFault(const uint8_t* head, size_t size, Target target);

}  // namespace pack
