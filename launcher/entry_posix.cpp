// entry_posix.cpp - the program entry on POSIX: keeps the argument vector, then runs the launcher.
#include "launcher/launcher.h"

void platformKeepArguments(int count, char** arguments);

int main(int argc, char** argv) {
    platformKeepArguments(argc, argv);
    return launcherMain();
}
