/* hello.c - the example application: shows what a launched program receives from its launcher. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define SEPARATOR '\\'
#else
#include <unistd.h>
#define SEPARATOR '/'
#endif

/* The folder this program was unpacked into; argv[0] names the launcher instead. */
static int own_directory(char *buffer, size_t size) {
#ifdef _WIN32
    DWORD length = GetModuleFileNameA(NULL, buffer, (DWORD)size);
    /* A path that does not fit is cut and reported as size itself, so this test rejects it along
       with failure. */
    if (length == 0 || length >= size) return 0;
#else
    /* readlink writes no terminating zero; size - 1 keeps a byte free for the one added below. */
    ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length <= 0) return 0;
    buffer[length] = 0;
#endif
    /* Cutting at the last separator drops the program's name: "/opt/app/hello" becomes "/opt/app". */
    char *last = strrchr(buffer, SEPARATOR);
    if (last == NULL) return 0;
    *last = 0;
    return 1;
}

int main(int argc, char **argv) {
    static const char *const variables[] = {
        "TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_DIRECTORY", "TALVIR_ORIGINAL_ARGV0",
        "TALVIR_ONEFILE_START", "TALVIR_ONEFILE_TIME_US", "TALVIR_ONEFILE_RANDOM",
    };
    printf("hello: %d argument(s)\n", argc);
    for (int i = 0; i < argc; ++i) printf("  argv[%d] = [%s]\n", i, argv[i]);
    for (size_t i = 0; i < sizeof variables / sizeof variables[0]; ++i) {
        const char *value = getenv(variables[i]);
        /* Passing a null pointer to %s is undefined, so an unset variable gets a text of its own. */
        printf("  %s=%s\n", variables[i], value ? value : "(unset)");
    }

    char path[4096];
    /* The 32 bytes held back take "/data/greeting.txt", 18 characters and its zero, so the append
       below always fits. */
    if (!own_directory(path, sizeof path - 32)) {
        fprintf(stderr, "hello: cannot tell where I am\n");
        return 1;
    }
    size_t length = strlen(path);
    snprintf(path + length, sizeof path - length, "%cdata%cgreeting.txt", SEPARATOR, SEPARATOR);
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "hello: cannot read %s\n", path);
        return 1;
    }
    /* A line over 255 characters arrives in pieces, each printed with its own prefix. */
    char line[256];
    while (fgets(line, sizeof line, file) != NULL) printf("  data: %s", line);
    fclose(file);
    return 0;
}
