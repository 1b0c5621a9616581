// errors.h - how talvir-pack reports failures: one exception type, one line each.
#pragma once

#include <stdexcept>
#include <string>

namespace pack {

// A failure the user can act on. main() prints "talvir-pack: error: <what>"
// and exits with kExitFailure.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A command line that cannot be understood; exits with kExitUsage.
class UsageError : public Error {
public:
    explicit UsageError(const std::string& message) : Error(message) {}
};

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "<what>: <strerror(errno)>" as an Error, for a failed system call.
[[noreturn]] void throwSystemError(const std::string& what);
[[noreturn]] void throwSystemError(const std::string& what, int error);

// A warning line on standard error; never stops the command.
void warn(const std::string& message);

}  // namespace pack
