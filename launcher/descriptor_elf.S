// descriptor_elf.S - the descriptor of a Linux stub: its own read-only section, kept by the linker.
#include "format/descriptor_layout.h"
#define UNIT 1
    .section .talvir,"aR",%progbits
#include "launcher/descriptor.inc"
    .section .note.GNU-stack,"",%progbits
