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
//   count-signals count SIGINT, SIGTERM, SIGHUP and SIGQUIT; once one came and
//                 500 ms passed without another, print "signals INT=a TERM=b
//                 HUP=c QUIT=d from <pids of the senders>" and exit 0 (after
//                 30 s without any: exit 94)
//   wait          exit 7 once the file E2E_RELEASE exists (after 30 s: 93)
//   sigstate      print the SigBlk and SigIgn lines of /proc/self/status
//   segv          write through a null pointer (no core file)
//   fds           print "fd N <what it names>" for every open descriptor
//   racer         as another user, plant folders and links at the target a
//                 first start is about to make (see runRacer)
// Started as "e2e_child --exec-from HOW FILE ARGS...", it prints nothing and
// runs FILE through a descriptor: from a memfd copy ("memfd"), from a copy
// deleted after it was opened ("deleted"), the same with a decoy file at the
// name the system then shows ("decoy"), or as it stands ("file").
// Every mode first prints "child-started". With E2E_READY set, the signal
// and wait modes write their pid to that file once their handlers are in place.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern char** environ;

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

// The fault itself, out of the sanitizers' sight.
__attribute__((no_sanitize("address", "undefined"))) void writeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

volatile sig_atomic_t signalCounts[NSIG];
volatile sig_atomic_t senderCount = 0;
volatile pid_t senders[64];

void onCountedSignal(int number, siginfo_t* info, void*) {
    signalCounts[number] = signalCounts[number] + 1;
    int next = senderCount;
    if (next < 64) {
        senders[next] = info->si_pid;
        senderCount = next + 1;
    }
}

int total(const int* numbers, int count) {
    int sum = 0;
    for (int i = 0; i < count; ++i) sum += signalCounts[numbers[i]];
    return sum;
}

// The processes the signals came from, in increasing order, without repeats.
std::string senderList() {
    std::string list;
    for (long floor = 0;;) {
        long next = -1;
        for (int i = 0; i < senderCount; ++i) {
            if (senders[i] > floor && (next < 0 || senders[i] < next)) next = senders[i];
        }
        if (next < 0) return list;
        list += (list.empty() ? "" : ",") + std::to_string(next);
        floor = next;
    }
}

int countSignals() {
    static const int numbers[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int number : numbers) {
        struct sigaction action = {};
        action.sa_sigaction = onCountedSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
    announceReady();
    int waited = 0;
    while (total(numbers, 4) == 0) {
        if (++waited > 3000) return 94;
        usleep(10000);
    }
    // A second delivery of the same signal (a forwarding parent) comes within
    // milliseconds; half a second of quiet means none is coming.
    int seen = total(numbers, 4);
    for (int quiet = 0; quiet < 50; ++quiet) {
        usleep(10000);
        if (total(numbers, 4) != seen) {
            seen = total(numbers, 4);
            quiet = 0;
        }
    }
    printf("signals INT=%d TERM=%d HUP=%d QUIT=%d from %s\n", (int)signalCounts[SIGINT], (int)signalCounts[SIGTERM],
           (int)signalCounts[SIGHUP], (int)signalCounts[SIGQUIT], senderList().c_str());
    return 0;
}

int waitForRelease() {
    const char* release = getenv("E2E_RELEASE");
    announceReady();
    for (int i = 0; i < 3000; ++i) {
        if (release != nullptr && access(release, F_OK) == 0) return 7;
        usleep(10000);
    }
    return 93;
}

void printStatusLines() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return;
    char line[512];
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, stdout);
    }
    fclose(status);
}

void printDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        if (length < 0) length = 0;
        target[length] = 0;
        printf("fd %d %s\n", fd, target);
    }
    closedir(directory);
}

