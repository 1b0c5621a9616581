// startup_pages_elf.S - room in an x86-64 Linux stub's first pages, so that starting it after a page-cache drop reads ahead into its file once.
//
// The kernel reads the first pages of a program it starts and marks the
// second of them to read further ahead when it is used; the start then maps
// the file and reads around the first page it uses (read_ahead_kb, 8 MiB on
// some disks), mostly the attached block that a warm start never reads. The
// run time's start reads the relocations that follow the notes; this note
// moves them two pages on, past that marked page wherever talvir-pack puts
// the stub (one page further in, to make room for the block's program
// header), so that they cost no second read-ahead of the block.
    .section .note.talvir.room,"a",%note
    .balign 4
    .long 7          // name size
    .long 7680       // description size
    .long 1          // type
    .asciz "Talvir"
    .balign 4
    .skip 7680
    .section .note.GNU-stack,"",%progbits
