#pragma once
// Test-only reference of ISO/IEC 15444-1 Annex F written straight from the
// standard's procedures (1D_SD/1D_SR with periodic symmetric extension,
// 2D_SD = VER_SD then HOR_SD, 2D_SR = HOR_SR then VER_SR), in doubles, and the
// glue that feeds its subbands to the decoder's sample stages as code-blocks.
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_line_source.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

namespace kvtest {

// Samples over a rectangle, row by row.
struct Plane {
  kv::jd_rect rect;
  std::vector<double> v;

  Plane() = default;
  explicit Plane(const kv::jd_rect& r)
      : rect(r), v(static_cast<std::size_t>(std::max(r.height, 0)) * std::max(r.width, 0), 0.0) {}
  double& at(int y, int x) { return v[static_cast<std::size_t>((y - rect.y) * rect.width + (x - rect.x))]; }
  double at(int y, int x) const { return v[static_cast<std::size_t>((y - rect.y) * rect.width + (x - rect.x))]; }
};

// Subbands of a decomposition: ll is the lowest resolution; detail[d] holds HL, LH,
// HH of resolution d + 1 (so detail.back() is the finest level).
struct Decomposition {
  Plane ll;
  std::vector<std::array<Plane, 3>> detail;
  std::vector<kv::jd_rect> resolution_rects;  // resolution 1..N
};

Decomposition ForwardDwt(const Plane& image, int levels, bool reversible);
Plane InverseDwt(const Decomposition& d, bool reversible);

// Hands out the code-blocks of one band whose samples are integer indices q: each
// sample word is sign | |q| << (31 - K).
class PlaneBlockSupplier : public kv::jd_block_supplier {
 public:
  PlaneBlockSupplier(const Plane& q, int K) : q_(q), K_(K) {}
  bool decode_block(int block_row, int block_column, const kv::jd_rect& cell, kv::jd_codeblock_record& record) override;
  int blocks_decoded = 0;

 private:
  Plane q_;
  int K_;
};

// A tile-component geometry over a decomposition whose bands hold quantisation
// indices, with one supplier per band (owned by the returned object).
struct StageFeed {
  kv::jd_tile_component_geometry geometry;
  std::vector<std::unique_ptr<PlaneBlockSupplier>> suppliers;
};
StageFeed MakeStageFeed(const Decomposition& indices, bool reversible, int kernel_id, int K, float step,
                        int block_height, int block_width);

// Runs the stages over the feed and returns the image they produce (16-bit
// irreversible samples are divided by 8192).
Plane RunStages(StageFeed& feed, bool sixteen_bit, kv::jd_line_path path);

}  // namespace kvtest
