#pragma once
// The redirect layer. It passes every call on until its rules are built.
#include "IWSP.h"

class CRedirector : public CWSP {};
