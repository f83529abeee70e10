/*
 * Starts the manual clock and installs it through the scoped clock, gives the loader the host path
 * when one is set, and owns the windows, destroying them all before unused modules are freed.
 */
#include "tools/kvbrowser-host/BrowserHost.h"

#include "platform/ModuleLoader.h"

namespace kvhost {

BrowserHost::BrowserHost(const HostOptions& options) : clock_(options.clockStartMs), scoped_(clock_) {
  if (!options.hostPath.empty()) kv::SetModuleHostPath(options.hostPath);
}

BrowserHost::~BrowserHost() { CloseAll(); }

BrowserWindow& BrowserHost::Open(bool embedded) {
  windows_.push_back(std::make_unique<BrowserWindow>(log_, static_cast<int>(windows_.size()), embedded));
  return *windows_.back();
}

void BrowserHost::CloseAll() {
  windows_.clear();
  kv::FreeUnusedModules();
}

}  // namespace kvhost
