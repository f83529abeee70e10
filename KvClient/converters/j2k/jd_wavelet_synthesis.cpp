/*
 * Reconstructs one tile-component from its subbands, one output row per pull, through a chain of
 * line sources that build nests recursively. Resolution 0 is a block-to-lines source for the LL
 * band, and each higher resolution is a jd_wavelet_synthesis stage. Its low input is the stage
 * below it, and its HL, LH and HH inputs read code-blocks. A stage keeps a small ring of rows for
 * each vertical lifting level and computes rows on demand through row() and compute_row().
 * read_input_row pulls a pair of input lines, undoes the horizontal lifting steps and interleaves
 * the two halves. Lines are reserved in the arena by the constructors and created on the first
 * pull by take_lines.
 */
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/jd_block_to_lines.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"

namespace kv {

namespace {

// C++ division truncates toward zero, so negatives are handled apart: FloorDiv2(-3) = -((3 + 1) /
// 2) = -2, and CeilDiv2(-3) = -FloorDiv2(3) = -1.
int FloorDiv2(int a) { return a >= 0 ? a / 2 : -((-a + 1) / 2); }
int CeilDiv2(int a) { return -FloorDiv2(-a); }

// The low (ceil) or high (floor) half of [start, start + size).
void Half(int start, int size, bool high, int& half_start, int& half_size) {
  // Example: start 3 and size 4 cover samples 3..6. The low half is ceil(3/2)=2 to ceil(7/2)=4,
  // giving start 2 and size 2 (samples 4 and 6). The high half is floor(3/2)=1 to floor(7/2)=3,
  // giving start 1 and size 2 (samples 3 and 5).
  const int end = start + size;
  half_start = high ? FloorDiv2(start) : CeilDiv2(start);
  half_size = (high ? FloorDiv2(end) : CeilDiv2(end)) - half_start;
}

// high_x picks the high-pass columns and high_y the high-pass rows, so (false, true) gives HL,
// (true, false) gives LH and (true, true) gives HH.
jd_rect HalfRect(const jd_rect& r, bool high_y, bool high_x) {
  jd_rect h;
  Half(r.y, r.height, high_y, h.y, h.height);
  Half(r.x, r.width, high_x, h.x, h.width);
  return h;
}

bool SameRect(const jd_rect& a, const jd_rect& b) {
  // An empty rectangle matches only another empty one with the same clamped height and width; its
  // position is ignored.
  if (a.height <= 0 || a.width <= 0 || b.height <= 0 || b.width <= 0) {
    return std::max(a.height, 0) * std::max(a.width, 0) == 0 && std::max(b.height, 0) * std::max(b.width, 0) == 0 &&
           std::max(a.height, 0) == std::max(b.height, 0) && std::max(a.width, 0) == std::max(b.width, 0);
  }
  // Two non-empty rectangles must agree in position as well as size.
  return a.y == b.y && a.x == b.x && a.height == b.height && a.width == b.width;
}

// What a stage of an irreversible kernel needs to know of analysis level `level`:
// its lines hold what the analysis held there, in both directions at once, and a
// separable 2-D cascade is bounded by the product of its 1-D bounds. In one
// direction: the low-pass input of the level (`below`), the state after any of its
// lifting steps, and the unscaled outputs of its last two steps; and the kernel's
// scales.
struct LevelBounds {
  double below = 1.0, any_step = 1.0, last_steps = 1.0;
  float low_scale = 1.0f, high_scale = 1.0f;
};

// The kernel is built as irreversible here whatever the stage's mode. For level 1 there is no
// level below, so `below` keeps its default of 1.0. Otherwise it takes the low-pass gain reported
// for level - 1.
LevelBounds ComputeLevelBounds(int kernel_id, int level) {
  j2k_kernels kernel(kernel_id, false);
  LevelBounds b;
  int steps = 0;
  kernel.get_lifting_factors(steps, b.low_scale, b.high_scale);
  double unused = 0.0;
  if (level > 1) kernel.get_bibo_gains(level - 1, b.below, unused);
  double low_gain = 1.0, high_gain = 0.0;
  const double* step_gains = kernel.get_bibo_gains(level, low_gain, high_gain);
  b.any_step = b.last_steps = b.below;
  // If the kernel gives no per-step gains, every bound stays at `below`.
  for (int i = 0; step_gains && i < steps; ++i) {
    b.any_step = std::max(b.any_step, step_gains[i]);
    // Only the last two steps count here: with four steps, i = 2 and i = 3.
    if (i >= steps - 2) b.last_steps = std::max(b.last_steps, step_gains[i]);
  }
  return b;
}

// The bounds depend on the kernel and the level alone, and past the depth the
// kernel computes exactly they repeat: worked out once, as every tile-component's
// stages need them.
const LevelBounds& BoundsOf(int kernel_id, int level) {
  // Levels past kLevels are clamped onto the last entry, and levels below 1 onto the first. The
  // table is filled once, on the first call.
  constexpr int kLevels = j2k_kernels::kMaxExactDepth + 1;
  static const auto table = [] {
    std::array<std::array<LevelBounds, kLevels>, 2> t;
    for (int k : {j2k_kernels::kW9X7, j2k_kernels::kW5X3}) {
      for (int l = 1; l <= kLevels; ++l) {
        t[static_cast<std::size_t>(k)][static_cast<std::size_t>(l - 1)] = ComputeLevelBounds(k, l);
      }
    }
    return t;
  }();
  return table[static_cast<std::size_t>(kernel_id)][static_cast<std::size_t>(std::clamp(level, 1, kLevels) - 1)];
}

}  // namespace

// Reversible stages keep the default scales of 1 and shifts of 0.
jd_wavelet_synthesis::input_scales jd_wavelet_synthesis::scales_for(int kernel_id, bool reversible, int level,
                                                                      float normalisation) {
  input_scales s;
  if (reversible) return s;
  // An unknown kernel is refused by its construction.
  const LevelBounds b = kernel_id == j2k_kernels::kW9X7 || kernel_id == j2k_kernels::kW5X3
                            ? BoundsOf(kernel_id, level)
                            : ComputeLevelBounds(kernel_id, std::max(level, 1));
  // The vertical steps see rows whose horizontal steps are undone (the low-pass
  // input's gain across); the horizontal steps see rows still unscaled down the
  // column. The lines also carry the stage's normalisation (below the top level,
  // the gains of the levels above).
  const double norm = std::fabs(static_cast<double>(normalisation));
  // The bounds use the magnitude of the normalisation, while the scales below keep its sign.
  const double vertical = b.below * b.any_step * norm, horizontal = b.last_steps * b.any_step * norm;
  // Shifts until the vertical bound fits. Example: a bound of 20 exceeds 6 at shift 0 (20) and at
  // shift 1 (10), but fits at shift 2 (5), so output_shift is 2.
  while (std::ldexp(vertical, -s.output_shift) > kMaxIntermediateAmplitude && s.output_shift < kMaxShift) {
    ++s.output_shift;
  }
  // The row shift adds to the output shift until the horizontal bound fits too, and the total
  // stays at most kMaxShift. Example: a horizontal bound of 30 with output_shift 2 gives 7.5,
  // which is too large. One more shift gives 3.75, so row_shift is 1.
  while (std::ldexp(horizontal, -(s.output_shift + s.row_shift)) > kMaxIntermediateAmplitude &&
         s.output_shift + s.row_shift < kMaxShift) {
    ++s.row_shift;
  }
  const double base = std::ldexp(static_cast<double>(normalisation), -(s.output_shift + s.row_shift));
  // Each band is divided by the kernel's scale once per direction: by the low scale for low-pass
  // directions and by the high scale for high-pass ones.
  const double gl = 1.0 / static_cast<double>(b.low_scale), gh = 1.0 / static_cast<double>(b.high_scale);
  s.ll = static_cast<float>(base * gl * gl);
  s.hl = static_cast<float>(base * gh * gl);
  s.lh = static_cast<float>(base * gl * gh);
  s.hh = static_cast<float>(base * gh * gh);
  return s;
}

// The shifts are clamped in the member initialisers: output_shift to [0, kMaxShift] and row_shift
// to what remains of kMaxShift.
jd_wavelet_synthesis::jd_wavelet_synthesis(const jd_rect& rect, int kernel_id, bool reversible, bool sixteen_bit,
                                           const input_scales& scales, inputs in, jd_sample_arena& arena,
                                           jd_line_path path)
    : jd_line_source(rect),
      in_(std::move(in)),
      arena_(&arena),
      path_(path),
      reversible_(reversible),
      sixteen_bit_(sixteen_bit),
      kind_(sixteen_bit ? (reversible ? sample_kind::rev16 : sample_kind::irr16)
                        : (reversible ? sample_kind::rev32 : sample_kind::float32)),
      output_shift_(std::clamp(scales.output_shift, 0, kMaxShift)),
      row_shift_(std::clamp(scales.row_shift, 0, kMaxShift - output_shift_)) {
  if (rect.height < 0 || rect.width < 0 || rect.width > jd_line::kMaxWidth) {
    jd_raise_error("Illegal resolution dimensions passed to the wavelet synthesis stage.");
  }
  j2k_kernels kernel(kernel_id, reversible);
  const float* factors = kernel.get_lifting_factors(num_steps_, low_scale_, high_scale_);
  const int* shifts = kernel.get_lifting_downshifts();
  for (int s = 0; s < num_steps_; ++s) {
    if (reversible) {
      // Reversible steps become an integer multiplier over a power-of-two downshift. For example,
      // a factor of -0.5 with downshift 1 gives n = -1.
      const int n = static_cast<int>(std::lround(std::ldexp(static_cast<double>(factors[s]), shifts[s])));
      steps_[static_cast<std::size_t>(s)] = jd_lifting_step::reversible(n, shifts[s]);
    } else {
      steps_[static_cast<std::size_t>(s)] = jd_lifting_step::irreversible(factors[s]);
    }
  }
  // The order low, HL, LH, HH matches `given` below, and each input must cover exactly its half of
  // `rect`.
  const jd_rect expected[4] = {HalfRect(rect, false, false), HalfRect(rect, false, true), HalfRect(rect, true, false),
                               HalfRect(rect, true, true)};
  const jd_line_source* given[4] = {in_.low.get(), in_.hl.get(), in_.lh.get(), in_.hh.get()};
  for (int i = 0; i < 4; ++i) {
    if (!given[i] || !SameRect(given[i]->rect(), expected[i])) {
      jd_raise_error("The inputs of a wavelet synthesis stage do not match its resolution.");
    }
  }
  // The horizontal halves take their widths from the low band and from HL, the band that is
  // high-pass in x.
  low_width_ = expected[0].width;
  high_width_ = expected[1].width;
  // An empty stage reserves nothing and leaves rings_ empty; pull returns before touching them.
  if (rect.is_empty()) return;
  arena.reserve(jd_line::storage_bytes(low_width_, sixteen_bit));
  arena.reserve(jd_line::storage_bytes(high_width_, sixteen_bit));
  // With more than one row there is one ring per lifting step plus one for the input rows. Four
  // steps give 5 × 4 = 20 full-width lines. A single row needs one ring only, used as scratch by
  // pull.
  const int levels = rect.height > 1 ? num_steps_ + 1 : 1;
  for (int i = 0; i < levels * kRingRows; ++i) arena.reserve(jd_line::storage_bytes(rect.width, sixteen_bit));
  rings_.resize(static_cast<std::size_t>(levels));
  // Each ring produces its rows strictly in order from the first row of the resolution.
  next_y_.assign(static_cast<std::size_t>(levels), rect.y);
}

std::unique_ptr<jd_line_source> jd_wavelet_synthesis::build(const jd_tile_component_geometry& geometry,
                                                            jd_sample_arena& arena, bool sixteen_bit,
                                                            jd_line_path path) {
  // Each resolution above 0 becomes one stage, so the count is bounded by kMaxLevels.
  if (geometry.resolutions.size() > static_cast<std::size_t>(kMaxLevels)) {
    jd_raise_error("Too many DWT levels for the sample processing stages.");
  }
  // A generic lambda cannot name itself, so it receives itself as `self` to recurse down to
  // resolution 0.
  auto make = [&](auto&& self, int r, float normalisation) -> std::unique_ptr<jd_line_source> {
    if (r == 0) {
      return std::make_unique<jd_block_to_lines>(geometry.ll, geometry.ll_supplier, arena, sixteen_bit,
                                                 normalisation);
    }
    const jd_resolution_geometry& res = geometry.resolutions[static_cast<std::size_t>(r - 1)];
    // Resolution r is synthesised from analysis level (levels - r + 1), counted from the image.
    const int level = static_cast<int>(geometry.resolutions.size()) - r + 1;
    const input_scales sc = scales_for(geometry.kernel_id, geometry.reversible, level, normalisation);
    inputs in;
    // The lower stage receives this stage's LL scale as its normalisation, so every deeper stage
    // carries the product of the gains above it.
    in.low = self(self, r - 1, sc.ll);
    in.hl = std::make_unique<jd_block_to_lines>(res.bands[0], res.suppliers[0], arena, sixteen_bit, sc.hl);
    in.lh = std::make_unique<jd_block_to_lines>(res.bands[1], res.suppliers[1], arena, sixteen_bit, sc.lh);
    in.hh = std::make_unique<jd_block_to_lines>(res.bands[2], res.suppliers[2], arena, sixteen_bit, sc.hh);
    return std::make_unique<jd_wavelet_synthesis>(res.rect, geometry.kernel_id, geometry.reversible, sixteen_bit,
                                                  sc, std::move(in), arena, path);
  };
  // The outermost stage starts with a normalisation of 1.
  return make(make, static_cast<int>(geometry.resolutions.size()), 1.0f);
}

// Called lazily from the first non-empty pull, once the arena has been finalised after all
// constructors have reserved their lines.
void jd_wavelet_synthesis::take_lines() {
  work_low_.create(*arena_, low_width_, sixteen_bit_, reversible_);
  work_high_.create(*arena_, high_width_, sixteen_bit_, reversible_);
  for (auto& ring : rings_) {
    for (auto& slot : ring) slot.line.create(*arena_, rect_.width, sixteen_bit_, reversible_);
  }
  lines_taken_ = true;
}

// Reflects about the edge row without repeating it, and only once. With rows 0..9, row -1 maps to
// 1 and row 10 maps to 8.
int jd_wavelet_synthesis::mirror(int y) const {
  const int first = rect_.y, last = rect_.y + rect_.height - 1;
  if (y < first) return 2 * first - y;
  if (y > last) return 2 * last - y;
  return y;
}

// The rows of a level are computed only in increasing order. A request past the newest row
// computes every row up to it. An older row must still be among the last kRingRows rows, or an
// error is raised.
const jd_line& jd_wavelet_synthesis::row(int level, int y) {
  y = mirror(y);
  auto& ring = rings_[static_cast<std::size_t>(level)];
  int& next = next_y_[static_cast<std::size_t>(level)];
  while (next <= y) {
    row_slot& slot = ring[static_cast<std::size_t>(next % kRingRows)];
    // Until compute_row returns, the slot is labelled as holding no row, since its previous row is
    // being overwritten.
    slot.y = -1;
    compute_row(level, next, slot.line);
    slot.y = next;
    ++next;
  }
  const row_slot& slot = ring[static_cast<std::size_t>(y % kRingRows)];
  if (slot.y != y) jd_raise_error("Wavelet synthesis lost a row of its lifting state.");
  return slot.line;
}

void jd_wavelet_synthesis::compute_row(int level, int y, jd_line& out) {
  // The deepest level holds input rows that have only had their horizontal synthesis applied.
  if (level == num_steps_) {
    read_input_row(y, out);
    return;
  }
  // The memcpy calls below move raw bytes through buf16 whatever the sample kind, so the size
  // comes from the sample width.
  const std::size_t bytes = static_cast<std::size_t>(rect_.width) * (sixteen_bit_ ? 2 : 4);
  // Level L holds the rows of level L + 1 with lifting step L undone. The steps are thus undone
  // from the last to the first, and level 0 is the output. Parity is taken on the absolute row
  // coordinate.
  const bool updates_high = (level % 2) == 0;  // even steps update the odd (high-pass) rows
  const bool high_row = (y & 1) != 0;
  // Rows this step does not update pass through unchanged.
  if (high_row != updates_high) {
    std::memcpy(out.buf16(), row(level + 1, y).buf16(), bytes);
    return;
  }
  // Latest row first, so that the rows below stay in their rings.
  const jd_line& below = row(level + 1, y + 1);
  const jd_line& above = row(level + 1, y - 1);
  std::memcpy(out.buf16(), row(level + 1, y).buf16(), bytes);
  // The copied row is updated in place from its two neighbours at the next level. At the edges,
  // row() supplies mirrored neighbours.
  lift(level, out.buf16(), above.buf16(), below.buf16(), rect_.width);
}

void jd_wavelet_synthesis::read_input_row(int y, jd_line& out) {
  const bool high_row = (y & 1) != 0;
  // Even rows join the lower-resolution line (low) with HL, and odd rows join LH with HH.
  jd_line_source* left = high_row ? in_.lh.get() : in_.low.get();
  jd_line_source* right = high_row ? in_.hh.get() : in_.hl.get();
  if (low_width_ > 0) left->pull(work_low_);
  if (high_width_ > 0) right->pull(work_high_);

  // Whether the first column is a low-pass sample depends on the absolute x parity.
  const bool even_start = (rect_.x & 1) == 0;
  if (rect_.width == 1) {
    if (even_start) {
      copy_line(out, work_low_, row_shift_);
    } else {
      copy_line(out, work_high_, row_shift_);
    }
    // A lone column gets no horizontal lifting. Its sample is only adjusted as a low-pass or
    // high-pass sample, depending on the column parity.
    single_sample(out, !even_start);
    return;
  }
  const std::size_t sample_bytes = sixteen_bit_ ? 2 : 4;
  // The horizontal steps are undone from the last to the first, each one updating one half from
  // the other.
  for (int s = num_steps_ - 1; s >= 0; --s) {
    const bool updates_high = (s % 2) == 0;
    jd_line& target = updates_high ? work_high_ : work_low_;
    jd_line& source = updates_high ? work_low_ : work_high_;
    const int ns = source.width();
    // Symmetric extension by one sample at each end.
    char* src = reinterpret_cast<char*>(source.buf16());
    // The source's first and last samples are copied one position outward. At a boundary, the
    // missing neighbour of an edge sample is then the same sample as its other neighbour.
    std::memcpy(src - sample_bytes, src, sample_bytes);
    std::memcpy(src + ns * sample_bytes, src + (ns - 1) * sample_bytes, sample_bytes);
    // Target sample i uses source samples i + o - 1 and i + o. Example with an even start: the odd
    // sample 2i + 1 updated from even samples 2i and 2i + 2 uses low samples i and i + 1, so o =
    // 1. The even sample 2i uses high samples i - 1 and i, so o = 0.
    const int o = updates_high == even_start ? 1 : 0;
    lift(s, target.buf16(), src + (o - 1) * static_cast<int>(sample_bytes), src + o * sample_bytes, target.width());
  }
  const jd_line& first = even_start ? work_low_ : work_high_;
  const jd_line& second = even_start ? work_high_ : work_low_;
  // The 16-bit and float interleaves also apply row_shift_; the 32-bit reversible one takes no
  // shift.
  switch (kind_) {
    case sample_kind::rev16:
    case sample_kind::irr16:
      jd_interleave16(out.buf16(), first.buf16(), second.buf16(), rect_.width, row_shift_, path_);
      break;
    case sample_kind::rev32:
      jd_interleave32(out.buf32(), first.buf32(), second.buf32(), rect_.width, path_);
      break;
    case sample_kind::float32:
      jd_interleave_float(out.buf_float(), first.buf_float(), second.buf_float(), rect_.width, row_shift_, path_);
      break;
  }
}

// Dispatches step `step` to the lifting routine for the stage's sample kind. The routine updates
// `t` in place from `a` and `b` over `count` samples.
void jd_wavelet_synthesis::lift(int step, void* t, const void* a, const void* b, int count) {
  const jd_lifting_step& s = steps_[static_cast<std::size_t>(step)];
  switch (kind_) {
    case sample_kind::rev16:
      jd_lift_rev16(s, static_cast<std::int16_t*>(t), static_cast<const std::int16_t*>(a),
                    static_cast<const std::int16_t*>(b), count, path_);
      break;
    case sample_kind::irr16:
      jd_lift_irr16(s, static_cast<std::int16_t*>(t), static_cast<const std::int16_t*>(a),
                    static_cast<const std::int16_t*>(b), count, path_);
      break;
    case sample_kind::rev32:
      jd_lift_rev32(s, static_cast<std::int32_t*>(t), static_cast<const std::int32_t*>(a),
                    static_cast<const std::int32_t*>(b), count, path_);
      break;
    case sample_kind::float32:
      jd_lift_float(s, static_cast<float*>(t), static_cast<const float*>(a), static_cast<const float*>(b), count,
                    path_);
      break;
  }
}

void jd_wavelet_synthesis::copy_line(jd_line& out, const jd_line& in, int shift) {
  // Only the overlapping samples are written.
  const int count = std::min(out.width(), in.width());
  switch (kind_) {
    case sample_kind::irr16:
      jd_scale16(out.buf16(), in.buf16(), count, shift, path_);
      break;
    case sample_kind::float32:
      jd_scale_float(out.buf_float(), in.buf_float(), count, shift, path_);
      break;
    case sample_kind::rev16:
    // Reversible samples are copied bit for bit, and `shift` is ignored.
    case sample_kind::rev32:
      std::memcpy(out.buf16(), in.buf16(), static_cast<std::size_t>(count) * (sixteen_bit_ ? 2 : 4));
      break;
  }
}

void jd_wavelet_synthesis::halve(jd_line& line) {
  for (int x = 0; x < line.width(); ++x) {
    if (sixteen_bit_) {
      line.buf16()[x] = static_cast<std::int16_t>(line.buf16()[x] >> 1);
    } else {
      line.buf32()[x] >>= 1;
    }
  }
}

void jd_wavelet_synthesis::rescale(jd_line& line, float factor) {
  for (int x = 0; x < line.width(); ++x) {
    if (sixteen_bit_) {
      // 16-bit samples are rounded and clamped to the int16 range. Only irreversible stages reach
      // here, so 32-bit lines hold floats.
      const long v = std::lround(static_cast<float>(line.buf16()[x]) * factor);
      line.buf16()[x] = static_cast<std::int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX));
    } else {
      line.buf_float()[x] *= factor;
    }
  }
}

