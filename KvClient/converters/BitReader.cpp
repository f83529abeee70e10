/*
 * Packs and unpacks bit fields most significant bit first through a 32-bit accumulator over a
 * MemFile. Limiting n to 24 keeps at most 23 pending bits plus one new byte within 32 bits.
 */
#include "BitReader.h"

#include "MemFile.h"

long BitReader::Read(int n) {
  if (n < 1 || n > 24) return -1;
  while (bits_ < n) {
    int byte = file_.GetByte();
    if (byte < 0) return -1;
    accum_ = (accum_ << 8) | static_cast<std::uint32_t>(byte);
    bits_ += 8;
    ++bytes_;
  }
  bits_ -= n;
  std::uint32_t value = (accum_ >> bits_) & ((1u << n) - 1);
  accum_ &= (1u << bits_) - 1;
  return static_cast<long>(value);
}

bool BitWriter::Write(int n, std::uint32_t value) {
  if (n < 1 || n > 24) return false;
  accum_ = (accum_ << n) | (value & ((1u << n) - 1));
  bits_ += n;
  while (bits_ >= 8) {
    bits_ -= 8;
    if (file_.PutByte(static_cast<int>((accum_ >> bits_) & 0xFF)) < 0) return false;
    ++bytes_;
  }
  accum_ &= (1u << bits_) - 1;
  return true;
}

bool BitWriter::Close() {
  if (bits_ == 0) return true;
  // The last partial byte is padded with zero low bits: three pending bits 101 become 10100000.
  int byte = static_cast<int>((accum_ << (8 - bits_)) & 0xFF);
  bits_ = 0;
  accum_ = 0;
  if (file_.PutByte(byte) < 0) return false;
  ++bytes_;
  return true;
}
