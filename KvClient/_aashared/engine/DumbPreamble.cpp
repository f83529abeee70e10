/*
 * Parses the redirection preamble from whatever bytes have arrived. Parse walks the three fixed
 * lines in order and checks each whole line's name, blanks and value against kLines. It returns a
 * complete result only after all three lines and a closing '#'. A partial line is checked as far
 * as it goes, so kIncomplete is returned only while the bytes can still become a valid preamble.
 */
#include "_aashared/engine/DumbPreamble.h"

#include "platform/NetSocket.h"

namespace {

struct Line {
  const char* name;  // "DestIP: " ...
  size_t max_value;
};

// Lines must come in this order, and the index also picks the value check in Parse.
constexpr Line kLines[] = {
    {"DestIP:", DumbPreamble::kMaxAddressText},
    {"DestPort:", DumbPreamble::kMaxPortText},
    {"SrcExe:", DumbPreamble::kMaxProgramName},
};

// Blanks between a line's name and its value.
constexpr size_t kMaxBlanks = 8;

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A program name: printable, no blanks (the provider turns them into '_').
bool IsProgramName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

DumbPreamble Malformed(const char* why) {
  DumbPreamble p;
  p.status = DumbPreamble::Status::kMalformed;
  p.error = why;
  return p;
}

}  // namespace

DumbPreamble DumbPreamble::Parse(std::string_view bytes) {
  DumbPreamble p;
  std::string_view values[3];
  size_t pos = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Line& line = kLines[i];
    std::string_view name(line.name);
    // The longest this line may be: name, blanks, value, CR.
    size_t longest = name.size() + kMaxBlanks + line.max_value + 1;
    std::string_view rest = bytes.substr(pos);
    // Looks one byte past the longest line so that a line of exactly that length still finds its
    // LF.
    size_t lf = rest.substr(0, longest + 1).find('\n');
    if (lf == std::string_view::npos) {
      // The part that has arrived must still be able to become this line.
      size_t have = std::min(rest.size(), name.size());
      // Only the arrived part of the name is compared, so "Des" waits and "Hos" is refused.
      if (rest.substr(0, have) != name.substr(0, have)) return Malformed("unexpected line");
      // With no LF yet, more bytes than the longest line can never become this line.
      if (rest.size() > longest) return Malformed("line too long");
      return p;
    }
    std::string_view text = rest.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.substr(0, name.size()) != name) return Malformed("unexpected line");
    std::string_view value = text.substr(name.size());
    size_t blanks = 0;
    while (blanks < value.size() && value[blanks] == ' ') ++blanks;
    // Name and value must be separated by between one and kMaxBlanks spaces.
    if (blanks == 0 || blanks > kMaxBlanks) return Malformed("no blank after the name");
    value.remove_prefix(blanks);
    if (value.size() > line.max_value) return Malformed("value too long");
    switch (i) {
      case 0: {
        auto address = kv::net::ParseAddress(value);
        if (!address) return Malformed("DestIP is not a dotted address");
        p.address = *address;
        break;
      }
      case 1: {
        if (!IsDigits(value)) return Malformed("DestPort is not a number");
        // The digit check and the 5-character limit keep stoul from throwing or going past 99999.
        unsigned long port = std::stoul(std::string(value));
        // 0 and 65536 to 99999 pass the digit checks and are refused here.
        if (port < 1 || port > 65535) return Malformed("DestPort out of range");
        p.port = static_cast<uint16_t>(port);
        break;
      }
      default:
        if (!IsProgramName(value)) return Malformed("SrcExe is not a program name");
        break;
    }
    values[i] = value;
    pos += lf + 1;
  }
  // All three lines are taken but '#' has not arrived, so the result stays incomplete.
  if (bytes.size() <= pos) return p;
  if (bytes[pos] != '#') return Malformed("no '#' after the preamble");
  p.status = Status::kComplete;
  p.dest_ip = std::string(values[0]);
  p.src_exe = std::string(values[2]);
  // length counts the three lines with their line ends plus the '#'.
  p.length = pos + 1;
  return p;
}
