/*
 * Case handling here uses a fixed ASCII mapping, independent of the host program's locale. Around
 * it sit whitespace trimming, in place, and a test over all pairs of two lists.
 */
#include "StringHelpers.h"

#include <cctype>

namespace {
// ASCII lower case, whatever locale the host program set.
unsigned char Lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Only A to Z change, so bytes of 0x80 and up are never altered.
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(Lower(c));
  return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = Lower(a[i]);
    const unsigned char y = Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // On a common prefix the shorter string sorts first, so "ab" against "ABc" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trim(std::string& s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Trailing space is cut first, then leading space within what remains, so an all-space string
  // becomes empty.
  size_t end = s.size();
  while (end > 0 && space(s[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && space(s[begin])) ++begin;
  s = s.substr(begin, end - begin);
  return s;
}

void TrimEach(std::vector<std::string>& list) {
  for (auto& s : list) Trim(s);
}

bool AnyPairFails(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  const std::function<bool(const std::string&, const std::string&)>& pred) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      // With an empty list no pair is tried, and the result is false.
      if (!pred(x, y)) return true;
    }
  }
  return false;
}
