#pragma once
// Small text helpers of the proxy.
#include <cstdint>
#include <string>
#include <string_view>

// New strings made of two or three parts.
std::string Concat(std::string_view a, std::string_view b);
std::string Concat(std::string_view a, std::string_view b, std::string_view c);

char AsciiLower(char c);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Position of needle in text ignoring ASCII case, or npos.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0);
// Drops blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view s);

// Bounded decimal readers (no sign, no blanks): the digits at the start of text, at
// most max_digits of them. They return the count of digits read (0: none; the value is
// then untouched).
size_t ReadDecimal(std::string_view text, size_t max_digits, uint64_t& value);
// Hexadecimal, as printf "%X" would read it.
size_t ReadHex(std::string_view text, size_t max_digits, uint64_t& value);
