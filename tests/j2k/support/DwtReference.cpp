/*
 * Reference 2D discrete wavelet transform in doubles, plus glue that feeds its subbands to the
 * decoder as code-blocks and reads back what the decoder's stages produce. ForwardDwt and
 * InverseDwt run the one-dimensional lifting of Sd1 or Sr1 over every column and row through
 * ForColumns and ForRows. Signal supplies the mirrored neighbours, and the four subbands are split
 * or merged by the parity of absolute coordinates, with their bounds from Half. MakeStageFeed
 * turns a Decomposition of integer indices into band geometry with one PlaneBlockSupplier per
 * band. RunStages builds the synthesis stages over that feed and pulls their output row by row
 * into a Plane.
 */
#include "support/DwtReference.h"

#include <cmath>
#include <stdexcept>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"

namespace kvtest {

namespace {

// Lifting factors and final scale of the irreversible path; Sd1 applies them in this order, and
// Sr1 negates them and applies them in reverse.
constexpr double kAlpha = -1.586134342059924;
constexpr double kBeta = -0.052980118572961;
constexpr double kGamma = 0.882911075530934;
constexpr double kDelta = 0.443506852043971;
constexpr double kK = 1.230174104914001;

// Floor and ceiling of a/2 that stay correct for negative a, where C++ division truncates toward
// zero: FloorDiv2(-3) = -((3 + 1) / 2) = -2, and CeilDiv2(-3) = -FloorDiv2(3) = -1.
int FloorDiv2(int a) { return a >= 0 ? a / 2 : -((-a + 1) / 2); }
int CeilDiv2(int a) { return -FloorDiv2(-a); }

// One-dimensional signal over [i0, i1) with the standard's periodic symmetric extension.
struct Signal {
  int i0, i1;
  std::vector<double>& x;
  // Maps any index onto [i0, i1) by reflecting about the end samples without repeating them, with
  // period 2 * span. For i0 = 0 and i1 = 4 (span 3), i = -1 gives d = 5, which reflects to 1, and
  // i = 4 reflects to 2. A one-sample signal would make span zero and divide by zero, so Sd1 and
  // Sr1 handle that case before building a Signal.
  int Mirror(int i) const {
    const int span = i1 - i0 - 1;
    int d = i - i0;
    d = ((d % (2 * span)) + 2 * span) % (2 * span);
    if (d > span) d = 2 * span - d;
    return i0 + d;
  }
  // Get reads through the mirror and so accepts indices outside the signal; At writes and takes
  // only indices inside it.
  double Get(int i) const { return x[static_cast<std::size_t>(Mirror(i) - i0)]; }
  double& At(int i) { return x[static_cast<std::size_t>(i - i0)]; }
  // x[i] += f(x[i-1] + x[i+1]) over the positions of one parity.
  template <typename F>
  void Lift(int parity, F f) {
    // Parity is taken from the absolute index, normalised so that negative indices also give 0 or
    // 1. Updating in place is sound because each step reads only samples of the other parity,
    // which that step leaves unchanged.
    for (int i = i0; i < i1; ++i)
      if (((i % 2) + 2) % 2 == parity) At(i) += f(Get(i - 1) + Get(i + 1));
  }
  void Scale(int parity, double s) {
    for (int i = i0; i < i1; ++i)
      if (((i % 2) + 2) % 2 == parity) At(i) *= s;
  }
};

void Sd1(std::vector<double>& x, int i0, bool reversible) {
  const int i1 = i0 + static_cast<int>(x.size());
  // A single sample is not filtered: at an odd index it is the only high-pass sample and is
  // doubled, and at an even index it is kept. Sr1 undoes this by halving.
  if (i1 - i0 == 1) {
    if (i0 % 2 != 0) x[0] *= 2;
    return;
  }
  Signal s{i0, i1, x};
  // Odd positions become high-pass and even positions low-pass. The reversible path floors every
  // update, so whole-number input stays whole.
  if (reversible) {
    s.Lift(1, [](double v) { return -std::floor(v / 2); });
    s.Lift(0, [](double v) { return std::floor((v + 2) / 4); });
  } else {
    s.Lift(1, [](double v) { return kAlpha * v; });
    s.Lift(0, [](double v) { return kBeta * v; });
    s.Lift(1, [](double v) { return kGamma * v; });
    s.Lift(0, [](double v) { return kDelta * v; });
    s.Scale(1, kK);
    s.Scale(0, 1 / kK);
  }
}

void Sr1(std::vector<double>& x, int i0, bool reversible) {
  const int i1 = i0 + static_cast<int>(x.size());
  if (i1 - i0 == 1) {
    if (i0 % 2 != 0) x[0] /= 2;
    return;
  }
  Signal s{i0, i1, x};
  if (reversible) {
    // Undoes Sd1 step by step in reverse order with each update negated, so the reversible path
    // restores the input exactly.
    s.Lift(0, [](double v) { return -std::floor((v + 2) / 4); });
    s.Lift(1, [](double v) { return std::floor(v / 2); });
  } else {
    s.Scale(0, kK);
    s.Scale(1, 1 / kK);
    s.Lift(0, [](double v) { return -kDelta * v; });
    s.Lift(1, [](double v) { return -kGamma * v; });
    s.Lift(0, [](double v) { return -kBeta * v; });
    s.Lift(1, [](double v) { return -kAlpha * v; });
  }
}

template <typename F>
void ForColumns(Plane& p, F f) {
  // Each column is copied into a scratch vector and transformed with its starting y passed as i0,
  // so parity follows absolute coordinates. It is then written back.
  std::vector<double> col(static_cast<std::size_t>(p.rect.height));
  for (int x = p.rect.x; x < p.rect.x + p.rect.width; ++x) {
    for (int y = 0; y < p.rect.height; ++y) col[static_cast<std::size_t>(y)] = p.at(p.rect.y + y, x);
    f(col, p.rect.y);
    for (int y = 0; y < p.rect.height; ++y) p.at(p.rect.y + y, x) = col[static_cast<std::size_t>(y)];
  }
}
template <typename F>
void ForRows(Plane& p, F f) {
  std::vector<double> row(static_cast<std::size_t>(p.rect.width));
  for (int y = p.rect.y; y < p.rect.y + p.rect.height; ++y) {
    for (int x = 0; x < p.rect.width; ++x) row[static_cast<std::size_t>(x)] = p.at(y, p.rect.x + x);
    f(row, p.rect.x);
    for (int x = 0; x < p.rect.width; ++x) p.at(y, p.rect.x + x) = row[static_cast<std::size_t>(x)];
  }
}

// Low bands run from ceil(start/2) to ceil(end/2) and high bands from the floor of both. For x in
// [3, 7), low gives [2, 4) from x = 4 and 6, and high gives [1, 3) from x = 3 and 5.
kv::jd_rect Half(const kv::jd_rect& r, bool high_y, bool high_x) {
  kv::jd_rect h;
  h.y = high_y ? FloorDiv2(r.y) : CeilDiv2(r.y);
  h.height = (high_y ? FloorDiv2(r.y + r.height) : CeilDiv2(r.y + r.height)) - h.y;
  h.x = high_x ? FloorDiv2(r.x) : CeilDiv2(r.x);
  h.width = (high_x ? FloorDiv2(r.x + r.width) : CeilDiv2(r.x + r.width)) - h.x;
  return h;
}

bool IsOdd(int v) { return (v % 2) != 0; }

}  // namespace

Decomposition ForwardDwt(const Plane& image, int levels, bool reversible) {
  Decomposition d;
  Plane current = image;
  d.detail.resize(static_cast<std::size_t>(levels));
  d.resolution_rects.resize(static_cast<std::size_t>(levels));
  // The full image's rect goes to resolution_rects[levels - 1], and each pass continues on the LL
  // band it produced. With levels = 0 the image itself becomes d.ll.
  for (int level = levels; level >= 1; --level) {
    const kv::jd_rect r = current.rect;
    d.resolution_rects[static_cast<std::size_t>(level - 1)] = r;
    // Columns are filtered before rows. An empty rect skips filtering but still yields empty
    // subbands.
    if (r.height > 0 && r.width > 0) {
      ForColumns(current, [&](std::vector<double>& v, int i0) { Sd1(v, i0, reversible); });
      ForRows(current, [&](std::vector<double>& v, int i0) { Sd1(v, i0, reversible); });
    }
    Plane ll(Half(r, false, false));
    std::array<Plane, 3> bands = {Plane(Half(r, false, true)), Plane(Half(r, true, false)), Plane(Half(r, true, true))};
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        // Band 0 is LL (even y, even x). Bands 1 to 3 follow the order of the bands array: odd x
        // only, odd y only, then both odd. Sample (y, x) lands at (floor(y/2), floor(x/2)), which
        // lies inside the rect Half gave that band.
        const int band = (IsOdd(y) ? 2 : 0) + (IsOdd(x) ? 1 : 0);
        Plane& p = band == 0 ? ll : bands[static_cast<std::size_t>(band - 1)];
        p.at(FloorDiv2(y), FloorDiv2(x)) = current.at(y, x);
      }
    }
    d.detail[static_cast<std::size_t>(level - 1)] = bands;
    current = ll;
  }
  d.ll = current;
  return d;
}

