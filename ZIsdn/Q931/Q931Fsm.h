// Byte-code helpers of the Q.931 machines' transition tables.
#pragma once

#include "FsmMgr.h"

#define C(n) (uint8_t)(kFsmCondition + (n))
#define A(n) (uint8_t)(kFsmAction + (n))
#define P(n, v) (uint8_t)(kFsmParamAction + (n)), (uint8_t)(v)
#define SAME kFsmSame
#define END kFsmEnd
#define ANY kFsmAnyEvent
