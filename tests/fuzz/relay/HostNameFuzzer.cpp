// Host names from requests into the resolver: dotted addresses read back the same,
// anything else is a name looked up (by a stand-in that answers at once) and cached.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/Resolver.h"

namespace {

bool InstantLookup(const char*, uint32_t addresses[kMaxLookupAddresses], int& error) {
  for (int i = 0; i < kMaxLookupAddresses; ++i) addresses[i] = 0;
  addresses[0] = 0x0100007F;
  error = 0;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Resolver resolver(1, &InstantLookup);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t address = 0;
  if (ParseDottedAddress(text, address)) {
    uint32_t again = 0;
    if (!ParseDottedAddress(DottedAddress(address), again) || again != address) std::abort();
    if (text.size() > 15) std::abort();
  }
  std::array<uint32_t, kMaxLookupAddresses> out{};
  int error = 0;
  (void)resolver.resolve(text, out, error);
  if (resolver.CacheSize() > Resolver::kMaxCacheEntries) std::abort();
  return 0;
}
