// startup_pages_elf.S - room in a Linux stub's first pages, so that starting it after a page-cache drop reads its file once.
//
// The kernel reads the first pages of a program it starts and marks the
// second of them to read further ahead when it is used; the start then maps
// the file and reads around the first page it uses (read_ahead_kb, 8 MiB on
// some disks), mostly the attached block that a warm start never reads. The
// run time's start reads the relocations that follow the notes; this note
// moves them past that marked page, so that they cost no second read-ahead
// of the block behind the first (talvir-pack puts one page in front).
    .section .note.talvir.room,"a",%note
    .balign 4
    .long 7          // name size
    .long 16384      // description size
    .long 1          // type
    .asciz "Talvir"
    .balign 4
    .skip 16384
    .section .note.GNU-stack,"",%progbits
