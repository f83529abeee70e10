// A library of the product's kind for the preload's tests: it links the platform library
// (as libkvrclnt.so does) and, on request, holds a write transaction of the machine hive.
#include <optional>

#include "platform/RegistryKey.h"

#define PROBE_API extern "C" __attribute__((visibility("default")))

namespace {
std::optional<kv::RegistryTransaction> gHeld;
}  // namespace

// Begins the transaction and writes one value in it: 0, or the step that failed.
PROBE_API int StoreProbeHoldWrite() {
  auto t = kv::RegistryTransaction::Begin(kv::RegistryHive::LocalMachine, kv::RegistryTransaction::Mode::kWrite);
  if (!t) return 1;
  gHeld.emplace(std::move(*t));
  auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, "SOFTWARE\\kvws2 store probe");
  if (!key || key->SetString("held", "1")) return 2;
  return 0;
}

// Commits it: 0, or 1 without one, 2 when the commit failed.
PROBE_API int StoreProbeCommit() {
  if (!gHeld) return 1;
  const auto ec = gHeld->Commit();
  gHeld.reset();
  return ec ? 2 : 0;
}
