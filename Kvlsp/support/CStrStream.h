#pragma once
// A stream whose bytes are fed in as text (SetData, AppendData, the side string); its
// source never yields anything. Optionally its text is followed by a run of a fill
// character up to a total length and then a tail, which the padded reads continue into.
#include <algorithm>

#include "CStream.h"

class CStrStream : public CStream {
 public:
  CStrStream() = default;
  explicit CStrStream(std::string_view text) { SetData(text); }

  // A text stream keeps its text over a reset.
  void Reset() override {}
  size_t RawRead(char*, size_t) override { return 0; }

  // The read position, to be put back when a reader finds its unit incomplete.
  size_t SavePosition() const { return Buffer().Position(); }
  bool RestorePosition(size_t position) { return Buffer().SetPosition(position); }

  void SetPadding(char fill, size_t totalLength, std::string_view tail) {
    fill_ = fill;
    totalLength_ = totalLength;
    tail_ = tail;
    padRead_ = 0;
  }
  // Bytes not yet read: the text's and, once padding is set, the fill's and tail's.
  size_t Unread() const { return Buffer().Unread() + PadLength() - padRead_; }

  // Up to n bytes from the position on, through the text, the fill and the tail,
  // appended to `out`.
  size_t ReadPadded(size_t n, std::string& out) {
    std::string text;
    size_t got = Buffer().ReadBytes(n, text);
    out += text;
    while (got < n && padRead_ < PadLength()) {
      out.push_back(PadByte(padRead_++));
      ++got;
    }
    return got;
  }
  // The text not yet read and the tail not yet read; fill not yet read is skipped.
  size_t ReadRestSkippingFill(std::string& out) {
    const size_t before = out.size();
    std::string text;
    Buffer().ReadAll(text);
    out += text;
    const size_t fillEnd = FillLength();
    if (padRead_ < fillEnd) padRead_ = fillEnd;
    while (padRead_ < PadLength()) out.push_back(PadByte(padRead_++));
    return out.size() - before;
  }

 private:
  size_t FillLength() const {
    const size_t text = Buffer().Data().size();
    return totalLength_ > text + tail_.size() ? totalLength_ - tail_.size() - text : 0;
  }
  size_t PadLength() const { return totalLength_ == 0 && tail_.empty() ? 0 : FillLength() + tail_.size(); }
  char PadByte(size_t at) const { return at < FillLength() ? fill_ : tail_[at - FillLength()]; }

  char fill_ = ' ';
  size_t totalLength_ = 0;
  std::string tail_;
  size_t padRead_ = 0;
};