Plane InverseDwt(const Decomposition& d, bool reversible) {
  Plane current = d.ll;
  // Walks from the coarsest level up, interleaving LL and the three detail bands back by
  // coordinate parity. resolution_rects needs at least as many entries as detail.
  for (std::size_t level = 0; level < d.detail.size(); ++level) {
    const kv::jd_rect r = d.resolution_rects[level];
    Plane next(r);
    const auto& bands = d.detail[level];
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        const int band = (IsOdd(y) ? 2 : 0) + (IsOdd(x) ? 1 : 0);
        const Plane& p = band == 0 ? current : bands[static_cast<std::size_t>(band - 1)];
        next.at(y, x) = p.at(FloorDiv2(y), FloorDiv2(x));
      }
    }
    // Rows are synthesised before columns, the reverse of ForwardDwt's order.
    if (r.height > 0 && r.width > 0) {
      ForRows(next, [&](std::vector<double>& v, int i0) { Sr1(v, i0, reversible); });
      ForColumns(next, [&](std::vector<double>& v, int i0) { Sr1(v, i0, reversible); });
    }
    current = next;
  }
  return current;
}

bool PlaneBlockSupplier::decode_block(int, int, const kv::jd_rect& cell, kv::jd_codeblock_record& record) {
  ++blocks_decoded;
  record.rows = cell.height;
  record.columns = cell.width;
  // The buffer rounds the rows up to a multiple of four and stores them in stripes of four rows,
  // column by column. For width 5, sample (6, 2) lies in stripe 1 at (1 * 5 + 2) * 4 + 2 = 30.
  // Padding rows stay zero.
  record.samples.assign(static_cast<std::size_t>((cell.height + 3) / 4 * 4) * cell.width, 0);
  for (int r = 0; r < cell.height; ++r) {
    for (int c = 0; c < cell.width; ++c) {
      const double q = q_.at(cell.y + r, cell.x + c);
      // Indices are rounded to the nearest integer and packed with the magnitude shifted up to
      // just below bit 31 and the sign in bit 31. For K = 3 and q = -5, 5 fits below 8, so the
      // word is (5 << 28) | 0x80000000.
      const auto magnitude = static_cast<std::uint32_t>(std::llround(std::fabs(q)));
      if (K_ < 31 && magnitude >= (1u << K_)) throw std::runtime_error("index does not fit K bits");
      std::uint32_t word = magnitude << (31 - K_);
      if (q < 0) word |= 0x80000000u;
      record.samples[static_cast<std::size_t>(((r >> 2) * cell.width + c) * 4 + (r & 3))] =
          static_cast<std::int32_t>(word);
    }
  }
  return true;
}

