#pragma once
// The packet-header bit reader: bits most significant first, with the bit stuffing
// of packet headers (after a 0xFF byte only 7 bits of the next byte are used).
// When its source runs out it throws a pointer to itself, which the packet reader
// catches.
#include <cstddef>
#include <cstdint>

namespace kv {

// Where packet-header bytes come from (the main reader or a packed-header stream).
class jd_header_source {
 public:
  virtual ~jd_header_source() = default;
  // The next byte; false at the end of the data.
  virtual bool get_byte(std::uint8_t& byte) = 0;
};

// Packet-header bytes from memory.
class jd_span_header_source : public jd_header_source {
 public:
  jd_span_header_source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool get_byte(std::uint8_t& byte) override {
    if (at_ >= size_) return false;
    byte = data_[at_++];
    return true;
  }
  std::size_t position() const { return at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class jd_header_in {
 public:
  explicit jd_header_in(jd_header_source* source) : source_(source) {}

  // n bits (n <= 24), most significant first. Throws `this` when the source ends.
  std::uint32_t get_bits(int n) {
    std::uint32_t value = 0;
    while (n-- > 0) value = (value << 1) | get_bit();
    return value;
  }
  int get_bit() {
    if (bits_left_ == 0) fetch();
    --bits_left_;
    return (byte_ >> bits_left_) & 1;
  }
  // Ends a packet header: a header whose last byte was 0xFF has one more (stuffed)
  // byte to read. The next header starts on a fresh byte.
  void finish() {
    if (byte_ == 0xFF) fetch();
    bits_left_ = 0;
    byte_ = 0;
  }

 private:
  void fetch() {
    std::uint8_t next;
    if (!source_->get_byte(next)) throw this;
    bits_left_ = byte_ == 0xFF ? 7 : 8;
    byte_ = next;
  }

  jd_header_source* source_;
  std::uint32_t byte_ = 0;
  int bits_left_ = 0;
};

}  // namespace kv
