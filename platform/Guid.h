/*
 * Holds a 128-bit identifier as one 32-bit field, two 16-bit fields and eight bytes, parses it
 * from the 36-character hyphenated hex form at compile time or run time, and hashes it for
 * unordered containers. Parse fills sixteen bytes in text order and packs the first eight
 * big-endian into data1, data2 and data3, so the fields read in the same order as the printed
 * form.
 */
#pragma once
// A 128-bit class, interface or library identifier, written "{8-4-4-4-12}" in hex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace kv {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any letter case);
  // nothing for anything else.
  static constexpr std::optional<Guid> Parse(std::string_view text);
  // The same, for identifiers fixed in the source: a malformed one does not compile.
  static consteval Guid Of(std::string_view text) {
    auto g = Parse(text);
    // A throw reached in a consteval call is not a constant expression, so a malformed literal
    // stops compilation.
    if (!g) throw "malformed identifier";
    return *g;
  }

  // "{A24722C0-7B01-4F67-955C-89A27F0B26C0}": upper case, with braces.
  KV_PLATFORM_API std::string ToString() const;
  constexpr bool IsNull() const { return *this == Guid{}; }

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

constexpr std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t bytes[16] = {};
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    // Here i always starts a pair (0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24 … 34), so a pair never
    // straddles a dash, and 32 digits fill exactly 16 bytes.
    int hi = hex(text[i]), lo = i + 1 < 36 ? hex(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  Guid g;
  g.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

struct GuidHash {
  size_t operator()(const Guid& g) const noexcept {
    uint64_t h = uint64_t(g.data1) << 32 | uint64_t(g.data2) << 16 | g.data3;
    // data1, data2 and data3 fill 64 bits without overlap; each byte of data4 is then mixed in by
    // multiplying with the 64-bit FNV prime and xoring.
    for (uint8_t b : g.data4) h = h * 1099511628211ull ^ b;
    return std::hash<uint64_t>()(h);
  }
};

}  // namespace kv
