/*
 * Turns a subband's decoded code-blocks into lines handed out one at a time. pull asks
 * decode_block_row for the next row of blocks whenever the ring holds no more ready rows.
 * decode_block_row asks the supplier for each block in that row and passes it to convert_block,
 * which writes the sign-magnitude words into the ring as 16-bit integers, 32-bit integers or
 * floats. The ring holds at most one block row, so rows come out strictly from the top, and each
 * new block row overwrites the ring from row 0.
 */
#include "KvClient/converters/j2k/jd_block_to_lines.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"

namespace kv {

namespace {

// Rounds towards minus infinity when b is positive, unlike /. FloorDiv(-5, 4) gives -((5 + 3) / 4)
// = -2, where -5 / 4 gives -1. This matters when the band starts above or left of the block
// origin.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

std::int16_t Saturate16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
}

}  // namespace

jd_block_to_lines::jd_block_to_lines(const jd_band_geometry& band, jd_block_supplier* supplier,
                                     jd_sample_arena& arena, bool sixteen_bit, float normalisation)
    : jd_line_source(band.rect), band_(band), supplier_(supplier), arena_(&arena), sixteen_bit_(sixteen_bit) {
  // The reversible paths compute magnitude >> (31 - K), so K above 31 would need a negative shift.
  if (band.reversible && band.K > kMaxReversibleBits) {
    jd_raise_error("Insufficient implementation precision available for true reversible processing!");
  }
  if (band.block_height < 1 || band.block_width < 1 || band.block_height > kMaxBlockSide ||
      band.block_width > kMaxBlockSide || band.rect.height < 0 || band.rect.width < 0 ||
      band.rect.width > jd_line::kMaxWidth || band.roi_shift < 0) {
    jd_raise_error("Illegal subband or code-block dimensions passed to the sample processing stages.");
  }
  if (!band.reversible) {
    // float_scale_ maps a 31-bit magnitude m to m x step x normalisation x 2^(K - 31). The fixed
    // factor is the same scale times 2^(kFixedFractionBits + 32); the extra 2^32 is taken off
    // again by the two 16-bit shifts in convert_block.
    const double scale = static_cast<double>(band.step) * static_cast<double>(normalisation);
    float_scale_ = std::ldexp(scale, band.K - 31);
    // F = round(step x 8192 x 2^(K - 31) x 2^32), held in range.
    const double fixed = std::ldexp(scale, band.K - 31 + jd_line::kFixedFractionBits + 32);
    // With F at most 2^46 and high at most (2^31 - 1 + 0x8000) >> 16 = 2^15, the product high x F
    // stays within 2^61.
    const double limit = std::ldexp(1.0, kMaxFixedFactorBits);
    fixed_factor_ = static_cast<std::int64_t>(std::llround(std::clamp(fixed, 0.0, limit)));
  }
  // Nothing more is set up for an empty rectangle. pull returns before touching the ring when the
  // width is zero.
  if (band.rect.is_empty()) return;
  // Cells are counted from the block origin. With y = 5, origin 0 and block height 4, the first
  // cell row is 1; it covers rows 4-7, of which 5-7 lie in the band.
  first_cell_row_ = FloorDiv(band.rect.y - band.block_origin_y, band.block_height);
  first_cell_column_ = FloorDiv(band.rect.x - band.block_origin_x, band.block_width);
  const int last_cell_column =
      FloorDiv(band.rect.x + band.rect.width - 1 - band.block_origin_x, band.block_width);
  cell_columns_ = last_cell_column - first_cell_column_ + 1;
  // A block row never holds more than block_height rows, nor more than the band has, so this many
  // lines are enough.
  ring_rows_ = std::min(band.block_height, band.rect.height);
  ring_ = std::vector<jd_line>(static_cast<std::size_t>(ring_rows_));
  for (int i = 0; i < ring_rows_; ++i) arena.reserve(jd_line::storage_bytes(band.rect.width, sixteen_bit));
}

