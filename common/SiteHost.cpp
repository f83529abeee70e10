#include "common/SiteHost.h"

#include <algorithm>
#include <cctype>

namespace kv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host part of "scheme://[user[:password]@]host[:port][/...]"; nothing when the
// text has no scheme followed by "//".
bool SplitUrlHost(std::string_view text, std::string_view& host) {
  size_t colon = text.find(':');
  // The scheme must be non-empty letters, digits, '+', '-' or '.'. "kids.org:8080" passes this
  // check but has no "//" after the colon, so it is taken whole.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its brackets, and its colons are not taken for a port.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    rest = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  host = rest;
  return true;
}

}  // namespace

std::string NormalizeSiteHost(std::string_view address) {
  std::string_view raw = address;
  (void)SplitUrlHost(address, raw);
  std::string host;
  host.reserve(std::min(raw.size(), kMaxSiteHostChars + 1));
  // Copying stops one character past the limit, which is enough to tell that the host is too long.
  for (size_t i = 0; i < raw.size() && host.size() <= kMaxSiteHostChars; ++i) {
    char c = raw[i];
    // Both hex digits must be present: a "%2" at the end or a "%zz" is kept literally. "%2e" at
    // the very end still decodes to '.'.
    if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    }
    host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (host.size() > kMaxSiteHostChars) return {};
  // "evil.example." names the same host as "evil.example" (the root label).
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.compare(0, 4, "www.") == 0) host.erase(0, 4);
  return host;
}

bool IsHostInDomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host.substr(host.size() - domain.size()) != domain) return false;
  // For "a.kids.org" in "kids.org", the character before the matched tail is '.'. For "nokids.org"
  // it is 'o'.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace kv
