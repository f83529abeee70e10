/*
 * Splits the incoming bytes into lines and checks each finished line. A partial line waits in
 * line_ across Feed calls until its line end arrives. EndLine then checks the line's checksum,
 * name, count and repeats, and either appends an Entry or records a RefusedLine. A refused line
 * keeps its number and a cut, printable start of its text for the caller's log.
 */
#include "Manager/AvChecksumList.h"

#include <algorithm>

#include "platform/Paths.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

// A piece without '\n' stays in line_ until a later Feed brings its line end. Once a line passes
// kMaxLineBytes, at most kMaxQuotedChars more bytes of it are kept and the rest is dropped, so
// line_ never grows past kMaxLineBytes + kMaxQuotedChars however the bytes are split.
void AvChecksumList::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (!line_too_long_) {
      if (line_.size() + piece.size() > kMaxLineBytes) {
        line_too_long_ = true;
        line_.append(piece.substr(0, std::min(piece.size(), kMaxQuotedChars)));
      } else {
        line_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(lf + 1);
  }
}

// line_number_ counts every line, empty ones too, so refused line numbers match the file. The line
// is moved out and the state reset before any check, so each early return leaves the reader ready
// for the next line.
void AvChecksumList::EndLine() {
  ++line_number_;
  std::string line = std::move(line_);
  bool too_long = line_too_long_;
  line_.clear();
  line_too_long_ = false;
  if (too_long) return Refuse(Refusal::kLineTooLong, line);
  std::string_view text(line);
  // Dropping one trailing CR makes "x\r\n" and "x\n" read alike.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return;
  // The count is tested before parsing: after 4096 accepted entries, every further non-empty line
  // is refused as kTooMany, even a malformed or repeated one.
  if (entries_.size() >= kMaxEntries) return Refuse(Refusal::kTooMany, text);
  size_t blank = 0;
  while (blank < text.size() && !IsBlank(text[blank])) ++blank;
  size_t name_start = blank;
  while (name_start < text.size() && IsBlank(text[name_start])) ++name_start;
  if (blank == text.size() || name_start == text.size()) return Refuse(Refusal::kNoName, text);
  // The checksum runs up to the first blank; the name is everything after the run of blanks, to
  // the line's end.
  std::string_view checksum = text.substr(0, blank);
  std::string_view name = text.substr(name_start);
  if (checksum.size() != kChecksumChars || !std::all_of(checksum.begin(), checksum.end(), IsHexDigit)) {
    return Refuse(Refusal::kBadChecksum, text);
  }
  if (!IsAcceptableName(name)) return Refuse(Refusal::kBadName, text);
  // A linear, case-sensitive scan of the entries accepted so far; the first listing of a name
  // wins.
  for (const Entry& e : entries_) {
    if (e.name == name) return Refuse(Refusal::kRepeated, text);
  }
  entries_.push_back(Entry{std::string(checksum), std::string(name)});
}

// Cutting the quote to kMaxQuotedChars and turning control characters into '?' keeps each log line
// short and on one line.
void AvChecksumList::Refuse(Refusal reason, std::string_view line) {
  std::string quoted(line.substr(0, std::min(line.size(), kMaxQuotedChars)));
  for (char& c : quoted) {
    if (IsControl(c)) c = '?';
  }
  refused_.push_back(RefusedLine{line_number_, reason, std::move(quoted)});
}

bool AvChecksumList::IsAcceptableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameChars) return false;
  if (std::any_of(name.begin(), name.end(), IsControl)) return false;
  return kv::IsBareFileName(name);
}

const char* AvChecksumList::RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kNoName:
      return "no file name";
    case Refusal::kBadChecksum:
      return "checksum not 32 hex digits";
    case Refusal::kBadName:
      return "not a bare file name";
    case Refusal::kRepeated:
      return "name listed twice";
    case Refusal::kLineTooLong:
      return "line too long";
    case Refusal::kTooMany:
      return "too many files";
  }
  // Reached only for a value outside the listed enumerators.
  return "refused";
}
