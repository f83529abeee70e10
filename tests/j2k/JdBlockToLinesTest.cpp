// Block-to-lines: dequantisation of each sample kind, ROI de-scaling, blocks
// without passes, and refusal of what cannot be represented.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "KvClient/converters/j2k/jd_block_to_lines.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"

namespace {

// Every sample of every block is the same word; blocks named in `empty` have no passes.
class ConstantSupplier : public kv::jd_block_supplier {
 public:
  // empty, when set, is asked for each block's row and column; true means the block has no passes.
  explicit ConstantSupplier(std::uint32_t word, std::function<bool(int, int)> empty = nullptr)
      : word_(word), empty_(std::move(empty)) {}
  bool decode_block(int row, int column, const kv::jd_rect& cell, kv::jd_codeblock_record& record) override {
    // Returning false reports a block without passes.
    if (empty_ && empty_(row, column)) return false;
    record.rows = cell.height;
    record.columns = cell.width;
    // Rows are rounded up to a multiple of 4: a 2 x 4 cell gets 4 * 4 = 16 words.
    record.samples.assign(static_cast<std::size_t>((cell.height + 3) / 4 * 4) * cell.width,
                          static_cast<std::int32_t>(word_));
    return true;
  }

 private:
  std::uint32_t word_;
  std::function<bool(int, int)> empty_;
};

// Builds a stage over a constant-word supplier and returns the first sample of the first line
// pulled.
double FirstSample(const kv::jd_band_geometry& band, std::uint32_t word, bool sixteen, float normalisation = 1.0f) {
  ConstantSupplier supplier(word);
  kv::jd_sample_arena arena;
  kv::jd_block_to_lines stage(band, &supplier, arena, sixteen, normalisation);
  // The stage reserves its arena space when it is built; the arena must be finalised before pull
  // can get memory.
  arena.finalise();
  alignas(16) static char storage[4096];
  kv::jd_line line;
  line.create(storage, band.rect.width, sixteen, band.reversible);
  stage.pull(line);
  // The line, not the caller, decides between float, 16-bit and 32-bit buffers; the matching one
  // is read.
  if (line.is_float()) return line.buf_float()[0];
  return sixteen ? line.buf16()[0] : line.buf32()[0];
}

// A 5-sample-wide band split into 2 x 4 cells.
kv::jd_band_geometry Band(bool reversible, int K, int roi_shift = 0, float step = 1.0f) {
  kv::jd_band_geometry b;
  b.rect = {0, 0, 3, 5};
  b.reversible = reversible;
  b.K = K;
  b.roi_shift = roi_shift;
  b.step = step;
  b.block_height = 2;
  b.block_width = 4;
  return b;
}

TEST(JdBlockToLines, SamplesAreDequantised) {
  struct Case {
    const char* name;
    bool reversible, sixteen;
    int K, roi_shift;
    float step;
    std::uint32_t word;
    double expected;
  };
  // The magnitude sits below the sign bit with its K planes topmost: K 8 puts it at bits 30 to 23,
  // so 5 << 23 reads 5. Lower bits are dropped. A 16-bit irreversible line holds fixed point with
  // 13 fraction bits: 32 * 1/64 = 0.5 becomes 4096. With an ROI shift of 5 and K 4, 3 << 22
  // carries no bit in the top four planes and is read 5 planes lower, giving 3.
  const Case kCases[] = {
      {"reversible 5 down-shifted", true, false, 8, 0, 1, 5u << 23, 5},
      {"reversible negative", true, true, 8, 0, 1, 0x80000000u | (7u << 23), -7},
      {"reversible midpoint bits dropped", true, false, 8, 0, 1, (5u << 23) | (1u << 22), 5},
      {"reversible K 31", true, false, 31, 0, 1, 0x7FFFFFFFu, 2147483647.0},
      {"reversible 16-bit saturates", true, true, 31, 0, 1, 0x7FFFFFFFu, 32767},
      {"reversible 16-bit saturates below", true, true, 31, 0, 1, 0xFFFFFFFFu, -32768},
      {"reversible 16-bit largest negative", true, true, 16, 0, 1, 0x80000000u | (32768u << 15), -32768},
      {"reversible 16-bit midpoint bits dropped", true, true, 12, 0, 1, 0x80000000u | (9u << 19) | (1u << 18), -9},
      {"reversible 16-bit with a region of interest", true, true, 8, 2, 1, 3u << 21, 3},
      {"float step", false, false, 8, 0, 0.5f, 6u << 23, 3.0},
      {"float negative", false, false, 8, 0, 0.25f, 0x80000000u | (4u << 23), -1.0},
      {"fixed step", false, true, 8, 0, 1.0f / 64, 32u << 23, 0.5 * 8192},
      {"fixed negative", false, true, 8, 0, 1.0f / 64, 0x80000000u | (16u << 23), -0.25 * 8192},
      // A large step and K: the product would overflow 32 bits; it saturates instead.
      {"fixed huge saturates", false, true, 37, 0, 65536.0f, 0x7FFFFFFFu, 32767},
      {"fixed huge negative", false, true, 37, 0, 65536.0f, 0xFFFFFFFFu, -32768},
      // ROI: K 4, up-shift 5: background samples (no bit in the top 4 planes) move up by 5.
      {"roi background", true, false, 4, 5, 1, 3u << 22, 3},
      {"roi foreground", true, false, 4, 5, 1, 3u << 27, 3},
      {"roi negative background", true, false, 4, 5, 1, 0x80000000u | (9u << 22), -9},
      {"roi shift beyond the word", true, false, 4, 40, 1, 3u << 22, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(FirstSample(Band(c.reversible, c.K, c.roi_shift, c.step), c.word, c.sixteen), c.expected);
  }
}

TEST(JdBlockToLines, NormalisationScalesIrreversibleSamples) {
  // The normalisation multiplies the dequantised value: 6 * 0.5 * 0.25 = 0.75.
  EXPECT_DOUBLE_EQ(FirstSample(Band(false, 8, 0, 0.5f), 6u << 23, false, 0.25f), 0.75);
  EXPECT_DOUBLE_EQ(FirstSample(Band(false, 8, 0, 1.0f / 64), 32u << 23, true, 0.5f), 0.25 * 8192);
}

TEST(JdBlockToLines, ReversibleKAbove31IsRefusedWithThePrecisionMessage) {
  kv::jd_sample_arena arena;
  try {
    // The constructor refuses it, so no supplier is needed.
    kv::jd_block_to_lines stage(Band(true, 32), nullptr, arena, false, 1.0f);
    FAIL() << "accepted K = 32";
  } catch (const kv::jd_decode_failure& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Insufficient implementation precision available for true reversible processing!"),
              std::string::npos);
  }
}

TEST(JdBlockToLines, BlocksWithoutPassesAreZeroAndLinesComeTopToBottom) {
  kv::jd_band_geometry band = Band(true, 8);
  band.rect = {1, 3, 7, 9};  // cells of 2 x 4 starting mid-cell
  // Blocks whose row plus column is odd have no passes and must come out as zeros.
  ConstantSupplier supplier(5u << 23, [](int row, int column) { return (row + column) % 2 == 1; });
  kv::jd_sample_arena arena;
  kv::jd_block_to_lines stage(band, &supplier, arena, false, 1.0f);
  arena.finalise();
  alignas(16) char storage[4096];
  kv::jd_line line;
  line.create(storage, band.rect.width, false, true);
  for (int y = band.rect.y; y < band.rect.y + band.rect.height; ++y) {
    stage.pull(line);
    for (int x = band.rect.x; x < band.rect.x + band.rect.width; ++x) {
      // Block indices count from the band's first cell, which the band starts in the middle of.
      const int block_row = y / 2 - band.rect.y / 2, block_column = x / 4 - band.rect.x / 4;
      SCOPED_TRACE(testing::Message() << "y " << y << " x " << x);
      EXPECT_EQ(line.buf32()[x - band.rect.x], (block_row + block_column) % 2 == 1 ? 0 : 5);
    }
  }
  // Pulling one line more than the band holds is refused.
  EXPECT_THROW(stage.pull(line), kv::jd_decode_failure);
}

TEST(JdBlockToLines, ABlockOfTheWrongSizeIsRefused) {
  class WrongSize : public kv::jd_block_supplier {
    bool decode_block(int, int, const kv::jd_rect& cell, kv::jd_codeblock_record& record) override {
      // One row too many for the cell.
      record.rows = cell.height + 1;
      record.columns = cell.width;
      record.samples.assign(4096, 0);
      return true;
    }
  } supplier;
  kv::jd_sample_arena arena;
  kv::jd_block_to_lines stage(Band(true, 8), &supplier, arena, false, 1.0f);
  arena.finalise();
  alignas(16) char storage[4096];
  kv::jd_line line;
  line.create(storage, 5, false, true);
  EXPECT_THROW(stage.pull(line), kv::jd_decode_failure);
}

TEST(JdSampleArena, HandsOutAlignedPiecesOfOneAllocation) {
  kv::jd_sample_arena arena;
  // Space is reserved first, then finalise makes one allocation, and get hands the pieces out in
  // the same order.
  arena.reserve(kv::jd_line::storage_bytes(3, true));
  arena.reserve(kv::jd_line::storage_bytes(17, false));
  arena.finalise();
  void* a = arena.get(kv::jd_line::storage_bytes(3, true));
  void* b = arena.get(kv::jd_line::storage_bytes(17, false));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
  // The second piece starts at least the first piece's size after it.
  EXPECT_GE(static_cast<char*>(b) - static_cast<char*>(a),
            static_cast<std::ptrdiff_t>(kv::jd_line::storage_bytes(3, true)));
  // Only the reserved space can be taken.
  EXPECT_THROW(arena.get(16), kv::jd_decode_failure);  // more than was reserved
  kv::jd_sample_arena huge;
  EXPECT_THROW(huge.reserve(kv::jd_sample_arena::kMaxBytes + 1), kv::jd_decode_failure);
  kv::jd_sample_arena early;
  early.reserve(64);
  EXPECT_THROW(early.get(64), kv::jd_decode_failure);  // not finalised
}

}  // namespace
