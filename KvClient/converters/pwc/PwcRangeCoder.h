#pragma once
// Byte-oriented binary range coder without carry: low and high are 16-bit values
// (their upper bits stay equal), and a byte is final once the top bytes of low
// and high agree. The decoder and the encoder expose the same Code() call so that
// one model drives either of them.
#include <cstdint>
#include <span>
#include <vector>

#include "KvClient/converters/pwc/PwcBitModel.h"
#include "KvClient/converters/pwc/PwcError.h"

namespace kv::pwc {

// Where the decoder's bytes come from. ReadByte returns 0..255, or -1 at the end.
class PwcByteSource {
 public:
  virtual ~PwcByteSource() = default;
  virtual int ReadByte() = 0;
};

// A byte source over a span; counts what it handed out.
class SpanByteSource : public PwcByteSource {
 public:
  explicit SpanByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int ReadByte() override { return pos_ < bytes_.size() ? bytes_[pos_++] : -1; }
  size_t consumed() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class RangeDecoder {
 public:
  static constexpr bool kEncoding = false;

  RangeDecoder(PwcByteSource& source, int threshold) : source_(&source), threshold_(threshold) {}

  bool DecodeBit(BitModel& m) {
    while ((high_ & ~0xFFu) <= low_) {
      const int b = source_->ReadByte();
      if (b < 0) throw PwcCodecError("coded data ended early");
      code_ = (code_ << 8) | static_cast<uint32_t>(b);
      low_ <<= 8;
      high_ = (high_ << 8) | 0xFFu;
    }
    const uint32_t split = low_ + (((Split(m) + 1u) * (high_ - low_)) >> 8);
    const bool bit = split < code_;
    if (bit)
      low_ = split + 1;
    else
      high_ = split;
    UpdateModel(m, bit, threshold_);
    ++bits_;
    return bit;
  }

  // The model-facing call: the wanted bit is what the encoder would code; ignored here.
  bool Code(BitModel& m, bool /*wanted*/) { return DecodeBit(m); }

  int64_t bits() const { return bits_; }

 private:
  PwcByteSource* source_;
  int threshold_;
  uint32_t low_ = 0;
  uint32_t high_ = 0;
  uint32_t code_ = 0;
  int64_t bits_ = 0;
};

class RangeEncoder {
 public:
  static constexpr bool kEncoding = true;

  RangeEncoder(std::vector<uint8_t>& out, int threshold) : out_(&out), threshold_(threshold) {}

  void EncodeBit(BitModel& m, bool bit) {
    Renormalise();
    const uint8_t p = Split(m);
    // A model that gives the whole range to 0 cannot carry a 1; coding one would
    // leave low above high for good.
    if (bit && p == 255) throw PwcCodecError("bit 1 under a model that excludes it");
    const uint32_t split = low_ + (((p + 1u) * (high_ - low_)) >> 8);
    if (bit)
      low_ = split + 1;
    else
      high_ = split;
    UpdateModel(m, bit, threshold_);
    ++bits_;
  }

  bool Code(BitModel& m, bool wanted) {
    EncodeBit(m, wanted);
    return wanted;
  }

  // Writes the last two bytes; the decoder reads exactly the bytes written.
  void Flush() {
    out_->push_back(static_cast<uint8_t>(low_ >> 8));
    out_->push_back(static_cast<uint8_t>(low_));
    low_ = 0;
    high_ = 0xFFFF;
  }

  int64_t bits() const { return bits_; }

 private:
  void Renormalise() {
    while ((high_ & ~0xFFu) <= low_) {
      out_->push_back(static_cast<uint8_t>(high_ >> 8));
      high_ = (high_ << 8) | 0xFFu;
      low_ <<= 8;
    }
  }

  std::vector<uint8_t>* out_;
  int threshold_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFF;
  int64_t bits_ = 0;
};

}  // namespace kv::pwc
