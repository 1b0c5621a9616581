// descriptor_pe.S - the descriptor of a Windows stub: its own read-only initialized-data section.
#include "format/descriptor_layout.h"
#define UNIT 2
    .section .talvir,"dr"
#include "launcher/descriptor.inc"
