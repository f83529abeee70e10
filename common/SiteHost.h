#pragma once
// Hosts of the parental-control site lists. The user interface stores each listed site
// by its host; the client library compares a request's host against them.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Longest host kept (the 2084-byte host buffer of the URL splitter, less its zero).
inline constexpr size_t kMaxSiteHostChars = 2083;

// The host of an address: the part between "scheme://" (and any "user@") and the first
// '/', '?', '#' or port colon, %XX escapes decoded; text that is no such URL is taken
// whole. Then lower-cased, one trailing '.' (the root label, also as "%2e") dropped,
// and a leading "www." (exactly those four characters) dropped. A host longer than kMaxSiteHostChars gives the empty text, which matches
// no site.
std::string NormalizeSiteHost(std::string_view address);

// True when `host` is `domain` or a host below it, on a label boundary: "kids.org"
// holds "kids.org" and "a.b.kids.org", never "nokids.org" or "kids.org.example".
// Both are compared as given (normalised hosts are lower case). An empty domain holds
// nothing.
bool IsHostInDomain(std::string_view host, std::string_view domain);

}  // namespace kv
