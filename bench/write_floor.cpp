// write_floor.cpp - the floor of a first start: writes a tree held in memory on eight threads, folders first.
//
//   talvir-write-floor SOURCE TARGET
// Reads every file below SOURCE into memory first (a decoder would hand the
// bytes over as fast), makes the folders, then eight threads write the files
// below TARGET straight to their names: no temporary, no rename, no checksum.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string relative;
    std::string content;
    bool executable;
};
std::vector<File> files;
std::string target;
std::atomic<size_t> next{0};

std::string readWhole(const fs::path& path) {
    std::string content;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return content;
    struct stat status;
    fstat(descriptor, &status);
    content.resize((size_t)status.st_size);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t got = read(descriptor, &content[done], content.size() - done);
        if (got <= 0) break;
        done += (size_t)got;
    }
    close(descriptor);
    return content;
}

void* writeFiles(void*) {
    for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= files.size()) return nullptr;
        const File& file = files[i];
        std::string path = target + "/" + file.relative;
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file.executable ? 0755 : 0644);
        if (descriptor < 0) {
            perror(path.c_str());
            exit(1);
        }
        size_t done = 0;
        while (done < file.content.size()) {
            ssize_t wrote = write(descriptor, file.content.data() + done, file.content.size() - done);
            if (wrote <= 0) exit(1);
            done += (size_t)wrote;
        }
        close(descriptor);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: talvir-write-floor SOURCE TARGET\n");
        return 2;
    }
    fs::path source = argv[1];
    target = argv[2];
    std::vector<std::string> folders;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
        std::string relative = entry.path().lexically_relative(source).string();
        if (entry.is_directory()) {
            folders.push_back(relative);
        } else if (entry.is_regular_file()) {
            bool executable = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            files.push_back({relative, readWhole(entry.path()), executable});
        }
    }
    mkdir(target.c_str(), 0700);
    for (const std::string& folder : folders) mkdir((target + "/" + folder).c_str(), 0700);
    pthread_t threads[8];
    for (pthread_t& thread : threads) pthread_create(&thread, nullptr, writeFiles, nullptr);
    for (pthread_t& thread : threads) pthread_join(thread, nullptr);
    return 0;
}
