#pragma once
// The image samples one conversion may decode: a fixed allowance plus an amount
// per input byte. Conversions run on the engine thread, which serves every
// browser, so a few bytes that declare a huge image must not buy seconds of
// decoding; an image over the budget fails its conversion before any of it is
// decoded. A movie shares one budget among all its bitmaps.
#include <cstdint>

class ConversionBudget {
 public:
  // A 1024x1024 grey or 590x590 colour image whatever the input size.
  static constexpr std::uint64_t kFreeSamples = std::uint64_t{1} << 20;
  // Far beyond any real compression ratio (32768:1 for 8-bit samples).
  static constexpr std::uint64_t kSamplesPerInputByte = 4096;
  // What a tile costs beyond its samples, counted as samples (a tile without
  // data costs as much to set up as a few thousand samples to decode; a real
  // tile brings at least its tile-part header's bytes).
  static constexpr std::uint64_t kSamplesPerTile = 4096;

  explicit ConversionBudget(std::uint64_t input_bytes)
      : remaining_(kFreeSamples + (input_bytes > (UINT64_MAX - kFreeSamples) / kSamplesPerInputByte
                                       ? UINT64_MAX - kFreeSamples
                                       : input_bytes * kSamplesPerInputByte)) {}

  // Takes `samples`; false, taking nothing, when fewer remain.
  bool Spend(std::uint64_t samples) {
    if (samples > remaining_) return false;
    remaining_ -= samples;
    return true;
  }
  std::uint64_t Remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};
