// target.h - the systems talvir-pack makes launchers for.
#pragma once

#include "payload/format.h"

namespace pack {

enum class Target { Linux, Windows };

inline const char* targetName(Target target) { return target == Target::Windows ? "windows" : "linux"; }

inline EntryNameRules nameRulesOf(Target target) {
    return target == Target::Windows ? kWindowsNameRules : kPosixNameRules;
}

}  // namespace pack
