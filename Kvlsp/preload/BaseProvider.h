#pragma once
// The base provider inside libkvws2core.so: the real libc socket calls behind the
// procedure table. A failing call keeps its errno per thread (in libkvws2.so), so that
// the program gets the same errno back while the Winsock code still matches.
#include "Kvlsp/include/WinsockSpi.h"
#include "Kvws2Core.h"

namespace kvws2 {

// The last failing call of the base provider on this thread (each library reaches the
// one record of libkvws2.so).
SavedError& LastBaseError();

// The errno for a Winsock code the program sees.
int ErrnoFromWinsock(int code);

int BaseStartup(WSPDATA* data, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE& upcalls, WSPPROC_TABLE* table);

}  // namespace kvws2
