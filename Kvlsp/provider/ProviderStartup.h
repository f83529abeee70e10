#pragma once
#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {
// WSPStartup's work: attach once, save the upcalls (the first copy stays), start the
// provider on the first call (the Winsock library's functions, the catalog, the buffer
// manager; a failure leaves nothing behind), count later calls, and fill the table.
// WSPDATA reports 2.2 in every case.
int Startup(WSPDATA* lpWSPData, const WSPUPCALLTABLE& UpcallTable, WSPPROC_TABLE* lpProcTable);
}  // namespace kvlsp
