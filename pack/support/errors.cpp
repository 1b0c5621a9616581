// errors.cpp - failure and warning helpers shared by every command.
#include "pack/support/errors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace pack {

void throwSystemError(const std::string& what) { throwSystemError(what, errno); }

void throwSystemError(const std::string& what, int error) {
    throw Error(what + ": " + strerror(error));
}

void warn(const std::string& message) {
    fprintf(stderr, "talvir-pack: warning: %s\n", message.c_str());
}

}  // namespace pack
