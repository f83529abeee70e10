/*
 * Gives a fixed memory buffer stdio-like reads, writes, seeks and little-endian integers, all
 * through one position, place_. Block reads and writes stop at size_ and return the bytes moved,
 * while byte calls return -1 at the end. Every write raises the high-water mark through
 * RaiseHighWater.
 */
#include "MemFile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::size_t MemFile::Read(void* out, std::size_t size, std::size_t count) {
  if (place_ >= size_ || size == 0 || count == 0) return 0;
  // A product that would overflow becomes SIZE_MAX, so Remaining() alone limits the copy. The
  // result counts bytes, not items: 3 items of 4 bytes with 10 bytes left returns 10.
  std::size_t want = (count > SIZE_MAX / size) ? SIZE_MAX : size * count;
  std::size_t n = want < Remaining() ? want : Remaining();
  std::memcpy(out, buffer_ + place_, n);
  place_ += static_cast<std::uint32_t>(n);
  return n;
}

std::size_t MemFile::Write(const void* data, std::size_t size, std::size_t count) {
  if (place_ >= size_ || size == 0 || count == 0) return 0;
  std::size_t want = (count > SIZE_MAX / size) ? SIZE_MAX : size * count;
  std::size_t n = want < Remaining() ? want : Remaining();
  std::memcpy(buffer_ + place_, data, n);
  place_ += static_cast<std::uint32_t>(n);
  RaiseHighWater();
  return n;
}

int MemFile::PutByte(int byte) {
  if (place_ >= size_) return -1;
  buffer_[place_++] = static_cast<std::uint8_t>(byte);
  RaiseHighWater();
  // Returns the byte as stored: PutByte(0x1FF) stores and returns 0xFF.
  return byte & 0xFF;
}

int MemFile::GetByte() {
  if (place_ >= size_) return -1;
  return buffer_[place_++];
}

int MemFile::UngetByte(int byte) {
  // Steps back over the last byte and writes `byte` there only when it differs, so ungetting the
  // byte just read leaves the buffer untouched.
  if (place_ == 0 || byte < 0) return -1;
  --place_;
  if (place_ < size_ && buffer_[place_] != static_cast<std::uint8_t>(byte)) {
    buffer_[place_] = static_cast<std::uint8_t>(byte);
  }
  return byte & 0xFF;
}

int MemFile::Print(const char* format, ...) {
  char area[kMaxPrintBytes];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(area, sizeof area, format, args);
  va_end(args);
  if (n < 0) return -1;
  // vsnprintf returns the untruncated length, so the write is cut to kMaxPrintBytes - 1 bytes when
  // the text did not fit.
  std::size_t len = static_cast<std::size_t>(n) < sizeof area ? static_cast<std::size_t>(n) : sizeof area - 1;
  return static_cast<int>(Write(area, 1, len));
}

char* MemFile::ReadLine(char* out, int count) {
  if (place_ >= size_ || count <= 0) return nullptr;
  int n = 0;
  // Stops before a newline without taking it, and after count - 1 characters so the terminator
  // still fits.
  while (n < count - 1 && place_ < size_ && buffer_[place_] != '\n') {
    out[n++] = static_cast<char>(buffer_[place_++]);
  }
  out[n] = '\0';
  return out;
}

long MemFile::Seek(long offset, int origin) {
  long base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<long>(place_); break;
    case 2: base = static_cast<long>(size_); break;
    default: return -1;
  }
  long target = base + offset;
  // Targets past size_ are accepted if they fit in 32 bits; later reads and writes then move
  // nothing.
  if (target < 0 || target > static_cast<long>(UINT32_MAX)) return -1;
  place_ = static_cast<std::uint32_t>(target);
  return target;
}

long MemFile::ReadLe16() {
  int lo = GetByte();
  if (lo < 0) return -1;
  int hi = GetByte();
  if (hi < 0) return -1;
  // Little-endian: the bytes 0x34 then 0x12 give 0x1234.
  return lo | (hi << 8);
}

long MemFile::ReadLe32() {
  long lo = ReadLe16();
  if (lo < 0) return -1;
  long hi = ReadLe16();
  if (hi < 0) return -1;
  // The bytes 78 56 34 12 read as 0x12345678.
  return static_cast<long>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
}

bool MemFile::WriteLe16(std::uint32_t value) {
  return PutByte(value & 0xFF) >= 0 && PutByte((value >> 8) & 0xFF) >= 0;
}

bool MemFile::WriteLe32(std::uint32_t value) {
  // The low half goes first, so 0x12345678 is written as 78 56 34 12.
  return WriteLe16(value & 0xFFFF) && WriteLe16(value >> 16);
}
