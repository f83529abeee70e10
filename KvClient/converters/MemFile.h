#pragma once
// A stream over a caller's memory buffer with the operations of a stdio stream,
// so that the image stages read and write the buffers of a ConvStream without
// files. Writes past the end are cut at the buffer's size; reads past it give
// -1 or fewer bytes.
#include <cstddef>
#include <cstdint>

class MemFile {
 public:
  static constexpr std::uint32_t kSignature = 0x6B761402;
  static constexpr std::size_t kMaxPrintBytes = 4096;

  MemFile(std::uint8_t* buffer, std::uint32_t size) : buffer_(buffer), size_(size) {}
  virtual ~MemFile() = default;
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Copies up to size*count bytes; returns the bytes copied.
  std::size_t Read(void* out, std::size_t size, std::size_t count);
  // Copies up to size*count bytes, cut at the end; returns the bytes copied.
  std::size_t Write(const void* data, std::size_t size, std::size_t count);
  // The byte written (0..255), or -1 at the end.
  int PutByte(int byte);
  // The next byte (0..255), or -1 at the end.
  int GetByte();
  // Steps back and stores the byte there, so that the next GetByte returns it;
  // -1 at the start.
  int UngetByte(int byte);
  bool AtEnd() const { return place_ >= size_; }
  // Formats (at most kMaxPrintBytes) and writes; returns the bytes written.
  int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Copies bytes up to (not including) the next line feed, at most count - 1,
  // and a terminating zero; null when the place is at the end.
  char* ReadLine(char* out, int count);
  // origin 0: from the start, 1: from the place, 2: from the end; -1 for any
  // other origin or a place that would fall before the start. Returns the new place.
  long Seek(long offset, int origin);
  long Tell() const { return static_cast<long>(place_); }

  // Little-endian integers; the reads give -1 when a byte is missing, the
  // writes false when the buffer is full.
  long ReadLe16();
  long ReadLe32();
  bool WriteLe16(std::uint32_t value);
  bool WriteLe32(std::uint32_t value);

  std::uint8_t* buffer() const { return buffer_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t place() const { return place_; }
  // The highest place written so far.
  std::uint32_t high_water() const { return high_; }
  std::uint32_t Remaining() const { return place_ < size_ ? size_ - place_ : 0; }
  std::uint32_t signature() const { return signature_; }

 private:
  void RaiseHighWater() {
    if (place_ > high_) high_ = place_;
  }

  std::uint8_t* buffer_;
  std::uint32_t size_;
  std::uint32_t place_ = 0;
  std::uint32_t high_ = 0;
  std::uint32_t signature_ = kSignature;
};
