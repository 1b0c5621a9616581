// target_refusal.cpp - the record of why a target directory did not pass, shared by both targets' walks.
#include "platform/platform.h"

TargetRefusal platformTargetRefusal;
