#pragma once
// URL and domain matching shared by the advertisement rules and the classification.
#include <string_view>

// Kinds: 1 equal (or differing by one trailing '/'), 2 anywhere, 3 whole word before
// any '?', 4 bounded by '/', '.' or the ends before any '?', 5 before any '?', 6 prefix,
// 7 followed by the end or '?', 8 suffix, 9 registrable ".com"-family name, 10 the
// same for ".net". Other kinds never match. Comparisons are byte for byte.
bool MatchUrl(std::string_view text, std::string_view pattern, int kind);

// True when the URLs are equal or differ only by one trailing '/'.
bool SameUrlBarTrailingSlash(std::string_view a, std::string_view b);

// The content-delivery suffix that kinds 9 and 10 also accept after the name.
constexpr std::string_view kCdnSuffix = ".akamaihd.net";
static_assert(kCdnSuffix.size() == 13);
