#include "StringHelpers.h"

#include <cctype>

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  std::string la = ToLower(a);
  std::string lb = ToLower(b);
  size_t n = std::min(la.size(), lb.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(la[i]);
    auto y = static_cast<unsigned char>(lb[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (la.size() == lb.size()) return 0;
  return la.size() < lb.size() ? -1 : 1;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

std::string Trim(std::string& s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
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
      if (!pred(x, y)) return true;
    }
  }
  return false;
}
