/*
 * Produces the bytes of a writer's pieces, optionally with every line that begins with '.' given a
 * second one. StoredSize counts the added dots first so that AppendTo can reserve once. All three
 * methods share ForEachLineStartDot, which carries the line-start state from one piece to the next
 * because a line may span pieces.
 */
#include "CMimeWriter.h"

#include <cstring>

namespace {

// Calls `dot(i)` for the index of every line-starting '.' of the piece, given whether
// the text before it ended a line.
template <typename F>
bool ForEachLineStartDot(std::string_view piece, bool atLineStart, F dot) {
  for (size_t i = 0; i < piece.size();) {
    if (atLineStart && piece[i] == '.') dot(i);
    const void* nl = std::memchr(piece.data() + i, '\n', piece.size() - i);
    // No more LF: the rest of the piece is a partial line, so the next piece does not start a
    // line.
    if (!nl) return false;
    i = static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
    atLineStart = true;
  }
  return atLineStart;
}

}  // namespace

size_t CMimeWriter::StoredSize(bool dotStuff) const {
  if (!dotStuff) return size_;
  size_t dots = 0;
  bool lineStart = true;
  for (std::string_view p : pieces_) lineStart = ForEachLineStartDot(p, lineStart, [&](size_t) { ++dots; });
  return size_ + dots;
}

void CMimeWriter::AppendTo(std::string& out, bool dotStuff) const {
  out.reserve(out.size() + StoredSize(dotStuff));
  // Starts from the state of text already in out, while StoredSize always assumes a line start;
  // the two counts agree only when out is empty or ends in LF.
  bool lineStart = out.empty() || out.back() == '\n';
  for (std::string_view p : pieces_) {
    if (!dotStuff) {
      out.append(p);
      continue;
    }
    size_t from = 0;
    lineStart = ForEachLineStartDot(p, lineStart, [&](size_t i) {
      out.append(p.substr(from, i - from));
      out += '.';
      // from stays on the '.', so the original dot is copied with the next span, after the added
      // one: ".a" becomes "..a".
      from = i;
    });
    out.append(p.substr(from));
  }
}

void CMimeWriter::StuffedPieces(std::vector<std::string_view>& out) const {
  static constexpr std::string_view kDot = ".";
  bool lineStart = true;
  for (std::string_view p : pieces_) {
    size_t from = 0;
    lineStart = ForEachLineStartDot(p, lineStart, [&](size_t i) {
      // An empty span is skipped, so a piece that starts with '.' yields "." and then the piece
      // itself.
      if (i > from) out.push_back(p.substr(from, i - from));
      out.push_back(kDot);
      from = i;
    });
    out.push_back(p.substr(from));
  }
}
