#include "CPop3Resp.h"

#include <algorithm>
#include <cctype>

#include "Kvlsp/support/CStrStream.h"

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

CPop3Req::CPop3Req(std::string_view line) {
  const size_t blank = line.find(' ');
  command_ = line.substr(0, blank);
  if (blank != std::string_view::npos) argument_ = line.substr(blank + 1);
}

bool CPop3Req::Is(std::string_view name) const { return SameText(command_, name); }

bool CPop3Req::HasNumericArgument() const {
  size_t at = argument_.find_first_not_of(' ');
  return at != std::string::npos && std::isdigit(static_cast<unsigned char>(argument_[at]));
}

bool CPop3Resp::IsMultiLine() const {
  if (!IsOk()) return false;
  if (request_.Is("RETR") || request_.Is("TOP") || request_.Is("CAPA")) return true;
  return (request_.Is("LIST") || request_.Is("UIDL")) && !request_.HasNumericArgument();
}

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

bool CPop3Resp::ReadFrom(CStrStream& server) {
  const size_t mark = server.SavePosition();
  const std::string& all = server.Buffer().Data();
  const std::string_view data = std::string_view(all).substr(mark);
  if (!HasStatusLine() && !ReadStatusLine(data)) return false;
  const size_t bodyStart = statusLineLength_ + 2;
  size_t end = std::string_view::npos;
  if (!IsMultiLine()) {
    end = bodyStart;
  } else if (data.substr(bodyStart, 3) == ".\r\n") {
    body_.clear();
    end = bodyStart + 3;
  } else {
    const size_t found = data.find("\r\n.\r\n", std::max(scanFrom_, bodyStart));
    if (found == std::string_view::npos) {
      // The next search starts where a split terminator could begin.
      scanFrom_ = std::max(bodyStart, data.size() >= 4 ? data.size() - 4 : 0);
      return false;
    }
    body_ = data.substr(bodyStart, found - bodyStart);
    end = found + 5;
  }
  if (end > data.size()) return false;
  length_ = end;
  server.RestorePosition(mark + end);
  return true;
}
