#include "CMimeDecoder.h"

#include "CMimeCode.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

void CMimeQuotedPrintableDecoder::Feed(std::string_view piece, std::string& out) {
  for (char c : piece) Take(c, out);
}

void CMimeQuotedPrintableDecoder::Finish(std::string& out) {
  // "=" and one digit at the end keep the digit; "=" with blanks at the end of the input
  // is a soft break.
  if (held_.size() == 2 && MimeHexValue(static_cast<unsigned char>(held_[1])) >= 0) out += held_[1];
  held_.clear();
}

void CMimeQuotedPrintableDecoder::GiveUp(std::string& out) {
  out.append(held_, 1, std::string::npos);
  held_.clear();
}

void CMimeQuotedPrintableDecoder::Take(char c, std::string& out) {
  if (held_.empty()) {
    if (c == '=') {
      held_ = "=";
    } else {
      out += c;
    }
    return;
  }
  const unsigned char uc = static_cast<unsigned char>(c);
  if (held_.size() == 1) {
    if (MimeHexValue(uc) >= 0 || IsBlank(c) || c == '\r') {
      held_ += c;
    } else if (c == '\n') {
      held_.clear();  // soft break
    } else {
      held_.clear();  // "=" dropped; the byte after it is read as usual
      Take(c, out);
    }
    return;
  }
  const int high = MimeHexValue(static_cast<unsigned char>(held_[1]));
  if (held_.size() == 2 && high >= 0) {
    const int low = MimeHexValue(uc);
    if (low >= 0) {
      out += static_cast<char>(high << 4 | low);
      held_.clear();
    } else {
      out += held_[1];
      held_.clear();
      Take(c, out);
    }
    return;
  }
  // held_ is "=", blanks, and maybe a CR.
  if (held_.back() == '\r') {
    if (c == '\n') {
      held_.clear();
    } else {
      GiveUp(out);
      Take(c, out);
    }
    return;
  }
  if (c == '\n') {
    held_.clear();
  } else if (c == '\r' || (IsBlank(c) && held_.size() <= kMaxHeldBlanks)) {
    held_ += c;
  } else {
    GiveUp(out);
    Take(c, out);
  }
}
