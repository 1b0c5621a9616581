// startup_pages_elf.S - how an x86-64 Linux stub's start reads its own file: its code in one request, nothing of the block.
//
// A launcher's file is mostly its attached block, which a warm start never
// reads. After a page-cache drop, the first page of the file that anything
// touches is read together with the pages around it (read_ahead_kb, 8 MiB
// on some disks): the whole stub and megabytes of the block, unless what
// comes first is a request for the stub's pages alone.
//
// - The kernel reads the first pages of a program it starts (the headers,
//   and this code, which lies at the start of the text) and then touches no
//   other page of the file if the writable data ends on a page boundary:
//   else it zeroes the rest of that last page, which reads around it.
// - The start asks for every page of the stub, from its first to the end of
//   its writable data, before anything else runs (the run time's start
//   touches pages throughout the code): one read of the stub's size.
// - What the launcher reads of the block afterwards (its header) it reads
//   as a page alone (platformExpectMappedReading).
    .section .text.unlikely.talvirEarlyStart,"ax",%progbits
    .globl talvirEarlyStart
    .type talvirEarlyStart, %function
talvirEarlyStart:
    // The process's first instruction: nothing is relocated or set up yet,
    // and %rsp and %rdx are the run time's start's to read as they came.
    mov %rdx, %r12
    lea __executable_start(%rip), %rdi
    and $-4096, %rdi
    lea _edata(%rip), %rsi
    sub %rdi, %rsi
    mov $3, %edx                 // MADV_WILLNEED
    mov $28, %eax                // madvise; its result changes nothing
    syscall
    mov %r12, %rdx
    jmp _start
    .size talvirEarlyStart, . - talvirEarlyStart

    // Placed after every other section with contents in the writable
    // segment, so the segment's part in the file ends on a page boundary.
    .section .data1,"awR",%progbits
    .p2align 12
    .zero 4096

    .section .note.GNU-stack,"",%progbits
