// The proxy program. Its arguments ("-ok") are not read, except the one that makes it
// the child process of one of its own web transfers.
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Engine/Engine.h"
#include "Manager/ModuleManager.h"
#include "kvrclnt/TransferProcess.h"
#include "kvrclnt/WebFetch.h"

int main(int argc, char** argv) {
  // Nothing of the proxy starts in a transfer's child.
  if (argc >= 2 && std::strcmp(argv[1], kv::TransferProcess::kArgument) == 0) return kv::WebFetch::RunTransferChild();
  // Every transaction's buffers are allocated and freed within a few passes: the heap
  // keeps freed memory for the next ones instead of giving it back to the system and
  // asking for it again each pass.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Web transfers run in children of this program's file (named once, here), so that
  // libcurl and its TLS stack never load into the proxy; without a name, in the proxy.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n > 0 && static_cast<size_t>(n) < sizeof self) {
    kv::WebFetch::UseTransferProcess(std::string(self, static_cast<size_t>(n)));
  }
  ModuleManager::InstallStopSignals();
  return RunEngine();
}
