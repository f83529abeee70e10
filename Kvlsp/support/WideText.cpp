/*
 * Converts between UTF-16 unit arrays and UTF-8 strings, joining and splitting surrogate pairs.
 * Neither direction checks that its input is well formed.
 */
#include "WideText.h"

#include "common/Utf8.h"

std::string NarrowText(const char16_t* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    char32_t c = text[i];
    // A high surrogate is joined only when a low one follows within max. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate goes to AppendUtf8 as
    // it is.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    kv::AppendUtf8(out, c);
  }
  return out;
}

std::u16string WidenText(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t n = 1;
    // The lead byte chooses the sequence length. If its bytes would run past the end, the next
    // shorter form is tried, down to a single unit. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
    // 0x20AC.
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      n = 2;
    }
    // Code points above 0xFFFF are split into a surrogate pair, the reverse of the join in
    // NarrowText.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

