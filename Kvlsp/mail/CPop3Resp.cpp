/*
 * Splits a POP3 command line into command and argument, and reads an answer in steps: first the
 * status line, then, for multi-line answers only, the body up to CR LF "." CR LF. ReadFrom is
 * called again with the whole buffer from the answer's first byte each time more bytes arrive. A
 * status line already read is kept, and scanFrom_ remembers where the terminator search stopped,
 * so earlier bytes are not searched again. Whether an answer has a body follows from the request
 * the answer was built with.
 */
#include "CPop3Resp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Compares without case. Each byte goes through unsigned char so that tolower gets a valid value
// for bytes above 127.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Only the first blank splits: "TOP 3 10" gives command "TOP" and argument "3 10", while "STAT"
// gives an empty argument.
CPop3Req::CPop3Req(std::string_view line) {
  const size_t blank = line.find(' ');
  command_ = line.substr(0, blank);
  if (blank != std::string_view::npos) argument_ = line.substr(blank + 1);
}

bool CPop3Req::Is(std::string_view name) const { return SameText(command_, name); }

// Only the first non-blank character is tested, so "3x" counts as numeric. Only blanks are
// skipped, while HasNoArgument also skips tabs.
bool CPop3Req::HasNumericArgument() const {
  size_t at = argument_.find_first_not_of(' ');
  return at != std::string::npos && std::isdigit(static_cast<unsigned char>(argument_[at]));
}

bool CPop3Req::HasNoArgument() const { return argument_.find_first_not_of(" \t") == std::string::npos; }

// An -ERR answer is always one line. AUTH with a mechanism gets a one-line answer; a bare AUTH
// gets the list of mechanisms.
bool CPop3Resp::IsMultiLine() const {
  if (!IsOk()) return false;
  if (request_.Is("RETR") || request_.Is("TOP") || request_.Is("CAPA")) return true;
  if (request_.Is("AUTH")) return request_.HasNoArgument();
  return (request_.Is("LIST") || request_.Is("UIDL")) && !request_.HasNumericArgument();
}

// A status text of " 1200 octets" loses its leading blank, and from_chars reads 1200 and stops at
// the next blank. A text that starts with a non-digit gives 0.
uint64_t CPop3Resp::AnnouncedOctets() const {
  std::string_view t = statusText_;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  return r.ec == std::errc() ? n : 0;
}

// statusLineLength_ leaves out the CR LF. "+OK" takes 3 bytes and "-ERR" 4, clamped to a shorter
// line. The text starts after one separating byte, so "+OK 2 320" gives "2 320". A line with
// neither sign gets an empty status and therefore counts as one line.
bool CPop3Resp::ReadStatusLine(std::string_view data) {
  const size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return false;
  statusLineLength_ = end;
  const std::string_view line = data.substr(0, end);
  size_t statusLength = 0;
  if (!line.empty() && line[0] == '+') statusLength = 3;
  if (!line.empty() && line[0] == '-') statusLength = 4;
  statusLength = std::min(statusLength, line.size());
  status_ = line.substr(0, statusLength);
  statusText_ = line.size() > statusLength + 1 ? line.substr(statusLength + 1) : std::string_view();
  return true;
}

bool CPop3Resp::ReadFrom(std::string_view data) {
  if (!HasStatusLine() && !ReadStatusLine(data)) return false;
  const size_t bodyStart = BodyStart();
  if (!IsMultiLine()) {
    bodyLength_ = 0;
    length_ = bodyStart;
    return true;
  }
  // Fewer than three body bytes cannot yet hold "." CR LF.
  if (data.size() < bodyStart + 3) return false;
  if (data.substr(bodyStart, 3) == ".\r\n") {
    bodyLength_ = 0;
    length_ = bodyStart + 3;
    return true;
  }
  // The status line's CR LF may be the terminator's first two bytes only when the body
  // is empty, which is handled above; the body's end is searched from its start on.
  const size_t found = data.find("\r\n.\r\n", std::max(scanFrom_, bodyStart));
  if (found == std::string_view::npos) {
    // The next search starts where a split terminator could begin.
    scanFrom_ = std::max(bodyStart, data.size() >= 4 ? data.size() - 4 : 0);
    return false;
  }
  // The body ends before the CR LF in front of "."; for example, bodyStart 10 and found 50 give a
  // body of 40 bytes and a length of 55.
  bodyLength_ = found - bodyStart;
  length_ = found + 5;
  return true;
}
