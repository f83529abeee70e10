// The network exports: CheckNetworkConnection, EstablishNetworkConnection,
// getRASConnection (GetTrueHostByName lives with the notifications).
#include <cstring>

#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/NetworkState.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

constexpr const char* kInternetSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A DWORD of the browser's settings of this user; 0 when missing.
uint32_t InternetSetting(const char* name) {
  auto key = RegistryKey::Open(RegistryHive::CurrentUser, kInternetSettings);
  if (!key) return 0;
  auto v = key->GetDword(name);
  return v ? *v : 0;
}

// strncpy's rule: at most size bytes, zero-padded, not terminated when the text fills it.
void CopyName(char* out, int size, const std::string& text) {
  if (!out || size <= 0) return;
  std::strncpy(out, text.c_str(), static_cast<size_t>(size));
}

}  // namespace
}  // namespace kv

extern "C" {

KVRCLNT_API bool CheckNetworkConnection(int* kind) {
  return kv::Guarded(false, [&] {
    kv::ConnectionState s = kv::NetworkState::Current();
    if (kind) *kind = s.Kind();
    return s.connected;
  });
}

KVRCLNT_API int EstablishNetworkConnection(void) {
  return kv::Guarded(1, [&] {
    uint32_t no_net_autodial = kv::InternetSetting("NoNetAutodial");
    uint32_t enable_autodial = kv::InternetSetting("EnableAutodial");
    if (no_net_autodial != 0) return kv::NetworkState::AutodialForceOnline() ? 0 : 3;
    return enable_autodial != 0 ? 2 : 1;
  });
}

KVRCLNT_API bool getRASConnection(char* entry, int entrySize, char* user, int userSize) {
  return kv::Guarded(false, [&] {
    bool found = false;
    std::string e, u;
    for (const kv::RasConnection& c : kv::NetworkState::RasConnections()) {
      if (!c.connected) continue;
      e = c.entry;
      u = c.user;
      found = true;
    }
    if (found) {
      kv::CopyName(entry, entrySize, e);
      kv::CopyName(user, userSize, u);
    }
    return found;
  });
}

}  // extern "C"