void jd_block_to_lines::pull(jd_line& line) {
  if (next_row_ >= rect_.height) jd_raise_error("Attempting to read past the last line of a subband.");
  if (line.width() != std::max(rect_.width, 0) || line.is_16bit() != sixteen_bit_ || line.is_reversible() != band_.reversible) {
    jd_raise_error("A line of the wrong width or sample kind was given to a sample stage.");
  }
  if (rect_.width <= 0) {  // rows of no samples
    ++next_row_;
    return;
  }
  // The lines are created from the arena only on the first pull, because the constructor could
  // only reserve their space.
  if (!lines_taken_) {
    for (auto& l : ring_) l.create(*arena_, rect_.width, sixteen_bit_, band_.reversible);
    lines_taken_ = true;
  }
  // Once next_row_ passes the rows held, the next block row replaces them, so the ring index is
  // relative to the first row held.
  if (next_row_ >= rows_ready_end_) decode_block_row();
  const jd_line& src = ring_[static_cast<std::size_t>(next_row_ - rows_ready_begin_)];
  // buf16 serves as the raw storage for every sample kind. The count of 4 bytes per sample covers
  // both 32-bit integers and floats.
  std::memcpy(line.buf16(), src.buf16(), static_cast<std::size_t>(rect_.width) * (sixteen_bit_ ? 2 : 4));
  ++next_row_;
}

void jd_block_to_lines::decode_block_row() {
  const int cell_row = first_cell_row_ + next_block_row_;
  // The cell row is clipped to the band, so only the first and last block rows can be cut short.
  const int top = std::max(rect_.y, band_.block_origin_y + cell_row * band_.block_height);
  const int bottom = std::min(rect_.y + rect_.height, band_.block_origin_y + (cell_row + 1) * band_.block_height);
  rows_ready_begin_ = top - rect_.y;
  rows_ready_end_ = bottom - rect_.y;
  assert(rows_ready_end_ - rows_ready_begin_ <= ring_rows_);
  for (int c = 0; c < cell_columns_; ++c) {
    const int cell_column = first_cell_column_ + c;
    const int left = std::max(rect_.x, band_.block_origin_x + cell_column * band_.block_width);
    const int right = std::min(rect_.x + rect_.width, band_.block_origin_x + (cell_column + 1) * band_.block_width);
    const jd_rect cell{top, left, bottom - top, right - left};
    // rows and columns are set to the expected size before the call. A supplier that changes them
    // is rejected, as is one that returns fewer samples than whole four-row stripes need: 6 rows x
    // 10 columns needs 2 x 4 x 10 = 80.
    record_.rows = cell.height;
    record_.columns = cell.width;
    const bool coded = supplier_ && supplier_->decode_block(next_block_row_, c, cell, record_);
    if (coded) {
      if (record_.rows != cell.height || record_.columns != cell.width ||
          record_.samples.size() < static_cast<std::size_t>(((cell.height + 3) / 4) * 4) * cell.width) {
        jd_raise_error("A decoded code-block does not match its place in the subband.");
      }
      convert_block(record_, cell, 0);
    } else {
      // No coding passes: zeros over the block's rectangle.
      const std::size_t bytes = static_cast<std::size_t>(cell.width) * (sixteen_bit_ ? 2 : 4);
      // An uncoded block, or a missing supplier, writes only its own columns of ring rows 0 to
      // height - 1, at its offset from the band's left edge.
      const std::size_t offset = static_cast<std::size_t>(cell.x - rect_.x) * (sixteen_bit_ ? 2 : 4);
      for (int r = 0; r < cell.height; ++r) {
        std::memset(reinterpret_cast<char*>(ring_[static_cast<std::size_t>(r)].buf16()) + offset, 0, bytes);
      }
    }
  }
  ++next_block_row_;
}

