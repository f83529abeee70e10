#pragma once
// Bit-level reading and writing on a MemFile, most significant bit first.
#include <cstdint>

class MemFile;

class BitReader {
 public:
  explicit BitReader(MemFile& file) : file_(file) {}
  // The next n (1..24) bits, or -1 when the stream ends first.
  long Read(int n);
  // Whole bytes taken from the stream so far.
  std::uint32_t bytes_taken() const { return bytes_; }

 private:
  MemFile& file_;
  std::uint32_t accum_ = 0;
  int bits_ = 0;
  std::uint32_t bytes_ = 0;
};

class BitWriter {
 public:
  explicit BitWriter(MemFile& file) : file_(file) {}
  // Appends the low n (1..24) bits of value; false when the stream is full.
  bool Write(int n, std::uint32_t value);
  // Writes a partial last byte left-aligned; false when the stream is full.
  bool Close();
  std::uint32_t bytes_written() const { return bytes_; }

 private:
  MemFile& file_;
  std::uint32_t accum_ = 0;
  int bits_ = 0;
  std::uint32_t bytes_ = 0;
};
