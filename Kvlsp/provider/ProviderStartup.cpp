// Start-up of the provider: the work behind WSPStartup.
#include "ProviderStartup.h"

#include <dlfcn.h>

#include <mutex>

#include "ProviderState.h"
#include "WspProcedures.h"

namespace kvlsp {
namespace {

// The first start in this process: the Winsock library's own functions, the catalog
// and the buffer manager. A failure leaves nothing behind.
int FirstStart(ProviderState& p) {
  auto complete =
      reinterpret_cast<LPWPUCOMPLETEOVERLAPPEDREQUEST>(dlsym(RTLD_DEFAULT, "WPUCompleteOverlappedRequest"));
  auto enumProtocols = reinterpret_cast<LPWSCENUMPROTOCOLS>(dlsym(RTLD_DEFAULT, "WSCEnumProtocols"));
  if (complete == nullptr || enumProtocols == nullptr) return 10092;
  std::shared_ptr<CProviderCatalog> catalog;
  try {
    catalog = std::make_shared<CProviderCatalog>();
    p.buffers = std::make_unique<DBUFFERMANAGER>();
  } catch (...) {
    return 10091;
  }
  if (int rc = catalog->Build(enumProtocols, p.upcalls)) {
    p.buffers.reset();
    return rc;
  }
  p.completeOverlapped = complete;
  SetCatalog(std::move(catalog));
  return 0;
}

}  // namespace
int Startup(WSPDATA* lpWSPData, const WSPUPCALLTABLE& UpcallTable, WSPPROC_TABLE* lpProcTable) {
  Attach();
  if (lpWSPData != nullptr) {
    lpWSPData->wVersion = kWinsockVersion22;
    lpWSPData->wHighVersion = kWinsockVersion22;
  }
  if (lpProcTable == nullptr) return 10014;
  ProviderState& p = Provider();
  int rc = 0;
  {
    std::lock_guard<std::recursive_mutex> l(p.lock);
    if (!p.upcallsSaved) {
      // One fixed copy: later starts do not rewrite what other threads read.
      p.upcalls = UpcallTable;
      p.upcallsSaved = true;
    }
    if (p.startCount > 0) {
      ++p.startCount;
    } else {
      rc = FirstStart(p);
      if (rc == 0) p.startCount = 1;
    }
  }
  if (rc == 0) FillProcedureTable(lpProcTable);
  return rc;
}

}  // namespace kvlsp
