/*
 * A buffered reader that takes bytes from the source's RawRead in chunks of at most kRefillBytes.
 * It keeps two stores. The first is the CStreamBuffer, used by the line and count reads. The
 * second is a side string, split by its own delimiter, which ReadSideLine fills and which ReadUpTo
 * and ReadEverything drain first. The Refill-based reads loop until the buffer can answer or a raw
 * read returns 0. The Discard variants then erase the consumed prefix.
 */
#include "CStream.h"

#include <algorithm>

void CStream::Reset() {
  side_.clear();
  sideDelimiter_ = "\n";
  flag1 = false;
  flag2 = false;
  flag3 = true;
  buffer_.Reset();
}

bool CStream::Refill() {
  char chunk[kRefillBytes];
  // Reading into a stack chunk grows the buffer only by what the source gave. The min keeps the
  // append inside the chunk if a source reports more than was asked.
  size_t n = RawRead(chunk, sizeof chunk);
  if (n == 0) return false;
  buffer_.MutableData().append(chunk, std::min(n, sizeof chunk));
  return true;
}

bool CStream::ReadSideLine(std::string& out) {
  // Raw reads go to the side string, not the buffer, so buffered data is untouched, and the split
  // is retried after each append. When the source ends first, the bytes already gathered stay in
  // the side string.
  while (!TakeSideLine(out)) {
    char chunk[kRefillBytes];
    size_t n = RawRead(chunk, sizeof chunk);
    if (n == 0) return false;
    side_.append(chunk, std::min(n, sizeof chunk));
  }
  return true;
}

size_t CStream::ReadBytesAt(size_t from, size_t n, std::string& out) {
  // This refills until the buffer's total length, not its unread part, reaches from + n. For
  // example, from 10 with n 5 needs 15 bytes of data. If the source ends first, the copy is
  // shorter.
  while (buffer_.Data().size() < from + n && Refill()) {
  }
  return buffer_.CopyBytes(from, n, out);
}

size_t CStream::ReadBytesRefill(size_t n, std::string& out) {
  while (!buffer_.HasBytes(n) && Refill()) {
  }
  return buffer_.ReadBytes(n, out);
}

bool CStream::ReadLineRefill(std::string& out) {
  // A line split across raw reads is found once the chunk holding its delimiter has been appended.
  // The read position does not move until then.
  while (!buffer_.ReadLine(out)) {
    if (!Refill()) return false;
  }
  return true;
}

size_t CStream::ReadBytesDiscard(size_t n, std::string& out) {
  size_t count = ReadBytesRefill(n, out);
  // Discarding after the read drops the consumed bytes, so the buffer does not grow with
  // everything ever read.
  buffer_.Discard();
  return count;
}

bool CStream::ReadLineDiscard(std::string& out) {
  bool ok = ReadLineRefill(out);
  buffer_.Discard();
  return ok;
}

bool CStream::CopyLineAt(size_t from, std::string& out) {
  while (!buffer_.CopyLine(from, out)) {
    if (!Refill()) return false;
  }
  return true;
}

size_t CStream::ReadUpTo(size_t n, std::string& out) {
  // Bytes come in a fixed order: the side string, then the buffer's unread bytes, then raw reads,
  // each only for what is still missing. For example, n 10 with 3 side bytes and 4 buffered leaves
  // 3 for raw reads.
  out.clear();
  TakeSideBytes(n, out);
  if (out.size() < n) {
    std::string buffered;
    buffer_.ReadBytes(n - out.size(), buffered);
    buffer_.Discard();
    out += buffered;
  }
  char chunk[kRefillBytes];
  while (out.size() < n) {
    // Each raw read asks only for the shortfall, capped at the chunk size, so nothing past n is
    // taken from the source.
    size_t got = RawRead(chunk, std::min(n - out.size(), sizeof chunk));
    if (got == 0) break;
    out.append(chunk, got);
  }
  return out.size();
}

size_t CStream::ReadEverything(std::string& out) {
  // This uses the same order as ReadUpTo with no limit. The result is appended to what out already
  // held, and the return value is out's whole length.
  out += side_;
  side_.clear();
  buffer_.ReadAllDiscard(out);
  char chunk[kRefillBytes];
  while (size_t got = RawRead(chunk, sizeof chunk)) out.append(chunk, std::min(got, sizeof chunk));
  return out.size();
}

size_t CStream::TakeSideBytes(size_t n, std::string& out) {
  size_t count = std::min(n, side_.size());
  out.append(side_, 0, count);
  side_.erase(0, count);
  return count;
}

bool CStream::TakeSideLine(std::string& out) {
  // Example: side "ab\r\ncd" with delimiter "\r\n" gives "ab" and leaves "cd".
  size_t d = side_.find(sideDelimiter_);
  if (d == std::string::npos) return false;
  out.assign(side_, 0, d);
  side_.erase(0, d + sideDelimiter_.size());
  return true;
}

void CStream::SetData(std::string_view text) {
  buffer_.Clear();
  // Clearing before the assign resets the read position, so the new text is read from its start;
  // the delimiter is kept.
  buffer_.MutableData().assign(text);
}

void CStream::AppendData(std::string_view text) { buffer_.MutableData().append(text); }

bool CStream::SetSideDelimiter(std::string_view delimiter) {
  // An empty delimiter would match at index 0 of any side string.
  if (delimiter.empty()) return false;
  sideDelimiter_ = delimiter;
  return true;
}
