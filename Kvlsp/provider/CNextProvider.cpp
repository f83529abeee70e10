#include "CNextProvider.h"

#include "Kvlsp/support/Exceptions.h"

namespace kvlsp {

CNextProvider::~CNextProvider() {
  if (started_ && table.lpWSPCleanup != nullptr) {
    int err = 0;
    table.lpWSPCleanup(&err);
  }
}

int CNextProvider::Load(const std::string& path, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE& upcalls) {
  // Catalog paths are used as they are: no expansion with the host's environment.
  if (path.empty() || path[0] != '/' || path.size() >= MAX_PATH) return 10107;
  path_ = path;
  try {
    dll_.LoadEx(path);
  } catch (const CGenExptn&) {
    return 10106;
  }
  auto startup = reinterpret_cast<LPWSPSTARTUP>(dll_.Symbol("WSPStartup"));
  if (startup == nullptr) return 10106;
  WSPDATA data{};
  int rc = startup(kWinsockVersion22, &data, info, upcalls, &table);
  if (rc != 0) return rc;
  started_ = true;
  void* const* entries = reinterpret_cast<void* const*>(&table);
  for (size_t i = 0; i < sizeof(table) / sizeof(void*); ++i) {
    if (entries[i] == nullptr) {
      // A table with holes cannot be used; its clean-up may be missing too.
      started_ = false;
      return 10104;
    }
  }
  if (data.wVersion != kWinsockVersion22) {
    int err = 0;
    started_ = false;
    return table.lpWSPCleanup(&err) == 0 ? 10105 : 10092;
  }
  return 0;
}

}  // namespace kvlsp