void jd_wavelet_synthesis::single_sample(jd_line& line, bool odd) {
  if (reversible_) {
    if (odd) halve(line);
  } else {
    rescale(line, odd ? high_scale_ : low_scale_);
  }
}

void jd_wavelet_synthesis::pull(jd_line& line) {
  // Exactly rect_.height rows can be pulled, and any further pull raises an error.
  if (next_out_ >= rect_.height) jd_raise_error("Attempting to read past the last line of a resolution.");
  if (line.width() != std::max(rect_.width, 0) || line.is_16bit() != sixteen_bit_ || line.is_reversible() != reversible_) {
    jd_raise_error("A line of the wrong width or sample kind was given to a sample stage.");
  }
  const int y = rect_.y + next_out_;
  // The counter advances before the zero-width return, so rows with no samples still count.
  ++next_out_;
  if (rect_.width <= 0) return;  // rows of no samples
  if (!lines_taken_) take_lines();
  // A single row has no vertical lifting, so the input row goes straight through ring 0's first
  // slot. It is then adjusted as a lone low-pass or high-pass sample by the parity of its row.
  if (rect_.height == 1) {
    jd_line& scratch = rings_[0][0].line;
    read_input_row(y, scratch);
    single_sample(scratch, (y & 1) != 0);
    copy_line(line, scratch, output_shift_);
    return;
  }
  // Undoes the output shift that was applied to the inputs.
  copy_line(line, row(0, y), output_shift_);
}

}  // namespace kv
