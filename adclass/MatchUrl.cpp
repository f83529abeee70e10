/*
 * Implements the match kinds of MatchUrl: each kind is one case of a switch that compares the text
 * with the pattern byte for byte, most of them through AnyOccurrence, which walks every occurrence
 * of the pattern (overlapping ones included) and asks a per-kind predicate whether the bytes
 * around it are acceptable. Kinds 3, 4 and 5 first cut the text at its first '?', so a pattern
 * found only in the query never counts. Kinds 9 and 10 share MatchDomainFamily and differ only in
 * the top-level tails they accept. No function keeps state.
 */
#include "adclass/MatchUrl.h"

// Only one trailing '/' is forgiven, on either side: "a/b" and "a/b/" match, but "a/b" and "a/b//"
// do not.
bool SameUrlBarTrailingSlash(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() + 1 == b.size()) return b.back() == '/' && b.substr(0, a.size()) == a;
  if (b.size() + 1 == a.size()) return a.back() == '/' && a.substr(0, b.size()) == b;
  return false;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view BeforeQuery(std::string_view text) {
  size_t q = text.find('?');
  return q == std::string_view::npos ? text : text.substr(0, q);
}

// True when some occurrence of pattern in text satisfies ok(position).
template <typename Pred>
bool AnyOccurrence(std::string_view text, std::string_view pattern, Pred ok) {
  if (pattern.empty()) return false;
  // Searching again from p + 1 rather than from the end of the match finds overlapping
  // occurrences: "aa" in "aaa" is tried at 0 and at 1.
  for (size_t p = text.find(pattern); p != std::string_view::npos; p = text.find(pattern, p + 1)) {
    if (ok(p)) return true;
  }
  return false;
}

bool IsTwoLetters(std::string_view s) { return s.size() == 2 && IsLetter(s[0]) && IsLetter(s[1]); }

// text ends with pattern followed by one of the family's tails, and pattern starts the
// text or follows a '.'.
bool MatchDomainFamily(std::string_view text, std::string_view pattern, std::string_view tld,
                       std::string_view short_tld) {
  if (pattern.empty()) return false;
  return AnyOccurrence(text, pattern, [&](size_t p) {
    // The name must start a label, so for pattern "ads" the text "myads.com" is refused but
    // "x.ads.com" passes.
    if (p > 0 && text[p - 1] != '.') return false;
    std::string_view tail = text.substr(p + pattern.size());
    if (tail == tld || tail == kCdnSuffix) return true;
    // ".co." / ".ne." and two letters, or ".com." / ".net." and two letters.
    for (std::string_view stem : {short_tld, tld}) {
      // The tail is the stem, a dot and exactly two letters: with tld ".com" and short ".co", both
      // ".co.uk" (3 + 3 bytes) and ".com.au" (4 + 3 bytes) pass, while ".co.abc" does not.
      if (tail.size() == stem.size() + 3 && tail.substr(0, stem.size()) == stem && tail[stem.size()] == '.' &&
          IsTwoLetters(tail.substr(stem.size() + 1))) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace

bool MatchUrl(std::string_view text, std::string_view pattern, int kind) {
  switch (kind) {
    case 1:
      return SameUrlBarTrailingSlash(text, pattern);
    case 2:
      return !pattern.empty() && text.find(pattern) != std::string_view::npos;
    case 3: {
      std::string_view t = BeforeQuery(text);
      return AnyOccurrence(t, pattern, [&](size_t p) {
        size_t e = p + pattern.size();
        // A letter or digit before the match breaks the word, but after it only a letter does, so
        // "ad" matches in "ad1" but not in "1ad" or "ada".
        bool before_ok = p == 0 || !(IsLetter(t[p - 1]) || IsDigit(t[p - 1]));
        bool after_ok = e == t.size() || !IsLetter(t[e]);
        return before_ok && after_ok;
      });
    }
    case 4: {
      std::string_view t = BeforeQuery(text);
      auto bound = [](char c) { return c == '/' || c == '.'; };
      return AnyOccurrence(t, pattern, [&](size_t p) {
        size_t e = p + pattern.size();
        return (p == 0 || bound(t[p - 1])) && (e == t.size() || bound(t[e]));
      });
    }
    case 5:
      return !pattern.empty() && BeforeQuery(text).find(pattern) != std::string_view::npos;
    case 6:
      return !pattern.empty() && text.starts_with(pattern);
    case 7:
      return AnyOccurrence(text, pattern, [&](size_t p) {
        size_t e = p + pattern.size();
        return e == text.size() || text[e] == '?';
      });
    case 8:
      return !pattern.empty() && text.ends_with(pattern);
    case 9:
      return MatchDomainFamily(text, pattern, ".com", ".co");
    case 10:
      return MatchDomainFamily(text, pattern, ".net", ".ne");
    default:
      return false;
  }
}
