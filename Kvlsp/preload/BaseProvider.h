#pragma once
// The base provider inside libkvws2.so: the real libc socket calls behind the
// procedure table. A failing call keeps its errno per thread, so that the program gets
// the same errno back while the Winsock code still matches.
#include "Kvlsp/include/WinsockSpi.h"

namespace kvws2 {

struct SavedError {
  int err;   // errno of the base provider's last failing call
  int code;  // the Winsock code it became
};
SavedError& LastBaseError();

// The errno for a Winsock code the program sees.
int ErrnoFromWinsock(int code);

int BaseStartup(WSPDATA* data, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE& upcalls, WSPPROC_TABLE* table);

}  // namespace kvws2
