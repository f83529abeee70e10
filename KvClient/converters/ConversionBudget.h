#pragma once
// What one conversion may decode, by the size of its input: a fixed allowance
// plus an amount per input byte, of two kinds. Image samples: a few bytes that
// declare a huge image must not buy seconds of decoding; an image over the
// budget fails its conversion before any of it is decoded. Code-block work (a
// coding pass over one sample): packet headers may announce many passes for
// every code-block in a few bits each, so the passes that the decoder runs (and
// the marker padding it meets past a block's bytes) are paid for as they come,
// and the decode fails once they are used up. A movie shares one budget among
// all its bitmaps.
#include <atomic>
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
  // Code-block work: the free samples decoded in a dozen passes each...
  static constexpr std::uint64_t kFreeWork = 12 * kFreeSamples;
  // ...and per input byte what a code-block's bytes may buy (eight passes over the
  // largest block). Real coders' streams need far less of it on photographs (about
  // 200), but flat and sparse pictures cost their passes in almost no bytes: up to
  // 7,200 for 8-bit and 14,300 for 16-bit samples from opj_compress -n 1. Streams
  // that announce passes without the bytes for them pay for the padding they decode
  // (see jd_codeblock_decoder::kPaddingWork) and run out of it.
  static constexpr std::uint64_t kWorkPerInputByte = 8 * 4096;

  explicit ConversionBudget(std::uint64_t input_bytes)
      : remaining_(Allowance(kFreeSamples, kSamplesPerInputByte, input_bytes) / Divisor()),
        remaining_work_(Allowance(kFreeWork, kWorkPerInputByte, input_bytes) / Divisor()) {}

  // Divides the allowances of every budget made from now on (1: the product's).
  // Fuzz targets run each input under the sanitizers, tens of times slower than
  // the product: they divide, so that no input within its budget runs for long.
  static void SetAllowanceDivisor(std::uint32_t divisor) {
    divisor_.store(divisor > 0 ? divisor : 1, std::memory_order_relaxed);
  }

  // Takes `samples`; false, taking nothing, when fewer remain.
  bool Spend(std::uint64_t samples) { return Take(remaining_, samples); }
  std::uint64_t Remaining() const { return remaining_; }
  // Takes code-block work (passes x samples); false, taking nothing, when less remains.
  bool SpendWork(std::uint64_t sample_passes) { return Take(remaining_work_, sample_passes); }
  std::uint64_t RemainingWork() const { return remaining_work_; }

 private:
  static constexpr std::uint64_t Allowance(std::uint64_t free, std::uint64_t per_byte, std::uint64_t bytes) {
    return free + (bytes > (UINT64_MAX - free) / per_byte ? UINT64_MAX - free : bytes * per_byte);
  }
  static bool Take(std::uint64_t& from, std::uint64_t amount) {
    if (amount > from) return false;
    from -= amount;
    return true;
  }

  static std::uint64_t Divisor() { return divisor_.load(std::memory_order_relaxed); }

  static inline std::atomic<std::uint32_t> divisor_{1};

  std::uint64_t remaining_;
  std::uint64_t remaining_work_;
};
