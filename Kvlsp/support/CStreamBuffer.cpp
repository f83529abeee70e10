/*
 * Keeps the received bytes in one string with a read position into it. Reads either copy from a
 * given index, leaving the position, or consume from the position. Discard later erases the
 * consumed prefix and puts the position back to 0. Line operations search for the delimiter
 * string, so a line is complete only once its whole delimiter has arrived.
 */
#include "CStreamBuffer.h"

#include <algorithm>

void CStreamBuffer::Reset() {
  data_.clear();
  delimiter_ = "\n";
  position_ = 0;
}

void CStreamBuffer::Clear() {
  data_.clear();
  position_ = 0;
}

bool CStreamBuffer::FindDelimiter(size_t from, size_t& end) const {
  // An index past the end gives false without a search. An index equal to the length searches and
  // finds nothing.
  if (from > data_.size()) return false;
  size_t d = NextDelimiter(from);
  if (d == std::string::npos || d + delimiter_.size() >= data_.size()) return false;
  end = d + delimiter_.size();
  return true;
}

bool CStreamBuffer::FindDelimiterFromPosition(size_t& end) const { return FindDelimiter(position_, end); }

bool CStreamBuffer::HasDelimiter() const { return NextDelimiter(position_) != std::string::npos; }

bool CStreamBuffer::SkipDelimited() {
  size_t d = NextDelimiter(position_);
  if (d == std::string::npos) return false;
  position_ = d + delimiter_.size();
  return true;
}

// The subtraction relies on the position never passing the data length, which ReadBytes, ReadLine,
// SkipBytes and SetPosition keep.
bool CStreamBuffer::HasBytes(size_t n) const { return n <= data_.size() - position_; }

bool CStreamBuffer::SkipBytes(size_t n) {
  if (!HasBytes(n)) return false;
  position_ += n;
  return true;
}

bool CStreamBuffer::HoldsBytes(size_t n) const { return n <= data_.size() - position_; }

size_t CStreamBuffer::CopyBytes(size_t from, size_t n, std::string& out) const {
  // A start at or past the end gives an empty out and 0. Otherwise the count is clipped to what
  // remains: 8 bytes of data, from 6, n 5 copies 2.
  if (from >= data_.size()) {
    out.clear();
    return 0;
  }
  out.assign(data_, from, std::min(n, data_.size() - from));
  return out.size();
}

size_t CStreamBuffer::ReadBytes(size_t n, std::string& out) {
  size_t count = CopyBytes(position_, n, out);
  position_ += count;
  return count;
}

bool CStreamBuffer::ReadLine(std::string& out) {
  size_t d = NextDelimiter(position_);
  if (d == std::string::npos) return false;
  // Example: data "ab\ncd" at position 0 gives out "ab" and position 3; the delimiter is skipped
  // but not copied.
  out.assign(data_, position_, d - position_);
  position_ = d + delimiter_.size();
  return true;
}

size_t CStreamBuffer::ReadBytesDiscard(size_t n, std::string& out) {
  size_t count = ReadBytes(n, out);
  Discard();
  return count;
}

bool CStreamBuffer::ReadLineDiscard(std::string& out) {
  if (!ReadLine(out)) return false;
  Discard();
  return true;
}

bool CStreamBuffer::CopyLine(size_t from, std::string& out) const {
  if (from > data_.size()) return false;
  size_t d = NextDelimiter(from);
  if (d == std::string::npos) return false;
  out.assign(data_, from, d - from);
  return true;
}

size_t CStreamBuffer::ReadAll(std::string& out) {
  // This appends rather than assigns, so the returned length includes what out held before.
  out.append(data_, position_, std::string::npos);
  position_ = data_.size();
  return out.size();
}

size_t CStreamBuffer::ReadAllDiscard(std::string& out) {
  size_t n = ReadAll(out);
  Discard();
  return n;
}

void CStreamBuffer::Discard() {
  // Indices saved before a Discard no longer point at the same bytes after it.
  data_.erase(0, position_);
  position_ = 0;
}

bool CStreamBuffer::SetDelimiter(std::string_view delimiter) {
  if (delimiter.empty()) return false;
  delimiter_ = delimiter;
  return true;
}
