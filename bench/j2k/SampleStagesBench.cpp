// Sample stages per megapixel: wavelet synthesis (dequantisation included) of a
// 1024 x 1024 tile-component with 5 levels, and the inverse colour transforms,
// each on the plain and the SSE2 line path, so that the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_colour_transform.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

namespace {

// With kLevels = 5, this side gives resolution sides 1024, 512, 256, 128, 64 and 32.
constexpr int kSide = 1024;
constexpr int kLevels = 5;
constexpr int kBlock = 64;

// Code-blocks of small random indices, as the block decoder would leave them.
class RandomBlocks : public kv::jd_block_supplier {
 public:
  // K sets how far each sample index is shifted; Synthesis passes 10.
  explicit RandomBlocks(int K) : K_(K) {}
  bool decode_block(int, int, const kv::jd_rect& cell, kv::jd_codeblock_record& record) override {
    record.rows = cell.height;
    record.columns = cell.width;
    // Rows rounded up to a multiple of 4, times the columns: a block 30 high and 64 wide takes 32
    // * 64 = 2048 words.
    const std::size_t words = static_cast<std::size_t>((cell.height + 3) / 4 * 4) * cell.width;
    // One pattern per word count, made on the first request and then reused, so later iterations
    // spend no time on random numbers.
    std::vector<std::int32_t>& pattern = patterns_[words];
    if (pattern.empty()) {
      std::mt19937 rng(static_cast<unsigned>(words));
      for (std::size_t i = 0; i < words; ++i) {
        const std::uint32_t q = rng() % 64;
        // Index 0..63 shifted left by 31 - K (21 for K = 10), with bit 31 set for about half the
        // samples.
        pattern.push_back(static_cast<std::int32_t>((q << (31 - K_)) | ((rng() & 1) ? 0x80000000u : 0u)));
      }
    }
    // Copied into the record on every call.
    record.samples = pattern;
    return true;
  }

 private:
  int K_;
  std::map<std::size_t, std::vector<std::int32_t>> patterns_;
};

// Halves of a side for the band dimensions: a side of 25 splits into CeilHalf 13 and FloorHalf 12,
// and even sides split evenly.
int FloorHalf(int v) { return v / 2; }
int CeilHalf(int v) { return (v + 1) / 2; }

kv::jd_tile_component_geometry Geometry(bool reversible, kv::jd_block_supplier* blocks) {
  kv::jd_tile_component_geometry g;
  // The reversible case uses the 5/3 kernel, the other case 9/7.
  g.kernel_id = reversible ? kv::j2k_kernels::kW5X3 : kv::j2k_kernels::kW9X7;
  g.reversible = reversible;
  auto band = [&](int h, int w, int orientation) {
    kv::jd_band_geometry b;
    b.rect = {0, 0, h, w};
    b.orientation = orientation;
    b.block_height = b.block_width = kBlock;
    b.reversible = reversible;
    // The same K for every band as the RandomBlocks(10) that Synthesis supplies.
    b.K = 10;
    b.step = 1.0f / 256;
    return b;
  };
  std::vector<int> sizes;  // resolution sides from the top down
  // sizes[0] is the full side and sizes[kLevels] the lowest resolution: 1024 down to 32.
  for (int s = kSide, l = 0; l <= kLevels; ++l, s = CeilHalf(s)) sizes.push_back(s);
  for (int r = 1; r <= kLevels; ++r) {
    // r = 1 takes sizes[4] = 64 and r = 5 takes sizes[0] = 1024, so resolutions are pushed from
    // the smallest up.
    const int side = sizes[static_cast<std::size_t>(kLevels - r)];
    kv::jd_resolution_geometry res;
    res.rect = {0, 0, side, side};
    // For a side of 64 all three bands are 32x32; for an odd side, band 1 takes the ceiling in
    // height and band 2 in width.
    res.bands = {band(CeilHalf(side), FloorHalf(side), 1), band(FloorHalf(side), CeilHalf(side), 2),
                 band(FloorHalf(side), FloorHalf(side), 3)};
    res.suppliers = {blocks, blocks, blocks};
    g.resolutions.push_back(res);
  }
  // The lowest band has the side of the smallest resolution, 32.
  g.ll = band(sizes.back(), sizes.back(), 0);
  g.ll_supplier = blocks;
  return g;
}

void Synthesis(benchmark::State& state, bool reversible, bool sixteen, kv::jd_line_path path) {
  RandomBlocks blocks(10);
  const auto geometry = Geometry(reversible, &blocks);
  // 16 spare bytes so that the line can be moved up to a 16-byte boundary.
  std::vector<char> storage(kv::jd_line::storage_bytes(kSide, sixteen) + 16);
  kv::jd_line line;
  // The start is moved up to the next multiple of 16: an address with remainder 8 moves by 8, and
  // an aligned one moves by 0 thanks to the outer % 16.
  line.create(storage.data() + (16 - reinterpret_cast<std::uintptr_t>(storage.data()) % 16) % 16, kSide, sixteen,
              reversible);
  for (auto _ : state) {
    // A new arena and tree each iteration, so build and finalise are timed with the pulls;
    // finalise runs after build and before the first pull.
    kv::jd_sample_arena arena;
    auto top = kv::jd_wavelet_synthesis::build(geometry, arena, sixteen, path);
    arena.finalise();
    // Each pull yields one output line, so 1024 pulls cover the whole tile.
    for (int y = 0; y < kSide; ++y) top->pull(line);
    benchmark::DoNotOptimize(line.buf16());
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

void Colour(benchmark::State& state, bool reversible, bool sixteen, kv::jd_line_path path) {
  std::vector<char> storage[3];
  kv::jd_line lines[3];
  std::mt19937 rng(1);
  for (int c = 0; c < 3; ++c) {
    storage[c].resize(kv::jd_line::storage_bytes(kSide, sixteen) + 16);
    lines[c].create(storage[c].data() + (16 - reinterpret_cast<std::uintptr_t>(storage[c].data()) % 16) % 16, kSide,
                    sixteen, reversible);
    for (int x = 0; x < kSide; ++x) {
      // Float samples fall in -0.25..0.248 and integer samples in -256..255.
      if (lines[c].is_float()) lines[c].buf_float()[x] = static_cast<float>(rng() % 256) / 512.0f - 0.25f;
      else if (sixteen) lines[c].buf16()[x] = static_cast<std::int16_t>(rng() % 512 - 256);
      else lines[c].buf32()[x] = static_cast<std::int32_t>(rng() % 512 - 256);
    }
  }
  for (auto _ : state) {
    // One megapixel: as many lines as the image has.
    for (int y = 0; y < kSide; ++y) kv::jd_inverse_colour_transform(lines[0], lines[1], lines[2], -1, path);
    benchmark::DoNotOptimize(lines[0].buf16());
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

constexpr auto kPlain = kv::jd_line_path::plain;
constexpr auto kSse2 = kv::jd_line_path::sse2;

// Each configuration runs on the plain and on the SSE2 path side by side, so each pair reads as a
// ratio.
BENCHMARK_CAPTURE(Synthesis, rev16_plain, true, true, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, rev16_sse2, true, true, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, rev32_plain, true, false, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, rev32_sse2, true, false, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, irr16_plain, false, true, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, irr16_sse2, false, true, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, float_plain, false, false, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Synthesis, float_sse2, false, false, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, rct16_plain, true, true, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, rct16_sse2, true, true, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, rct32_plain, true, false, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, rct32_sse2, true, false, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, ict16_plain, false, true, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, ict16_sse2, false, true, kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, ict_float_plain, false, false, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Colour, ict_float_sse2, false, false, kSse2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
