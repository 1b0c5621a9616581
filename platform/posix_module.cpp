// posix_module.cpp - the launcher's own file found without /proc: the path it was started by, proven by the descriptor bytes in it.
//
// A path is only a claim: another file may stand there by now, or a link
// may lead elsewhere. The file is taken as the launcher's own only when it
// holds, where the running image's descriptor lies in the file, the very
// bytes of that descriptor, the block's identity among them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "format/descriptor_layout.h"
#include "platform/platform.h"
#include "platform/posix_module.h"

// Absent where no descriptor is linked in (test programs): then no path can
// be proven.
extern "C" const uint8_t talvirDescriptor[] __attribute__((weak));

namespace {

constexpr size_t kDescriptorSize = TALVIR_DESCRIPTOR_SIZE(1);

struct PlaceSearch {
    uintptr_t address;
    long offset;
};

// The file offset of the address in the main program's loaded segments.
int findFileOffset(struct dl_phdr_info* info, size_t, void* context) {
    PlaceSearch* search = static_cast<PlaceSearch*>(context);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type != PT_LOAD || search->address < start ||
            search->address + kDescriptorSize > start + header.p_filesz) {
            continue;
        }
        search->offset = (long)(search->address - start + header.p_offset);
        return 1;
    }
    return 1;  // only the main program is asked
}

size_t fail(const char* format, const char* path) {
    snprintf(platformFailureCause, sizeof platformFailureCause, format, path);
    return 0;
}

}  // namespace

size_t moduleFileFromStartPath(char* buffer, size_t capacity) {
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr || started[0] == 0) {
        return fail("%s", "neither /proc nor the system names the launcher's file");
    }
    if (talvirDescriptor == nullptr) return fail("the launcher's file '%s' cannot be proven its own", started);
    static char absolute[PATH_MAX];
    if (started[0] == '/') {
        if (strlen(started) + 1 > sizeof absolute) return fail("the launcher's path '%s' is too long", started);
        strcpy(absolute, started);
    } else if (getcwd(absolute, sizeof absolute) == nullptr ||
               (size_t)snprintf(absolute + strlen(absolute), sizeof absolute - strlen(absolute), "/%s", started) >=
                   sizeof absolute - strlen(absolute)) {
        return fail("the launcher was started as '%s' and its folder cannot be had", started);
    }
    static char resolved[PATH_MAX];
    if (realpath(absolute, resolved) == nullptr) return fail("the launcher's file '%s' cannot be found", absolute);
    PlaceSearch search = {reinterpret_cast<uintptr_t>(talvirDescriptor), -1};
    dl_iterate_phdr(findFileOffset, &search);
    static uint8_t found[kDescriptorSize];
    int file = open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    ssize_t got = file >= 0 && search.offset >= 0 ? pread(file, found, sizeof found, search.offset) : -1;
    if (file >= 0) close(file);
    if (got != (ssize_t)sizeof found || memcmp(found, talvirDescriptor, sizeof found) != 0) {
        return fail("'%s' is no longer the file this launcher was started from", resolved);
    }
    size_t length = strlen(resolved);
    if (length + 1 > capacity) return fail("the launcher's path '%s' is too long", resolved);
    memcpy(buffer, resolved, length + 1);
    return length;
}
