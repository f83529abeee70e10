#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Cuts `text` at every occurrence of `separator` (one character or a text of any
// length) and appends the pieces in order to `out`; the piece after the last
// occurrence (the whole text when there is none) is the last piece. Empty pieces are
// appended only with `keep_empty`: an empty text gives one empty piece with it and
// none without. An empty separator occurs nowhere.
void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& out,
                 bool keep_empty);
void SplitString(std::string_view text, char separator, std::vector<std::string>& out, bool keep_empty);

}  // namespace kv
