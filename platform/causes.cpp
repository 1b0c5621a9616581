// causes.cpp - the records of why a platform call failed, in words, shared by both targets.
#include "platform/platform.h"

TargetRefusal platformTargetRefusal;
char platformFailureCause[kFailureCauseCapacity];
