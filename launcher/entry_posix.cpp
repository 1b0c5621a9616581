// entry_posix.cpp - the program entry on POSIX: keeps the argument vector, then runs the launcher.
#include "launcher/launcher.h"
#include "platform/posix_entry.h"

int main(int argc, char** argv) {
    platformKeepArguments(argc, argv);
    return launcherMain();
}
