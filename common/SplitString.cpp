/*
 * Splits a text at a separator, appending the pieces to the output vector without clearing it. The
 * char overload wraps its character as a one-character view.
 */
#include "common/SplitString.h"

namespace kv {

void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& out,
                 bool keep_empty) {
  auto add = [&](std::string_view piece) {
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
  };
  if (separator.empty()) {
    add(text);
    return;
  }
  size_t start = 0;
  // The search resumes after each whole separator, so overlapping occurrences are not found: "aaa"
  // split at "aa" gives "" and "a".
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    add(text.substr(start, at - start));
    start = at + separator.size();
  }
  add(text.substr(start));
}

void SplitString(std::string_view text, char separator, std::vector<std::string>& out, bool keep_empty) {
  // The view points at the parameter, which lives for the whole call.
  SplitString(text, std::string_view(&separator, 1), out, keep_empty);
}

}  // namespace kv
