#pragma once
// The mail-scanning layer, the top of the stack. It passes every call on until the
// mail check is built.
#include "IWSP.h"

class CAvCheckLayer : public CWSP {};
