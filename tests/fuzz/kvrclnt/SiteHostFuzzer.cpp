// Addresses and domains as the proxy hands them to the policy queries, and the integer
// texts of the parental-control store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/CCryptUiRegistry.h"
#include "common/SiteHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // "domain\naddress"
  size_t cut = input.find('\n');
  std::string_view domain = input.substr(0, cut);
  std::string_view address = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string host = kv::NormalizeSiteHost(address);
  const std::string entry = kv::NormalizeSiteHost(domain);
  if (host.size() > kv::kMaxSiteHostChars || entry.size() > kv::kMaxSiteHostChars) std::abort();
  for (char c : host)
    if (c >= 'A' && c <= 'Z') std::abort();
  const bool in = kv::IsHostInDomain(host, entry);
  // A match is the domain itself or ends with "." and the domain.
  if (in && !(host == entry || (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.')))
    std::abort();
  if (!host.empty() && !kv::IsHostInDomain(host, host)) std::abort();
  if (kv::IsHostInDomain(host, "")) std::abort();

  (void)kv::ParseStoredInteger(input);
  return 0;
}
