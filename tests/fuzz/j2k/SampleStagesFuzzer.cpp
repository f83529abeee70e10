// The sample stages (block-to-lines, wavelet synthesis, colour transform) over
// geometries, bit counts, ROI shifts and sample words taken from the input: they
// must give every line or refuse with a decoder error, never crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_colour_transform.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

namespace {

// Bytes 0 to 10 set the geometry; the rest feed the supplier.
constexpr std::size_t kHeaderBytes = 11;

class WordSupplier : public kv::jd_block_supplier {
 public:
  WordSupplier(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool decode_block(int row, int column, const kv::jd_rect& cell, kv::jd_codeblock_record& record) override {
    // A block is refused when fewer than 4 bytes exist or (row + column + pos) % 7 is 3. For
    // example, row 1 and column 2 at pos 0 are refused.
    if (size_ < 4 || ((row + column + static_cast<int>(pos_)) % 7) == 3) return false;
    record.rows = cell.height;
    record.columns = cell.width;
    // Rows are rounded up to a multiple of 4: height 5 and width 3 give 8 * 3 = 24 words.
    record.samples.resize(static_cast<std::size_t>((cell.height + 3) / 4 * 4) * cell.width);
    for (auto& w : record.samples) {
      std::uint32_t v = 0;
      // Each word is four bytes, big-endian, wrapping around the data, so pos keeps running across
      // every block.
      for (int i = 0; i < 4; ++i) v = (v << 8) | data_[(pos_++) % size_];
      w = static_cast<std::int32_t>(v);
    }
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Halving rounds toward minus infinity for negatives too: FloorHalf(-3) is -2, and CeilHalf(3) is
// -FloorHalf(-3), which is 2.
int FloorHalf(int a) { return a >= 0 ? a / 2 : -((-a + 1) / 2); }
int CeilHalf(int a) { return -FloorHalf(-a); }

// The low side takes the ceiling of both edges and the high side the floor. With y 3 and height 4,
// the low half is y 2, height 2, and the high half is y 1, height 2.
kv::jd_rect Half(const kv::jd_rect& r, bool high_y, bool high_x) {
  kv::jd_rect h;
  h.y = high_y ? FloorHalf(r.y) : CeilHalf(r.y);
  h.height = (high_y ? FloorHalf(r.y + r.height) : CeilHalf(r.y + r.height)) - h.y;
  h.x = high_x ? FloorHalf(r.x) : CeilHalf(r.x);
  h.width = (high_x ? FloorHalf(r.x + r.width) : CeilHalf(r.x + r.width)) - h.x;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const bool reversible = data[0] & 1;
  const bool sixteen = data[0] & 2;
  const auto path = (data[0] & 4) ? kv::jd_line_path::sse2 : kv::jd_line_path::plain;
  const int kernel = (data[0] & 8) ? kv::j2k_kernels::kW9X7 : kv::j2k_kernels::kW5X3;
  const int levels = data[1] % 6;
  // The two extents are each below 48, so a zero extent is possible.
  const kv::jd_rect image{data[2], data[3], data[4] % 48, data[5] % 48};
  WordSupplier supplier(data + kHeaderBytes, size - kHeaderBytes);

  kv::jd_tile_component_geometry g;
  g.kernel_id = kernel;
  g.reversible = reversible;
  auto band = [&](const kv::jd_rect& r, int orientation) {
    kv::jd_band_geometry b;
    b.rect = r;
    b.orientation = orientation;
    // Block sides are powers of two from 1 to 64.
    b.block_height = 1 << (data[6] % 7);
    b.block_width = 1 << ((data[6] >> 4) % 7);
    b.block_origin_y = data[7] & 1;
    b.block_origin_x = (data[7] >> 1) & 1;
    b.reversible = reversible;
    b.K = data[8] % 41;
    b.roi_shift = data[9] % 41;
    // The step is 2 to the power -(byte % 24), times 1 + byte / 32. For example, byte 35 gives
    // 1/2048 * 2 = 1/1024.
    b.step = static_cast<float>(1.0 / (1 << (data[10] % 24))) * (1.0f + static_cast<float>(data[10] >> 5));
    return b;
  };
  std::vector<kv::jd_rect> rects{image};
  // rects[0] is the image and each next entry is the low-low half of the one before, so
  // rects.back() is the LL band.
  for (int l = 0; l < levels; ++l) rects.push_back(Half(rects.back(), false, false));
  for (int r = 1; r <= levels; ++r) {
    // r = 1 takes rects[levels - 1], so resolutions are pushed from the smallest up to the full
    // image. Bands 1, 2 and 3 are high in x, y and both.
    const kv::jd_rect rr = rects[static_cast<std::size_t>(levels - r)];
    kv::jd_resolution_geometry res;
    res.rect = rr;
    res.bands = {band(Half(rr, false, true), 1), band(Half(rr, true, false), 2), band(Half(rr, true, true), 3)};
    // Every band shares the one supplier and its running position.
    res.suppliers = {&supplier, &supplier, &supplier};
    g.resolutions.push_back(res);
  }
  g.ll = band(rects.back(), 0);
  g.ll_supplier = &supplier;

  try {
    kv::jd_sample_arena arena;
    auto top = kv::jd_wavelet_synthesis::build(g, arena, sixteen, path);
    // The arena is finalised after the whole tree is built and before any line is pulled.
    arena.finalise();
    std::vector<char> storage[3];
    kv::jd_line lines[3];
    for (int c = 0; c < 3; ++c) {
      storage[c].resize(kv::jd_line::storage_bytes(image.width, sixteen) + 16);
      char* p = storage[c].data();
      // The line start is moved up to a 16-byte boundary inside the 16 spare bytes; the offset is
      // 0 when the start is already aligned.
      lines[c].create(p + (16 - reinterpret_cast<std::uintptr_t>(p) % 16) % 16, image.width, sixteen, reversible);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(image.width) + 1);
    for (int y = 0; y < image.height; ++y) {
      // Each pull yields one line of the top resolution, and every image line is pulled.
      top->pull(lines[0]);
      std::memcpy(lines[1].buf16(), lines[0].buf16(), kv::jd_line::storage_bytes(image.width, sixteen) / 2);
      kv::jd_inverse_colour_transform(lines[0], lines[1], lines[2], -1, path);
      kv::jd_line_to_bytes(lines[0], 8, bytes.data(), 1);
    }
  } catch (const kv::jd_decode_failure& e) {
    // Refusals of the input are fine; these would be faults of the stages themselves.
    const std::string text = e.what();
    // These four messages mean the stages lost track of their own lines, so they abort; any other
    // refusal is accepted.
    if (text.find("lost a row") != std::string::npos || text.find("past the last line") != std::string::npos ||
        text.find("do not match its resolution") != std::string::npos ||
        text.find("does not match its place") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
