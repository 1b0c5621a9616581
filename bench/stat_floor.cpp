// stat_floor.cpp - the floor of a warm start by metadata: stats every file of a list on eight threads, then runs the program.
//
//   talvir-stat-floor LIST PROGRAM [ARGUMENTS...]
// LIST holds one absolute path a line, files grouped by folder (as find
// prints them). Each thread takes runs of paths and stats them with fstatat
// relative to their open folder, the least a check by metadata can do.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::vector<std::string> paths;
std::atomic<size_t> next{0};
constexpr size_t kRun = 64;

void* statRuns(void*) {
    std::string folder;
    int descriptor = -1;
    for (;;) {
        size_t start = next.fetch_add(kRun);
        if (start >= paths.size()) break;
        size_t end = start + kRun < paths.size() ? start + kRun : paths.size();
        for (size_t i = start; i < end; ++i) {
            const std::string& path = paths[i];
            size_t slash = path.rfind('/');
            if (descriptor < 0 || path.compare(0, slash, folder) != 0 || folder.size() != slash) {
                if (descriptor >= 0) close(descriptor);
                folder = path.substr(0, slash);
                descriptor = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            struct stat status;
            if (descriptor < 0 || fstatat(descriptor, path.c_str() + slash + 1, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                fprintf(stderr, "stat-floor: cannot stat %s\n", path.c_str());
                exit(1);
            }
        }
    }
    if (descriptor >= 0) close(descriptor);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: talvir-stat-floor LIST PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    FILE* list = fopen(argv[1], "r");
    if (list == nullptr) return 1;
    char line[8192];
    while (fgets(line, sizeof line, list) != nullptr) {
        line[strcspn(line, "\n")] = 0;
        if (line[0] != 0) paths.push_back(line);
    }
    fclose(list);
    pthread_t threads[8];
    for (pthread_t& thread : threads) pthread_create(&thread, nullptr, statRuns, nullptr);
    for (pthread_t& thread : threads) pthread_join(thread, nullptr);
    execv(argv[2], argv + 2);
    perror("stat-floor: exec");
    return 1;
}
