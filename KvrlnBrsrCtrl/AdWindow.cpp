#include "KvrlnBrsrCtrl/AdWindow.h"

namespace kv::addin {

bool SplitLocation(std::string_view url, Location* out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user part, so "a@b@host" leaves "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets, and its colons are not taken for a port separator.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  out->host.assign(host);
  for (char& c : out->host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out->path.assign(url.substr(end));
  return true;
}

int AdWindowClass(const AdRules& rules, std::string_view url) {
  Location loc;
  if (!SplitLocation(url, &loc)) return AdRules::kNoAd;
  return rules.AdLevel(loc.host, loc.path);
}

}  // namespace kv::addin
