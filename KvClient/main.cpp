// The proxy program. Its arguments ("-ok") are not read.
#include <malloc.h>

#include "Engine/Engine.h"
#include "Manager/ModuleManager.h"

int main() {
  // Every transaction's buffers are allocated and freed within a few passes: the heap
  // keeps freed memory for the next ones instead of giving it back to the system and
  // asking for it again each pass.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ModuleManager::InstallStopSignals();
  return RunEngine();
}
