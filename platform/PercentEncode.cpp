/*
 * Percent-encodes text byte by byte, keeping unreserved characters and those in also_plain as they
 * are.
 */
#include "platform/PercentEncode.h"

namespace kv {

std::string PercentEncode(std::string_view text, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    const bool plain = unreserved || also_plain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and low nibbles pick hex digits: a space (0x20) becomes %20 and byte 0xE9 becomes
      // %E9.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kv