void jd_block_to_lines::convert_block(const jd_codeblock_record& record, const jd_rect& cell, int first_ring_row) {
  const int K = band_.K;
  const int up_shift = band_.roi_shift;
  // The top K of the 31 magnitude bits; a sample without any of them is background.
  const std::uint32_t top_bits =
      K >= 31 ? 0x7FFFFFFFu : (K <= 0 ? 0u : ((std::uint32_t{1} << K) - 1) << (31 - K));
  // down_shift keeps the top K magnitude bits as an integer. It reaches 31 or more when K <= 0,
  // and then every reversible value is zero.
  const int down_shift = 31 - K;
  const int column0 = cell.x - rect_.x;
  const std::int64_t fixed_factor = fixed_factor_;
  const double float_scale = float_scale_;
  // Magnitude with the ROI up-shift undone.
  auto magnitude_of = [&](std::uint32_t word) {
    std::uint32_t magnitude = word & 0x7FFFFFFFu;
    // A nonzero magnitude with none of the top K bits set is shifted back up by roi_shift. With K
    // = 8 (top bits 0x7F800000) and a shift of 5, 0x00100000 becomes 0x02000000. Any bit pushed
    // past bit 30 is dropped by the mask.
    if (up_shift > 0 && magnitude != 0 && (magnitude & top_bits) == 0) {
      magnitude = up_shift >= 31 ? 0u : static_cast<std::uint32_t>((std::uint64_t{magnitude} << up_shift) & 0x7FFFFFFFu);
    }
    return magnitude;
  };
  // Runs `put(x, negative, magnitude)` over every sample of the block, row by row.
  auto for_each_sample = [&](auto put) {
    for (int r = 0; r < cell.height; ++r) {
      // Samples are stripe-major: row r's column c is at base + 4c.
      const std::int32_t* base = record.samples.data() + static_cast<std::size_t>((r >> 2) * cell.width) * 4 + (r & 3);
      const jd_line& line = ring_[static_cast<std::size_t>(first_ring_row + r)];
      for (int c = 0; c < cell.width; ++c) {
        const auto word = static_cast<std::uint32_t>(base[static_cast<std::size_t>(c) * 4]);
        put(line, column0 + c, (word & 0x80000000u) != 0, magnitude_of(word));
      }
    }
  };
  // down_shift < 31 means K >= 1, so the shift is defined. With K = 10, the magnitude 0x00A00000
  // shifted right by 21 gives 5; it is negated when the sign bit is set and clamped to 16 bits.
  if (band_.reversible && sixteen_bit_ && up_shift == 0 && down_shift < 31) {
    // The common case, without a region of interest, in a loop the compiler can widen.
    for (int r = 0; r < cell.height; ++r) {
      const std::int32_t* base = record.samples.data() + static_cast<std::size_t>((r >> 2) * cell.width) * 4 + (r & 3);
      std::int16_t* out = ring_[static_cast<std::size_t>(first_ring_row + r)].buf16() + column0;
      for (int c = 0; c < cell.width; ++c) {
        const std::int32_t word = base[static_cast<std::size_t>(c) * 4];
        const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(word) & 0x7FFFFFFFu) >> down_shift);
        out[c] = static_cast<std::int16_t>(std::clamp(word < 0 ? -v : v, std::int32_t{INT16_MIN}, std::int32_t{INT16_MAX}));
      }
    }
    return;
  }
  if (band_.reversible) {
    if (sixteen_bit_) {
      for_each_sample([&](const jd_line& line, int x, bool negative, std::uint32_t m) {
        // K <= 0 leaves no integer bits, so the value is 0 rather than the result of a shift by 31
        // or more.
        const std::int64_t v = down_shift >= 31 ? 0 : static_cast<std::int64_t>(m >> down_shift);
        line.buf16()[x] = Saturate16(negative ? -v : v);
      });
    } else {
      for_each_sample([&](const jd_line& line, int x, bool negative, std::uint32_t m) {
        const std::int64_t v = down_shift >= 31 ? 0 : static_cast<std::int64_t>(m >> down_shift);
        // No saturation is needed: a magnitude below 2^31 shifted right fits 32 bits with either
        // sign.
        line.buf32()[x] = static_cast<std::int32_t>(negative ? -v : v);
      });
    }
  } else if (sixteen_bit_) {
    for_each_sample([&](const jd_line& line, int x, bool negative, std::uint32_t m) {
      // 64-bit product: a large step or K cannot overflow it.
      const std::int64_t high = (std::int64_t{m} + 0x8000) >> 16;
      const std::int64_t v = (high * fixed_factor + 0x8000) >> 16;
      line.buf16()[x] = Saturate16(negative ? -v : v);
    });
  } else {
    for_each_sample([&](const jd_line& line, int x, bool negative, std::uint32_t m) {
      // The product is formed in double and narrowed to float once.
      const float v = static_cast<float>(static_cast<double>(m) * float_scale);
      line.buf_float()[x] = negative ? -v : v;
    });
  }
}

}  // namespace kv
