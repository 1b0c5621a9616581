/* seams.c - failures the system cannot be made to produce on demand, linked into test launchers only.
 *
 * Linked into a test stub with -Wl,--wrap=SYMBOL, the stub calls __wrap_SYMBOL
 * instead of SYMBOL; the launcher code itself is the one every stub has. */
#include <stddef.h>

/* The decompression context cannot be allocated (with or without the launcher's allocator). */
void* __wrap_ZSTD_createDCtx(void) { return NULL; }
void* __wrap_ZSTD_createDCtx_advanced(void) { return NULL; }

/* The console handler cannot be registered (platformInstallConsoleHandler). */
int __wrap__Z29platformInstallConsoleHandlerPFimE(void* handler) {
    (void)handler;
    return 0;
}
