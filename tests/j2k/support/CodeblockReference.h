#pragma once
// Test-only reference for the code-block decoder: the same decoding written the
// plain way (one sample at a time, row-major state, the arithmetic decoder's own
// registers), for checking the decoder's fast paths against it.
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_arith_decoder.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"

namespace kvtest {

using kv::jd_arith_decoder;
using kv::jd_codeblock_record;
using kv::jd_mq_context;

class CodeblockReference {
 public:
  static constexpr int kNumContexts = 18;
  // Largest block side the standard allows.
  static constexpr int kMaxBlockSide = 1024;

  // Fills the record's sample buffer from its passes. Raises a decoder error for
  // impossible block dimensions, and in fussy mode for a corrupt segment.
  void decode(jd_codeblock_record& block);

 private:
  struct Outcome {
    bool corrupt = false;
    int keep_passes = 0;  // passes to keep when corrupt
  };
  Outcome decode_passes(jd_codeblock_record& block, int passes, int max_passes);
  void reset_contexts();
  int neighbourhood(int x, int y) const;
  void sign_context(int x, int y, int& context, int& flip) const;
  void become_significant(jd_codeblock_record& block, int x, int y, int sign, int plane);

  void significance_pass(jd_codeblock_record& block, int plane, bool raw);
  void refinement_pass(jd_codeblock_record& block, int plane, bool raw);
  void cleanup_pass(jd_codeblock_record& block, int plane);

  // Per-sample state in a grid with a border of one sample all round.
  enum : std::uint8_t { kSig = 1, kVisited = 2, kDue = 4, kNegative = 8, kRefined = 16 };
  std::uint8_t& flags(int x, int y) { return flags_[static_cast<std::size_t>((y + 1) * stride_ + x + 1)]; }
  std::uint8_t flags(int x, int y) const { return flags_[static_cast<std::size_t>((y + 1) * stride_ + x + 1)]; }

  std::vector<std::uint8_t> flags_;
  // The 9-bit significance neighbourhood of each sample, kept up to date as samples
  // become significant (same grid as flags_).
  std::vector<std::uint16_t> neighbours_;
  int stride_ = 0;
  int rows_ = 0;
  int columns_ = 0;
  bool causal_ = false;
  const std::uint8_t* zc_table_ = nullptr;
  jd_arith_decoder coder_;
  jd_mq_context contexts_[kNumContexts];
};

}  // namespace kvtest
