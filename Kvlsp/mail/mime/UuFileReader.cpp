/*
 * Scans a text line by line for uuencoded blocks and decodes each one. Next skips lines until one
 * parses as a begin line, then decodes data lines until an end line, a new begin line or the
 * text's end, and later calls resume from pos_. Data lines are decoded by their count into data;
 * where a line disagrees with its count, lenient also takes every character of the line, and whole
 * records whether every reading agrees.
 */
#include "UuFileReader.h"

#include <algorithm>

namespace {

constexpr size_t kMaxUuModeDigits = 10;

bool IsUuBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimmedUuLine(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

bool InUuAlphabet(char c) { return c >= ' ' && c <= '`'; }
// Maps ' ' through '_' to 0 to 63 and '`' to 0, since (96 - 32) & 63 is 0; a character outside the
// alphabet still gives some value in that range.
unsigned UuValue(char c) { return (static_cast<unsigned char>(c) - 32u) & 63u; }
bool IsUuPadding(char c) { return c == ' ' || c == '`'; }

// Appends up to `bytes` bytes that the characters carry.
void DecodeUuChars(std::string_view chars, size_t bytes, std::string& out) {
  unsigned acc = 0;
  int bits = 0;
  size_t written = 0;
  for (size_t k = 0; k < chars.size() && written < bytes; ++k) {
    // Keeps at most 24 bits, enough for the up to 6 pending bits plus the next 6; each time 8 or
    // more are held, the top 8 of them form a byte, so four characters give three bytes.
    acc = (acc << 6 | UuValue(chars[k])) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
      ++written;
    }
  }
}

}  // namespace

bool UuFileReader::ParseBeginLine(std::string_view line, std::string_view& mode, std::string_view& name) {
  constexpr std::string_view kBegin = "begin";
  // The word must be a lower-case "begin" at the line's very start, followed by at least one
  // blank; "begin" alone or "beginx" is not a begin line.
  if (line.substr(0, kBegin.size()) != kBegin) return false;
  std::string_view rest = line.substr(kBegin.size());
  if (rest.empty() || !IsUuBlank(rest.front())) return false;
  while (!rest.empty() && IsUuBlank(rest.front())) rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '7') ++digits;
  // At least one octal digit and at most kMaxUuModeDigits, and a blank or the line's end right
  // after them: "begin 644 f" passes, "begin 648 f" fails because after "64" comes '8'.
  if (digits == 0 || digits > kMaxUuModeDigits) return false;
  if (digits < rest.size() && !IsUuBlank(rest[digits])) return false;
  mode = rest.substr(0, digits);
  name = TrimmedUuLine(rest.substr(digits));
  return true;
}

bool UuFileReader::Next(UuFile& file) {
  // Every field is reset first, so nothing from the previous file survives in file.
  file = UuFile();
  // Each line without its line end; `next` is where the line after it starts.
  auto lineAt = [&](size_t p, size_t& next) {
    const size_t nl = text_.find('\n', p);
    const size_t end = nl == std::string_view::npos ? text_.size() : nl;
    next = nl == std::string_view::npos ? text_.size() : nl + 1;
    std::string_view line = text_.substr(p, end - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  size_t next = 0;
  while (pos_ < text_.size()) {
    std::string_view mode, name;
    const std::string_view line = lineAt(pos_, next);
    if (ParseBeginLine(line, mode, name)) {
      file.start = pos_;
      file.mode.assign(mode);
      file.name.assign(name);
      break;
    }
    pos_ = next;
  }
  // Text ran out with no begin line: file stays empty and later calls keep returning false.
  if (pos_ >= text_.size()) return false;
  pos_ = next;
  bool whole = true, irregular = false;
  while (pos_ < text_.size()) {
    const std::string_view line = lineAt(pos_, next);
    std::string_view mode, name;
    // A new file ends one that has no "end" line.
    if (ParseBeginLine(line, mode, name)) break;
    // On the break above pos_ stays on the new begin line, so the next call starts its search
    // there.
    pos_ = next;
    if (TrimmedUuLine(line) == "end") {
      file.end = pos_;
      file.whole = whole;
      // lenient is kept only where it differs from data, so an empty lenient means both readings
      // give the same bytes.
      if (file.lenient == file.data) file.lenient.clear();
      return true;
    }
    if (line.empty()) {
      // Some decoders end the file here, others go on.
      whole = false;
      continue;
    }
    if (!InUuAlphabet(line[0])) whole = false;
    const size_t count = UuValue(line[0]);
    const std::string_view chars = line.substr(1);
    // needed is the number of characters that carry count bytes, written the number uuencode(1)
    // emits in whole groups of four: count 45 gives 60 and 60, count 1 gives 2 and 4.
    const size_t needed = (count * 4 + 2) / 3;
    const size_t written = (count + 2) / 3 * 4;
    bool regular = chars.size() >= needed;
    // Characters beyond the written group may only be padding; a line shorter than needed is
    // irregular whatever follows it.
    for (size_t k = std::min(written, chars.size()); k < chars.size(); ++k) regular &= IsUuPadding(chars[k]);
    for (char c : chars) whole &= InUuAlphabet(c);
    const size_t before = file.data.size();
    // Decodes no more than the line's count and no more than its characters can carry: count 45
    // with only 40 characters gives 40 * 3 / 4 = 30 bytes.
    DecodeUuChars(chars, std::min(count, std::min(chars.size(), needed) * 3 / 4), file.data);
    if (!regular) {
      whole = false;
      if (!irregular) {
        irregular = true;
        // At the first irregular line, lenient starts as a copy of all that data held before it,
        // so the two stay aligned up to that line.
        file.lenient.assign(file.data, 0, before);
      }
      // Every character of the line, trailing blanks aside, as a decoder that reads
      // the line's length instead of its count.
      std::string_view all = chars;
      while (!all.empty() && IsUuBlank(all.back())) all.remove_suffix(1);
      DecodeUuChars(all, all.size() * 3 / 4, file.lenient);
    } else if (irregular) {
      // After an irregular line, a regular line decodes alike under both readings, so its bytes
      // are copied from data.
      file.lenient.append(file.data, before, std::string::npos);
    }
  }
  // No "end" line.
  file.end = pos_;
  file.whole = false;
  if (file.lenient == file.data) file.lenient.clear();
  return true;
}
