#pragma once
// Reader of "checksum.txt", the antivirus download point's list of data files: lines
// "<MD5 as 32 hex digits><blanks><file name>", ended by CR LF (a bare LF, as md5sum
// writes, ends a line too). Empty lines are skipped; a last line without its line end
// is not read, so a list cut in transfer never yields a cut name.
//
// Only bare file names inside the "Av" folder are taken: a name with a folder part,
// "." or "..", a control character or more than kMaxNameChars characters is refused,
// as are a checksum that is not 32 hex digits, a name listed twice, an over-long line
// and lines past kMaxEntries. Refused lines are kept for the caller's log.
//
// Bytes may arrive in any pieces; the outcome depends only on the bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class AvChecksumList {
 public:
  static constexpr size_t kMaxNameChars = 255;
  static constexpr size_t kChecksumChars = 32;
  static constexpr size_t kMaxLineBytes = 1024;
  static constexpr size_t kMaxEntries = 4096;
  // Characters of a refused line kept for the log.
  static constexpr size_t kMaxQuotedChars = 80;

  enum class Refusal {
    kNoName,       // no blank, or nothing after the blanks
    kBadChecksum,  // not 32 hexadecimal digits
    kBadName,      // not a bare file name inside the folder
    kRepeated,     // the name was listed before
    kLineTooLong,  // more than kMaxLineBytes
    kTooMany,      // past kMaxEntries
  };

  struct Entry {
    std::string checksum;
    std::string name;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct RefusedLine {
    size_t line_number;  // from 1
    Refusal reason;
    std::string quoted;  // the line's start, control characters shown as '?'
    friend bool operator==(const RefusedLine&, const RefusedLine&) = default;
  };

  // Reads the next bytes of the list.
  void Feed(std::string_view bytes);

  // The entries and refused lines of the complete lines read so far.
  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<RefusedLine>& refused() const { return refused_; }

  // True when the name is one the list may carry.
  static bool IsAcceptableName(std::string_view name);
  static const char* RefusalName(Refusal r);

 private:
  void EndLine();
  void Refuse(Refusal reason, std::string_view line);

  std::string line_;
  bool line_too_long_ = false;
  size_t line_number_ = 0;
  std::vector<Entry> entries_;
  std::vector<RefusedLine> refused_;
};
