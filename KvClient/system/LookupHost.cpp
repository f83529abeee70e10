/*
 * Adapts the platform lookups to fixed four-slot arrays and an integer error, zeroing the array
 * first so that a failed or short lookup leaves zero in every unused slot.
 */
#include "system/LookupHost.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/HostLookup.h"

bool LookupHost(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error) {
  std::memset(addresses, 0, sizeof(uint32_t) * kMaxLookupAddresses);
  auto found = kv::net::LookupHost(name ? std::string_view(name) : std::string_view());
  if (!found) {
    // A failure that carries no code of its own is reported as 10, so error is never 0 when false
    // is returned.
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

bool LookupHost6(const char* name, kv::net::Address6 addresses[kMaxLookupAddresses], int& error) {
  std::fill(addresses, addresses + kMaxLookupAddresses, kv::net::Address6{});
  auto found = kv::net::LookupHost6(name ? std::string_view(name) : std::string_view());
  if (!found) {
    error = found.error().value() != 0 ? found.error().value() : 10;
    return false;
  }
  int n = 0;
  for (const auto& a : *found) {
    if (n == kMaxLookupAddresses || a == kv::net::Address6{}) break;
    addresses[n++] = a;
  }
  error = 0;
  return true;
}