StageFeed MakeStageFeed(const Decomposition& indices, bool reversible, int kernel_id, int K, float step,
                        int block_height, int block_width) {
  StageFeed feed;
  auto band = [&](const Plane& p, int orientation) {
    kv::jd_band_geometry b;
    b.rect = p.rect;
    b.orientation = orientation;
    b.block_height = block_height;
    b.block_width = block_width;
    b.reversible = reversible;
    b.K = K;
    b.step = step;
    // The supplier keeps its own copy of the plane. Each call appends one supplier, so
    // suppliers.back() read right after band() is that band's supplier, and unique_ptr keeps those
    // pointers valid as the vector grows.
    feed.suppliers.push_back(std::make_unique<PlaneBlockSupplier>(p, K));
    return b;
  };
  feed.geometry.kernel_id = kernel_id;
  feed.geometry.reversible = reversible;
  feed.geometry.ll = band(indices.ll, kv::kBandLL);
  feed.geometry.ll_supplier = feed.suppliers.back().get();
  for (std::size_t level = 0; level < indices.detail.size(); ++level) {
    kv::jd_resolution_geometry res;
    res.rect = indices.resolution_rects[level];
    for (int i = 0; i < 3; ++i) {
      // Detail planes come in HL, LH, HH order and take orientations 1 to 3 from the loop index.
      res.bands[static_cast<std::size_t>(i)] = band(indices.detail[level][static_cast<std::size_t>(i)], i + 1);
      res.suppliers[static_cast<std::size_t>(i)] = feed.suppliers.back().get();
    }
    feed.geometry.resolutions.push_back(res);
  }
  return feed;
}

Plane RunStages(StageFeed& feed, bool sixteen_bit, kv::jd_line_path path) {
  kv::jd_sample_arena arena;
  auto top = kv::jd_wavelet_synthesis::build(feed.geometry, arena, sixteen_bit, path);
  const kv::jd_rect rect = top->rect();
  // Sixteen spare bytes let the line start at the next 16-byte boundary inside the vector and
  // still have its full size.
  std::vector<char> storage(kv::jd_line::storage_bytes(rect.width, sixteen_bit) + 16);
  void* aligned = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 15) & ~std::uintptr_t{15});
  // The arena is finalised after every stage has been built and before any line is pulled.
  arena.finalise();
  kv::jd_line line;
  line.create(aligned, rect.width, sixteen_bit, feed.geometry.reversible);
  Plane out(rect);
  // Each pull yields the next output row, top to bottom. The buffer read depends on whether the
  // line holds floats, 16-bit or 32-bit samples.
  for (int y = 0; y < rect.height; ++y) {
    top->pull(line);
    for (int x = 0; x < rect.width; ++x) {
      double v;
      if (line.is_float()) {
        v = line.buf_float()[x];
      } else if (line.is_16bit()) {
        v = line.buf16()[x];
        if (!line.is_reversible()) v /= 8192.0;
      } else {
        v = line.buf32()[x];
      }
      out.at(rect.y + y, rect.x + x) = v;
    }
  }
  return out;
}

}  // namespace kvtest
