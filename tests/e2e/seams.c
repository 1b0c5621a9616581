/* seams.c - failures the system cannot be made to produce on demand, linked into test launchers only.
 *
 * Linked into a test stub with -Wl,--wrap=SYMBOL, the stub calls __wrap_SYMBOL
 * instead of SYMBOL; the launcher code itself is the one every stub has. */
#include <stddef.h>

/* The decompression context cannot be allocated (with or without the launcher's allocator). */
void* __wrap_ZSTD_createDCtx(void) { return NULL; }
void* __wrap_ZSTD_createDCtx_advanced(void) { return NULL; }

/* No thread can be made (a process or memory limit): EAGAIN. */
int __wrap_pthread_create(void* thread, const void* attributes, void* (*run)(void*), void* argument) {
    (void)thread;
    (void)attributes;
    (void)run;
    (void)argument;
    return 11;
}

