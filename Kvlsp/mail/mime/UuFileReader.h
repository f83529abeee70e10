#pragma once
// Files in uuencode inside a text: a line "begin <octal mode> <name>", lines of data each
// led by a character that gives its byte count, and a line "end". Mail programs decode
// such a block wherever it stands in a text (a plain mail, a text part), and a part in
// the transfer encoding uuencode may hold several; the reader finds every one, in order.
//
// Decoders differ where a block is not written as uuencode(1) writes it: some follow
// each line's count, others take every character of the line; some stop at an empty
// line. A file is read whole only when they all agree on it: an "end" line, every data
// line of the alphabet and as long as its count says (padding of ' ' or '`' aside), no
// empty line before the end. Where lines are longer or shorter than their counts, the
// reader also gives the bytes that the other decoders get.
#include <cstddef>
#include <string>
#include <string_view>

struct UuFile {
  size_t start = 0;  // offset of the "begin" line
  size_t end = 0;    // offset after the "end" line and its line break (the text's end without one)
  std::string mode;
  std::string name;
  std::string data;  // each line decoded as its count says
  // Each line's characters decoded whole, where that differs from `data` (empty else).
  std::string lenient;
  bool whole = false;
};

class UuFileReader {
 public:
  explicit UuFileReader(std::string_view text) : text_(text) {}

  // The next file after the last one read; false when the text holds no more.
  bool Next(UuFile& file);

  // "begin <octal mode> <name>" (blanks or tabs between; a line end of CR LF or LF
  // already cut): the mode and the name, without trailing blanks.
  static bool ParseBeginLine(std::string_view line, std::string_view& mode, std::string_view& name);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};