// Plants, again and again until E2E_RACE_STOP exists, what would make a
// careless first start write through a link or run another user's program:
// the target folder as a folder of its own with links inside, the target as
// a link to the victim's folder, and the target swapped between the two.
// E2E_RACE_PLAN chooses the planting, E2E_RACE_DELAY_US when it starts;
// E2E_RACE_STARTED is made before that wait, E2E_READY after the first round.
int runRacer() {
    std::string shared = getenv("E2E_RACE_DIR");
    std::string victim = getenv("E2E_RACE_VICTIM");  // a folder of the victim's, with its files
    std::string stop = getenv("E2E_RACE_STOP");
    std::string program = getenv("E2E_RACE_PROGRAM");  // the attacker's program
    int plan = atoi(getenv("E2E_RACE_PLAN"));
    close(open(getenv("E2E_RACE_STARTED"), O_WRONLY | O_CREAT | O_EXCL, 0644));
    usleep((useconds_t)atoi(getenv("E2E_RACE_DELAY_US")));
    std::string app = shared + "/app";
    bool announced = false;
    for (long round = 0; access(stop.c_str(), F_OK) != 0 && round < 2000000; ++round) {
        switch (plan) {
        case 0:  // a folder of the attacker's, links to the victim's file at every name a start writes
            mkdir(app.c_str(), 0777);
            chmod(app.c_str(), 0777);
            mkdir((app + "/bin").c_str(), 0777);
            mkdir((app + "/data").c_str(), 0777);
            symlink((victim + "/secret").c_str(), (app + "/bin/.talvir-partial").c_str());
            symlink((victim + "/secret").c_str(), (app + "/data/.talvir-partial").c_str());
            symlink((victim + "/secret").c_str(), (app + "/data/greeting.txt").c_str());
            symlink(victim.c_str(), (app + "/.talvir-state").c_str());
            break;
        case 1:  // the target itself a link to the victim's folder
            symlink(victim.c_str(), app.c_str());
            break;
        case 2:  // the target swapped between a folder and a link while the start walks it
            mkdir(app.c_str(), 0777);
            rename(app.c_str(), (shared + "/away").c_str());
            symlink(victim.c_str(), (shared + "/link").c_str());
            rename((shared + "/link").c_str(), app.c_str());
            unlink(app.c_str());
            rmdir((shared + "/away").c_str());
            mkdir(app.c_str(), 0777);
            symlink(victim.c_str(), (app + "/bin").c_str());
            break;
        default: {  // a complete-looking tree of the attacker's, with its own program
            mkdir(app.c_str(), 0777);
            mkdir((app + "/bin").c_str(), 0777);
            mkdir((app + "/.talvir-state").c_str(), 0777);
            int fd = open((app + "/bin/app").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
            if (fd >= 0) {
                std::string text = "#!/bin/sh\n" + program + "\n";
                ssize_t ignored = write(fd, text.data(), text.size());
                (void)ignored;
                close(fd);
            }
            fd = open((app + "/.talvir-state/index").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                ssize_t ignored = write(fd, "QEVI", 4);
                (void)ignored;
                close(fd);
            }
            break;
        }
        }
        if (!announced) {
            announceReady();
            announced = true;
        }
    }
    return 0;
}

bool copyInto(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        if (write(to, buffer, (size_t)got) != got) return false;
    }
}

int execFrom(const std::string& how, const char* file, char** argv) {
    int source = open(file, O_RDONLY);
    if (source < 0) return 91;
    int fd = -1;
    if (how == "file") {
        fd = source;
    } else if (how == "memfd") {
        fd = memfd_create("launcher", 0);
        if (fd < 0 || !copyInto(source, fd)) return 91;
    } else {
        std::string copy = std::string(file) + ".copy";
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (out < 0 || !copyInto(source, out) || close(out) != 0) return 91;
        fd = open(copy.c_str(), O_RDONLY);
        if (fd < 0 || unlink(copy.c_str()) != 0) return 91;
        if (how == "decoy") {
            // What readlink("/proc/self/exe") will say, as a file of its own.
            int decoy = open((copy + " (deleted)").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
            lseek(source, 0, SEEK_SET);
            if (decoy < 0 || !copyInto(source, decoy) || close(decoy) != 0) return 91;
        }
    }
    fexecve(fd, argv, environ);
    return 90;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "--exec-from") == 0) return execFrom(argv[2], argv[3], argv + 3);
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
        static const char* const names[] = {"TALVIR_ONEFILE_PARENT", "TALVIR_ONEFILE_DIRECTORY", "TALVIR_ONEFILE_LAUNCHER",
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
    if (strcmp(mode, "count-signals") == 0) return countSignals();
    if (strcmp(mode, "wait") == 0) return waitForRelease();
    if (strcmp(mode, "sigstate") == 0) {
        printStatusLines();
        return 0;
    }
    if (strcmp(mode, "segv") == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        fflush(stdout);
        signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the fault into an exit
        writeThroughNull();
        return 92;
    }
    if (strcmp(mode, "fds") == 0) {
        printDescriptors();
        return 0;
    }
    if (strcmp(mode, "racer") == 0) return runRacer();
    fprintf(stderr, "child: unknown mode %s\n", mode);
    return 95;
}
