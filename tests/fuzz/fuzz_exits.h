// fuzz_exits.h - included first in every core source of the fuzz build: the process ends become jumps.
#pragma once

// The library headers come first, unchanged, so only the core's own calls are renamed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdlib>
#include <mutex>

extern "C" [[noreturn]] void talvirFuzzExit(int status);
extern "C" [[noreturn]] void talvirFuzzAbort();

#define exit talvirFuzzExit
#define abort talvirFuzzAbort
