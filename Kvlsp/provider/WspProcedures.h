#pragma once
// The provider's 30 procedures and what the rest of the provider shares of them.
#include <memory>

#include "CNextProvider.h"
#include "CProviderCatalog.h"
#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

// Fills a procedure table with the provider's procedures.
void FillProcedureTable(WSPPROC_TABLE* table);

// After a lower SIO_GET_EXTENSION_FUNCTION_POINTER succeeded: keeps TransmitFile and
// AcceptEx of the lower provider and hands out the provider's own; hands out the
// lower GetAcceptExSockaddrs; 10045 for any other function. 0 or the error.
int PatchExtensionPointer(CNextProvider* next, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength);

// The catalog of the running start, or nullptr.
std::shared_ptr<CProviderCatalog> Catalog();
void SetCatalog(std::shared_ptr<CProviderCatalog> catalog);

// Holds the provider's process-wide locks across fork (registered at attach).
void RegisterForkHandlers();

}  // namespace kvlsp
