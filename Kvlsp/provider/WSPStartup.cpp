// The provider's one export.
#include "Kvlsp/include/WinsockSpi.h"
#include "ProviderStartup.h"

// The requested version and the protocol info are not used here; only the data block, the upcall
// table and the procedure table reach kvlsp::Startup, and its result is returned unchanged.
extern "C" __attribute__((visibility("default"))) int WSPStartup(WORD /*wVersionRequested*/, WSPDATA* lpWSPData,
                                                                  WSAPROTOCOL_INFOW* /*lpProtocolInfo*/,
                                                                  WSPUPCALLTABLE UpcallTable,
                                                                  WSPPROC_TABLE* lpProcTable) {
  return kvlsp::Startup(lpWSPData, UpcallTable, lpProcTable);
}
