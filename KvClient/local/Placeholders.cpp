/*
 * Holds the bodies of four placeholder answers and returns one by code. The binary bodies are
 * stored as text, and the table is decoded once, the first time GetPlaceholder runs.
 */
#include "local/Placeholders.h"

#include <array>

namespace {

// A white 1x1 BMP, a transparent 1x1 GIF89a and a one-frame 1x1 Flash movie.
constexpr std::string_view kBmpText =
    "2D=D:C0@0@0@0@0@0@0@6C0@0@0@8B0@0@0@1@0@0@0@1@0@0@0@1@0@8A0@0@0@0@0@4@0@0@0@4L>@0@0@4L>@0@0@0@0@0@0@0@0@0@"
    "0@?O?O?O0@";
constexpr std::string_view kGifText =
    "7D9D6D8C9C1F1@0@1@0@0H0@0@0@0@0@?O?O?O1B9O4@1@0@0@0@0@<B0@0@0@0@1@0@1@0@0@2@2@4D1@0@;C";
constexpr std::string_view kFlashText = "6D7E3E4@4A0@0@0@8B8B:@0@0@<@1@0@0D0@0@0@";
constexpr std::string_view kHtmlBody =
    "<html><body><p align=\"center\">*************************************************</p></body></html>";

}  // namespace

std::string DecodePlaceholderText(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // The loop takes characters in pairs; e.g. "AB" gives 65 + 16 * 66 - 48 = 1073, and 1073 & 0xFF
  // = 49.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const unsigned v = static_cast<unsigned char>(text[i]) + 16u * static_cast<unsigned char>(text[i + 1]) - 48u;
    out.push_back(static_cast<char>(v & 0xFFu));
  }
  return out;
}

const Placeholder& GetPlaceholder(int code) {
  static const std::array<Placeholder, 4> table = {
      Placeholder{"image/bmp", DecodePlaceholderText(kBmpText)},
      Placeholder{"image/gif", DecodePlaceholderText(kGifText)},
      Placeholder{"application/x-shockwave-flash", DecodePlaceholderText(kFlashText)},
      Placeholder{"text/html", std::string(kHtmlBody)},
  };
  // Code 4 and every unlisted code both fall through to the HTML body.
  switch (code) {
    case kPlaceholderBmp:
      return table[0];
    case kPlaceholderGif:
      return table[1];
    case kPlaceholderFlash:
      return table[2];
    default:
      return table[3];
  }
}
