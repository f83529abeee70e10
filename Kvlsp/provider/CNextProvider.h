#pragma once
// A lower provider of a protocol chain, loaded by absolute path and started with the
// saved upcalls. Its WSPCleanup runs and its library is freed when the last user (a
// catalog entry, a socket context, an overlapped record) lets go of it.
#include <atomic>
#include <string>

#include "Kvlsp/include/WinsockSpi.h"
#include "Kvlsp/support/CDll.h"

namespace kvlsp {

class CNextProvider {
 public:
  CNextProvider() = default;
  ~CNextProvider();
  CNextProvider(const CNextProvider&) = delete;
  CNextProvider& operator=(const CNextProvider&) = delete;

  // Loads and starts the provider at `path` with `info`. 0 or a Winsock code:
  // 10107 a path that is not absolute, 10106 no library or no WSPStartup, the
  // provider's own start-up error, 10104 a null procedure, 10105/10092 not 2.2.
  int Load(const std::string& path, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE& upcalls);

  const std::string& Path() const { return path_; }

  WSPPROC_TABLE table{};
  std::atomic<LPFN_TRANSMITFILE> transmitFile{nullptr};
  std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};

 private:
  CDll dll_;
  std::string path_;
  bool started_ = false;
};

}  // namespace kvlsp
