#pragma once
// A buffered reader over a source: whole lines, counted reads, and a side string of
// text with its own delimiter that some reads take first.
#include <string>
#include <string_view>

#include "CStreamBase.h"
#include "CStreamBuffer.h"

class CStream : public virtual CStreamBase {
 public:
  CStream() = default;
  ~CStream() override = default;

  // Side string and flags back to their first state; the buffer reset.
  void Reset() override;
  bool ReadLine(std::string& out) override { return ReadLineRefill(out); }
  size_t ReadBytes(size_t n, std::string& out) override { return ReadBytesRefill(n, out); }
  bool ReadSideLine(std::string& out) override;
  size_t ReadUpTo(size_t n, std::string& out) override;
  size_t ReadEverything(std::string& out) override;

  virtual bool HasDelimiter() const { return buffer_.HasDelimiter(); }
  virtual bool HasBytes(size_t n) const { return buffer_.HasBytes(n); }
  virtual bool HoldsBytes(size_t n) const { return buffer_.HoldsBytes(n); }
  // n bytes from index `from`, refilling until the buffer holds them or the source ends.
  virtual size_t ReadBytesAt(size_t from, size_t n, std::string& out);
  // n unread bytes, refilling until they are there or the source ends.
  virtual size_t ReadBytesRefill(size_t n, std::string& out);
  virtual bool ReadLineRefill(std::string& out);
  virtual size_t ReadBytesDiscard(size_t n, std::string& out);
  virtual bool ReadLineDiscard(std::string& out);
  virtual bool CopyLineAt(size_t from, std::string& out);
  virtual size_t ReadAllDiscard(std::string& out) { return buffer_.ReadAllDiscard(out); }
  virtual bool FindDelimiter(size_t from, size_t& end) const { return buffer_.FindDelimiter(from, end); }
  // The first min(n, length) bytes of the side string move to `out`.
  virtual size_t TakeSideBytes(size_t n, std::string& out);
  // The side string's text before its delimiter moves to `out`; the delimiter is dropped.
  virtual bool TakeSideLine(std::string& out);
  virtual void SetData(std::string_view text);
  virtual void AppendData(std::string_view text);

  CStreamBuffer& Buffer() { return buffer_; }
  const CStreamBuffer& Buffer() const { return buffer_; }
  std::string& Side() { return side_; }
  const std::string& SideDelimiter() const { return sideDelimiter_; }
  bool SetSideDelimiter(std::string_view delimiter);

  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = true;

 protected:
  // One raw read of at most kRefillBytes appended to the buffer; false when the source
  // gave nothing.
  bool Refill();

 private:
  std::string side_;
  std::string sideDelimiter_ = "\n";
  CStreamBuffer buffer_;
};
