#pragma once
// The plain text of an RTF document (the licence shown by the welcome dialog):
// paragraphs and line breaks become line ends, tabs stay, "\'hh" is a Windows-1252
// character, "\uN" a Unicode character (its substitute skipped); font, colour and
// style tables, pictures and other "\*" destinations are left out. Output is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class RtfText {
 public:
  // Largest document read; the welcome dialog shows nothing for a bigger one.
  static constexpr size_t kMaxInputBytes = 4 << 20;
  // Deepest group nesting followed; deeper groups are skipped.
  static constexpr int kMaxDepth = 256;

  static std::string ToText(std::string_view rtf);
};

}  // namespace kv
