#include "system/LookupHost.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "platform/HostLookup.h"

bool LookupHost(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error) {
  std::memset(addresses, 0, sizeof(uint32_t) * kMaxLookupAddresses);
  auto found = kv::net::LookupHost(name ? std::string_view(name) : std::string_view());
  if (!found) {
    error = found.error().value() != 0 ? found.error().value() : 10;
    return false;
  }
  int n = 0;
  for (uint32_t a : *found) {
    if (n == kMaxLookupAddresses || a == 0) break;
    addresses[n++] = htonl(a);
  }
  error = 0;
  return true;
}
