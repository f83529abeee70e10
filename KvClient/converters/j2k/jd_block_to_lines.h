#pragma once
// A subband's samples as lines: decodes one row of code-blocks at a time through
// its block supplier, undoes the ROI up-shift, and dequantises into a ring of
// lines (reversible: down-shift to integers; irreversible: times the step, the
// stage's normalisation and 2^(K - 31), as floats or 13-bit fixed point).
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_line_source.h"

namespace kv {

class jd_sample_arena;

class jd_block_to_lines : public jd_line_source {
 public:
  // Reversible values need K <= kMaxReversibleBits.
  static constexpr int kMaxReversibleBits = 31;
  // The 16-bit dequantisation factor is held below 2^kMaxFixedFactorBits, so that
  // its product with a 16-bit magnitude fits 64 bits with room to spare.
  static constexpr int kMaxFixedFactorBits = 46;
  // Largest code-block partition cell side (the standard's precinct limit, 2^15).
  static constexpr int kMaxBlockSide = 1 << 15;

  // Reserves the ring of lines in the (not yet finalised) arena. `normalisation`
  // scales irreversible output (1 for reversible bands). The supplier is not owned.
  jd_block_to_lines(const jd_band_geometry& band, jd_block_supplier* supplier, jd_sample_arena& arena,
                    bool sixteen_bit, float normalisation);

  void pull(jd_line& line) override;

 private:
  void decode_block_row();
  void convert_block(const jd_codeblock_record& record, const jd_rect& cell, int first_ring_row);

  jd_band_geometry band_;
  jd_block_supplier* supplier_;
  jd_sample_arena* arena_;
  bool sixteen_bit_;
  double float_scale_ = 0.0;     // 32-bit irreversible: magnitude -> value
  std::int64_t fixed_factor_ = 0;  // 16-bit irreversible: F of ((m + 0x8000) >> 16) * F
  int ring_rows_ = 0;
  std::vector<jd_line> ring_;
  bool lines_taken_ = false;
  int first_cell_row_ = 0;      // absolute cell index of the first block row
  int first_cell_column_ = 0;
  int cell_columns_ = 0;
  int next_block_row_ = 0;      // relative block row to decode next
  int rows_ready_begin_ = 0;    // band rows held in the ring: [begin, end)
  int rows_ready_end_ = 0;
  int next_row_ = 0;            // band row to hand out next (relative to rect.y)
  jd_codeblock_record record_;
};

}  // namespace kv
