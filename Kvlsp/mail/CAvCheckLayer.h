#pragma once
// The mail-scanning layer, the top of the provider's stack: every stacked call of the
// program reaches it first. Until the mail check is built it passes every call on and
// changes no byte.
//
// What the mail layer meets on Linux:
// - connect has no caller data (it is null), and the redirector's mode-1 preamble is a
//   send below this layer, so no preamble ever reaches it;
// - the proxy's mail port is ProductSettings::passThroughPort (tests use free ports);
// - receive flags are Linux flags (MSG_PEEK, MSG_WAITALL...);
// - there are no windows to pump.
#include "Kvlsp/provider/IWSP.h"

class CAvCheckLayer : public CWSP {};
