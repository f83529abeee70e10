/*
 * ASCII-only helpers: case folding changes A to Z and no other byte, and the digit readers stop at
 * the first byte that is not a digit or at max_digits, whichever comes first.
 */
#include "system/Strings.h"

#include <cstdint>

std::string Concat(std::string_view a, std::string_view b) {
  std::string r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string r;
  r.reserve(a.size() + b.size() + c.size());
  r.append(a).append(b).append(c);
  return r;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size test comes first so that text.size() - suffix.size() cannot wrap below zero.
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// A from past the end fails the loop test at once and yields npos; e.g. FindNoCase("Content-Type",
// "TYPE") returns 8.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t ReadDecimal(std::string_view text, size_t max_digits, uint64_t& value) {
  uint64_t v = 0;
  size_t n = 0;
  while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[n] - '0');
    ++n;
  }
  // With no digits, value keeps its old contents, so a caller can preset a default; e.g. "42x"
  // with max_digits 8 sets 42 and returns 2.
  if (n > 0) value = v;
  return n;
}

size_t ReadHex(std::string_view text, size_t max_digits, uint64_t& value) {
  uint64_t v = 0;
  size_t n = 0;
  while (n < text.size() && n < max_digits) {
    // Case is folded first so that both a to f and A to F count; e.g. "1aF;" gives 0x1AF = 431 and
    // returns 3.
    char c = AsciiLower(text[n]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<uint64_t>(d);
    ++n;
  }
  if (n > 0) value = v;
  return n;
}
