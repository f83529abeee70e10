#pragma once
// What one conversion may cost, charged as the decoders incur it (a movie shares
// one budget among all its bitmaps). Three kinds, each for what decoding really
// costs; none refuses a picture for coding to few bytes:
// - Samples decoded (a PWC pixel counts as one): the most any one picture the
//   converters take may have, whatever the input's size. A flat or nearly empty
//   picture costs what its samples cost, as any other.
// - Tiles (of each component): setting one up costs work whatever its samples.
//   A tile of a real code-stream brings its tile-part header (14 bytes at
//   least), so tiles are bought by the input's bytes.
// - Code-block work (a coding pass over one sample): packet headers may announce
//   many passes for every code-block in a few bits each. The passes that the
//   decoder runs, and the marker padding it meets past a block's bytes, are paid
//   for as they come, and the decode fails once they are used up.
// Memory is charged by the conversions' ledger (ConversionMemory) and running
// time by whoever runs the conversion (ConversionStop).
#include <atomic>
#include <cstdint>

class ConversionBudget {
 public:
  // Samples: the largest picture the converters decode (width x height x
  // components), whatever the input size.
  static constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 28;
  // Tiles (one for each component): a few whatever the input size, then one for
  // each input byte (a real tile brings at least 14).
  static constexpr std::uint64_t kFreeTiles = 256;
  static constexpr std::uint64_t kTilesPerInputByte = 1;
  // Code-block work: a megapixel decoded in a dozen passes whatever the input...
  static constexpr std::uint64_t kFreeWork = 12 * (std::uint64_t{1} << 20);
  // ...and per input byte what a code-block's bytes may buy (eight passes over the
  // largest block). Real coders' streams need far less of it on photographs (about
  // 200), but flat and sparse pictures cost their passes in almost no bytes: up to
  // 7,200 for 8-bit and 14,300 for 16-bit samples from opj_compress -n 1. Streams
  // that announce passes without the bytes for them pay for the padding they decode
  // (see jd_codeblock_decoder::kPaddingWork) and run out of it.
  static constexpr std::uint64_t kWorkPerInputByte = 8 * 4096;

  explicit ConversionBudget(std::uint64_t input_bytes)
      : samples_(kMaxSamples / Divisor()),
        tiles_(Allowance(kFreeTiles, kTilesPerInputByte, input_bytes) / Divisor()),
        work_(Allowance(kFreeWork, kWorkPerInputByte, input_bytes) / Divisor()) {}

  // Divides the allowances of every budget made from now on (1: the product's).
  // Fuzz targets run each input under the sanitizers, tens of times slower than
  // the product: they divide, so that no input within its budget runs for long.
  static void SetAllowanceDivisor(std::uint32_t divisor) {
    divisor_.store(divisor > 0 ? divisor : 1, std::memory_order_relaxed);
  }

  // Each takes its amount; false, taking nothing, when less remains.
  bool Spend(std::uint64_t samples) { return Take(samples_, samples); }
  bool SpendTiles(std::uint64_t tiles) { return Take(tiles_, tiles); }
  // Code-block work: passes x samples.
  bool SpendWork(std::uint64_t sample_passes) { return Take(work_, sample_passes); }

  std::uint64_t Remaining() const { return samples_; }
  std::uint64_t RemainingTiles() const { return tiles_; }
  std::uint64_t RemainingWork() const { return work_; }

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

  std::uint64_t samples_;
  std::uint64_t tiles_;
  std::uint64_t work_;
};
