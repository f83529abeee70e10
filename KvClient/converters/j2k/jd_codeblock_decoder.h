#pragma once
// The tier-1 decoder of ISO/IEC 15444-1 Annex D: turns the coding passes of one
// code-block into quantised sample magnitudes and signs, with the six mode switches
// (BYPASS, RESET, RESTART, CAUSAL, ERTERM, SEGMARK) and the resilient and fussy
// error policies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_arith_decoder.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"

namespace kv {

// What decoding code-blocks may cost: the decoder charges every block the passes it
// ran times its samples, and fails the decode when a charge is refused.
class jd_work_meter {
 public:
  virtual ~jd_work_meter() = default;
  // False when this much more work is not allowed.
  virtual bool charge(std::uint64_t sample_passes) = 0;
};

class jd_codeblock_decoder {
 public:
  static constexpr int kNumContexts = 18;
  // Largest block side the standard allows.
  static constexpr int kMaxBlockSide = 1024;
  // What the coding passes of one block may cost (passes x samples) by its code
  // bytes: one pass over the largest block whatever it holds, and eight such passes
  // a byte. A packet header may announce the most passes for every block almost for
  // free; passes without bytes behind them cost decoding time yet carry nothing, so
  // the passes beyond this are left out, as if the stream had been truncated there.
  // Real coders' blocks stay inside it: flat blocks of 16-bit pictures, 46 passes
  // in 9 bytes, take 0.63 of it; photographs at every rate under a quarter.
  static constexpr std::uint64_t kFreeBlockWork = 4096;
  static constexpr std::uint64_t kBlockWorkPerByte = 8 * 4096;
  // Bytes of padding a segment's decoder may meet by the coder's design: the
  // terminating marker's (at most two in complete peer segments of every kind,
  // sparse and flat pictures and every mode switch included).
  static constexpr int kTerminationPadding = 3;
  // What each further byte of padding met costs, in passes x samples: what a byte
  // of the block buys. A segment cut short by a rate is decoded to its last pass,
  // from the padding where its bytes end, as the peers decode it: one block of a
  // peer stream may meet tens of bytes of it, but a whole stream under one for
  // every 40 of its bytes. A stream without the bytes for its passes meets
  // hundreds a segment, block after block, so it spends its budget long before it
  // could cost more than a real one of its size.
  static constexpr std::uint64_t kPaddingWork = kBlockWorkPerByte;

  // Null when memory runs out.
  static std::unique_ptr<jd_codeblock_decoder> create();
  virtual ~jd_codeblock_decoder() = default;

  // Fills the record's sample buffer from its passes. Raises a decoder error for
  // impossible block dimensions, and in fussy mode for a corrupt segment.
  virtual void decode(jd_codeblock_record& block);

  // Charges every decoded block to `meter` (not owned; null: no limit).
  void set_work_meter(jd_work_meter* meter) { meter_ = meter; }
  // The passes decoded at most of a block of `samples` whose passes carry `bytes`.
  static int passes_for_bytes(std::size_t bytes, int samples);

 protected:
  jd_codeblock_decoder() = default;

 private:
  struct Outcome {
    bool corrupt = false;
    int keep_passes = 0;  // passes to keep when corrupt
  };
  Outcome decode_passes(jd_codeblock_record& block, int passes, int max_passes);
  void reset_contexts();

  template <bool Raw>
  void significance_pass(jd_codeblock_record& block, int plane);
  template <bool Raw>
  void refinement_pass(jd_codeblock_record& block, int plane);
  void cleanup_pass(jd_codeblock_record& block, int plane);
  // Closes the arithmetic decoder's segment (see jd_arith_decoder::finish), counting
  // the padding it met past its termination.
  bool finish_segment(bool check);

  // Per-sample state, laid out like the samples: stripes of four rows, each stored
  // column by column (the four samples of a stripe column side by side), with a
  // border of one column each side and one stripe above and below.
  enum : std::uint8_t { kSig = 1, kVisited = 2, kDue = 4, kRefined = 16 };
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(((y >> 2) + 1) * stripe_step_ + (x + 1) * 4 + (y & 3));
  }

  std::vector<std::uint8_t> flags_;
  // The 9-bit significance neighbourhood of each sample and the signs of its four
  // direct neighbours, kept up to date as samples become significant.
  std::vector<std::uint16_t> neighbours_;
  int stripe_step_ = 0;  // entries from a stripe to the next
  int rows_ = 0;
  int columns_ = 0;
  bool causal_ = false;
  const std::uint8_t* zc_table_ = nullptr;
  jd_arith_decoder coder_;
  jd_mq_context contexts_[kNumContexts];
  jd_work_meter* meter_ = nullptr;
  // By the last decode_passes: passes run, and padding bytes met past the
  // termination of their segments.
  int passes_run_ = 0;
  std::uint64_t padding_run_ = 0;
};

}  // namespace kv
