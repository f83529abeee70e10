#pragma once
// Text from outside (a mail's file names, a server's name, what a peer sent) in what the
// user reads. Control characters could start a line of their own or act on a terminal,
// and the characters that set the direction of text (U+202E and its kind) could turn
// the rest of a line around; each of them is shown as U+FFFD instead, as is a byte that
// is not UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// One piece of outside text on a line: every control character, line breaks and tabs
// included, neutralised.
std::string NeutralOutsideText(std::string_view text);
// A text the product put together, with outside text in it: its line breaks ("\n") and
// tabs stay, everything else is as NeutralOutsideText.
std::string NeutralDisplayText(std::string_view text);
// At most `maxChars` characters of UTF-8 text: a longer one keeps its start and its end
// (where a file name's extension stands) around a "…".
std::string ElideMiddle(std::string_view utf8, size_t maxChars);

}  // namespace kv
