// The password module (PasswordModule.h).
#include "KvUi/settings/pcontrol/PasswordModule.h"
#include "common/ParentalPassword.h"

// Exported with C linkage and default visibility so the loader can find it by name; it returns a
// static table built once.
extern "C" __attribute__((visibility("default"))) const void* KvUiPasswordHashes() {
  static const kv::PasswordHashes hashes{&kv::MakePasswordHash, &kv::PasswordMatches};
  return &hashes;
}
