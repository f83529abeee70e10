#pragma once
// The bodies of the placeholder answers that stand in for a removed advertisement or a
// blocked page. The picture and movie bodies are kept as text in the program's own
// encoding: two characters per byte, byte = first + 16 * second - 48 (modulo 256).
#include <string>
#include <string_view>

enum PlaceholderCode { kPlaceholderBmp = 0, kPlaceholderGif = 1, kPlaceholderFlash = 2, kPlaceholderHtml = 4 };

struct Placeholder {
  std::string_view content_type;
  std::string body;
};

// The placeholder of a code; an unknown code gives the HTML one.
const Placeholder& GetPlaceholder(int code);
// Decodes the two-characters-per-byte text (an odd last character is ignored).
std::string DecodePlaceholderText(std::string_view text);
