// The proxy program. Its arguments ("-ok") are not read.
#include "Engine/Engine.h"
#include "Manager/ModuleManager.h"

int main() {
  ModuleManager::InstallStopSignals();
  return RunEngine();
}
