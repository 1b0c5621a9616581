// child.cpp - the program that end-to-end tests pack as a launcher's first entry.
//
// What it does is chosen by E2E_MODE, which reaches it through the launcher's
// environment:
//   args          print each argument as hex bytes, one per line ("arg <hex>")
//   env           print the TALVIR_* variables ("NAME=value", "NAME unset")
//   exit:N        exit with status N
//   signal:N      kill itself with signal N
//   term-exit:N   sleep up to 30 s, exit with N on SIGTERM
//   term-ignore   ignore SIGTERM and sleep 30 s
//   tree          print "file <relative path> <size>" for every file of its tree
// Every mode first prints "child-started". With E2E_READY set, the signal
// modes write their pid to that file once their handlers are in place.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

volatile sig_atomic_t termExitCode = -1;

void onTerm(int) {
    if (termExitCode >= 0) _exit(termExitCode);
}

void printTree(const std::string& root, const std::string& relative) {
    DIR* directory = opendir((root + relative).c_str());
    if (directory == nullptr) return;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        if (lstat((root + path).c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            printTree(root, path);
        } else {
            printf("file %s %lld\n", path.c_str(), (long long)status.st_size);
        }
    }
    closedir(directory);
}

void announceReady() {
    const char* path = getenv("E2E_READY");
    if (path == nullptr) return;
    std::string temporary = std::string(path) + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) return;
    fprintf(file, "%ld\n", (long)getpid());
    fclose(file);
    rename(temporary.c_str(), path);
}

void sleepSeconds(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) usleep(100000);
}

}  // namespace

int main(int argc, char** argv) {
    printf("child-started\n");
    fflush(stdout);
    const char* mode = getenv("E2E_MODE");
    if (mode == nullptr) mode = "exit:0";
    if (strcmp(mode, "args") == 0) {
        for (int i = 0; i < argc; ++i) {
            printf("arg ");
            for (const char* c = argv[i]; *c != 0; ++c) printf("%02x", (unsigned char)*c);
            printf("\n");
        }
        return 0;
    }
    if (strcmp(mode, "env") == 0) {
        static const char* const names[] = {"TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_DIRECTORY",
                                            "TALVIR_ORIGINAL_ARGV0", "TALVIR_ONEFILE_START",
                                            "TALVIR_ONEFILE_TIME_US", "TALVIR_ONEFILE_RANDOM"};
        for (const char* name : names) {
            const char* value = getenv(name);
            if (value != nullptr) {
                printf("%s=%s\n", name, value);
            } else {
                printf("%s unset\n", name);
            }
        }
        printf("ppid=%ld\n", (long)getppid());
        printf("pid=%ld\n", (long)getpid());
        return 0;
    }
    if (strncmp(mode, "exit:", 5) == 0) return atoi(mode + 5);
    if (strncmp(mode, "signal:", 7) == 0) {
        int number = atoi(mode + 7);
        signal(number, SIG_DFL);
        raise(number);
        return 99;
    }
    if (strncmp(mode, "term-exit:", 10) == 0) {
        termExitCode = atoi(mode + 10);
        signal(SIGTERM, onTerm);
        announceReady();
        sleepSeconds(30);
        return 98;
    }
    if (strcmp(mode, "term-ignore") == 0) {
        signal(SIGTERM, SIG_IGN);
        announceReady();
        sleepSeconds(30);
        return 97;
    }
    if (strcmp(mode, "tree") == 0) {
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return 96;
        self[length] = 0;
        // The tree's root: the program's folder, or above it for bin/app.
        std::string root(self);
        root = root.substr(0, root.rfind('/'));
        if (root.size() >= 4 && root.compare(root.size() - 4, 4, "/bin") == 0) root.resize(root.size() - 4);
        root += '/';
        printTree(root, "");
        return 0;
    }
    fprintf(stderr, "child: unknown mode %s\n", mode);
    return 95;
}
