/*
 * Holds the decoding state of one open tile: component, resolution and band geometry,
 * quantisation, precincts, packet progress and code-block access. initialise derives all geometry
 * from the COD, QCD, RGN and POC parameters and then builds the packet order over the
 * per-resolution counters in packets_of_. Packets are read in progression order, either from the
 * shared source reader, whose position is saved in pos_ and restored each time, or from packed
 * headers with bodies from the reader. A precinct is built the first time one of its packets or
 * code-blocks is touched and is kept in live_. It is released once all its packets are read, no
 * code-block is held open and no wanted code-block remains unopened. open_block drives the
 * reading: it reads packets until its precinct has the layers to be read or the tile's data ends.
 */
#include "KvClient/converters/j2k/jd_tile_state.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_buffer_pool.h"
#include "KvClient/converters/j2k/jd_chain_queue.h"
#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_header_in.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_marker_reader.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_source_reader.h"

namespace kv {

namespace {

// Partitions are at most 2^15 on a side (COD precinct exponents are 4 bits).
constexpr int kMaxPartitionExp = 15;
// A restricted region is widened by this many band samples on each side, to
// cover the synthesis filters' reach.
constexpr int kRegionMargin = 5;
// Internal bit depth above the precision (reversible, reversible with the
// colour transform, irreversible).
constexpr int kExtraBitsReversible = 4;
constexpr int kExtraBitsReversibleYcc = 5;
constexpr int kExtraBitsIrreversible = 7;

// Rounds toward negative infinity for positive b. For example, FloorDiv(-3, 2) = -((3 + 1) / 2) =
// -2, and CeilDiv(-3, 2) = -FloorDiv(3, 2) = -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -FloorDiv(-a, b); }

// Accepts only positive powers of two and returns their base-2 exponent: 64 gives 6, while 48 or 0
// raises.
int ExponentOf(int size) {
  if (size <= 0 || (size & (size - 1)) != 0)
    jd_raise_error(
        "Coding partitions (namely, code-block and precinct partitions) must have exact "
        "power-of-2 dimensions!");
  int e = 0;
  while ((1 << e) < size) ++e;
  return e;
}

// Rectangle [y0, y1) x [x0, x1) as an area.
jd_area AreaOf(std::int64_t y0, std::int64_t x0, std::int64_t y1, std::int64_t x1) {
  // A negative extent is clamped to zero, so an inverted rectangle becomes an empty area at (y0,
  // x0).
  return {static_cast<int>(y0), static_cast<int>(x0), static_cast<int>(std::max<std::int64_t>(0, y1 - y0)),
          static_cast<int>(std::max<std::int64_t>(0, x1 - x0))};
}

// A tile-component rectangle projected onto a band of decomposition level
// `level` (0: the tile-component itself) with offsets (oy, ox) (ISO/IEC
// 15444-1 B-15).
jd_area ProjectToBand(const jd_area& a, int level, int oy, int ox) {
  if (level == 0) return a;
  const std::int64_t scale = std::int64_t{1} << level;
  // A high-pass offset shifts the edges by half the scale before dividing. For example, rows 5 to
  // 15 at level 1 give rows 3 to 8 in a low band (ceil(5/2) to ceil(15/2)), but rows 2 to 7 in a
  // high band (ceil(4/2) to ceil(14/2)).
  const std::int64_t hy = oy ? scale / 2 : 0, hx = ox ? scale / 2 : 0;
  return AreaOf(CeilDiv(a.y - hy, scale), CeilDiv(a.x - hx, scale),
                CeilDiv(std::int64_t{a.y} + a.height - hy, scale),
                CeilDiv(std::int64_t{a.x} + a.width - hx, scale));
}

// Overlap is strict: areas that only share an edge, and areas with zero size, never meet.
bool Meets(const jd_area& a, const jd_area& b) {
  return std::max(a.y, b.y) < std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) &&
         std::max(a.x, b.x) < std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
}

// Cells of size 2^e anchored at `origin` that meet [start, start + size).
void CellRange(int start, int size, int origin, int e, int& first, int& count) {
  // An empty range still reports the cell holding start, so callers get a consistent first index
  // with a count of zero.
  if (size <= 0) {
    first = static_cast<int>(FloorDiv(std::int64_t{start} - origin, std::int64_t{1} << e));
    count = 0;
    return;
  }
  const std::int64_t f = FloorDiv(std::int64_t{start} - origin, std::int64_t{1} << e);
  // For example, start 5, size 10, origin 0 and e 2 give first = floor(5/4) = 1 and end =
  // ceil(15/4) = 4. That is 3 cells, covering 4 to 8, 8 to 12 and 12 to 16.
  const std::int64_t end = CeilDiv(std::int64_t{start} + size - origin, std::int64_t{1} << e);
  first = static_cast<int>(f);
  count = static_cast<int>(end - f);
}

// Packet-header bytes from the main reader, watched for markers.
class ReaderHeaderSource : public jd_header_source {
 public:
  // Thrown out of get_byte so that header decoding unwinds straight to read_packet_at, which
  // catches it and reports the code.
  struct marker_found {
    std::uint16_t code;
  };
  explicit ReaderHeaderSource(jd_source_reader* reader) : reader_(reader) {}
  bool get_byte(std::uint8_t& byte) override {
    switch (reader_->get_watched(byte)) {
      case jd_read_status::ok:
        return true;
      case jd_read_status::marker:
        throw marker_found{reader_->watched_marker()};
      default:
        // Both the end of the source and the tile-part's position limit end the header here.
        return false;
    }
  }

 private:
  jd_source_reader* reader_;
};

// Packet-header bytes from the tile's packed headers (PPM or PPT).
class QueueHeaderSource : public jd_header_source {
 public:
  explicit QueueHeaderSource(jd_chain_queue* queue) : queue_(queue) {}
  bool get_byte(std::uint8_t& byte) override { return queue_->pop(byte); }

 private:
  jd_chain_queue* queue_;
};

// Packet bodies from the main reader, watched for markers.
class ReaderBodySource : public jd_body_source {
 public:
  struct marker_found {
    std::uint16_t code;
  };
  explicit ReaderBodySource(jd_source_reader* reader) : reader_(reader) {}
  std::size_t read(std::uint8_t* out, std::size_t count) override {
    int got = 0;
    const jd_read_status st = reader_->read_watched(out, static_cast<int>(count), got);
    if (st == jd_read_status::marker) throw marker_found{reader_->watched_marker()};
    // Counts only the bytes actually delivered. read_packet_at compares this with the header's
    // declared total to tell a complete body from one cut short.
    total_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
  std::size_t total() const { return total_; }

 private:
  jd_source_reader* reader_;
  std::size_t total_ = 0;
};

const char* const kResilientHint = "Use the resilient option if you would like to try to recover from this error.";

}  // namespace

// ---------------------------------------------------------------------------
// Opening, structure and closing

jd_tile_state::jd_tile_state(j2k_codestream& codestream, jd_tile_slot* slot, int tile_idx)
    : cs_(&codestream), slot_(slot), tile_idx_(tile_idx) {}

// Frees every precinct still live without marking it consumed, since the whole tile state is going
// away.
jd_tile_state::~jd_tile_state() {
  for (jd_precinct_state* p : live_) {
    p->release(cs_->access_pool(), node_pool_);
    delete p;
  }
  live_.clear();
}

// A tile's structure is built and initialised only the first time the slot is opened; a later open
// of the same slot returns the existing state. The index is row-major: row 2, column 3 in a grid 5
// tiles across is 13.
jd_tile_state& jd_tile_state::open(j2k_codestream& codestream, int row, int column) {
  jd_tile_slot* slot = codestream.open_tile(row, column);
  const int idx = row * codestream.get_tiles_across() + column;
  auto* tile = dynamic_cast<jd_tile_state*>(slot->structure.get());
  if (!tile) {
    slot->structure.reset(tile = new jd_tile_state(codestream, slot, idx));
    tile->initialise();
  }
  return *tile;
}

void jd_tile_state::close() {
  for (jd_precinct_state* p : live_) {
    p->release(cs_->access_pool(), node_pool_);
    // Marking the precinct consumed makes later accesses to it return null instead of rebuilding
    // it.
    p->resolution->precincts[static_cast<size_t>(p->index)] = kPrecinctConsumed;
    delete p;
  }
  live_.clear();
  // The code-stream frees this object.
  cs_->close_tile(slot_);
}

// The order of steps matters. Components must be built before the colour-transform check and the
// packet total. packets_of_ must be sized before jd_packet_order is given a pointer to it.
// apply_restrictions sets region_ and the kept flags that precinct creation uses.
// load_progressions needs order_.
void jd_tile_state::initialise() {
  j2k_params* root = cs_->access_params();
  j2k_params* cod = root->access_cluster("COD")->access_relation(tile_idx_, -1);
  canvas_ = [&] {
    const jd_dims d = cs_->get_tile_dims(tile_idx_);
    return jd_area{d.y, d.x, d.height, d.width};
  }();
  profile_ = cs_->get_profile();
  cod->get("Cuse_sop", 0, 0, use_sop_);
  cod->get("Cuse_eph", 0, 0, use_eph_);
  cod->get("Cycc", 0, 0, ycc_);
  bool align_y = false, align_x = false;
  cod->get("Calign_blk_last", 0, 0, align_y);
  cod->get("Calign_blk_last", 0, 1, align_x);
  // Calign_blk_last moves the coding origin to 1 in that direction; build_resolution rejects any
  // origin other than 0 or 1.
  origin_y_ = align_y ? 1 : 0;
  origin_x_ = align_x ? 1 : 0;
  layers_ = 1;
  cod->get("Clayers", 0, 0, layers_);
  // At least one layer is always assumed, even if Clayers gives 0 or less.
  layers_ = std::max(layers_, 1);

  int num_comps = 0;
  root->get("Scomponents", 0, 0, num_comps);
  comps_.resize(static_cast<size_t>(num_comps));
  std::int64_t precincts = 0;
  for (int c = 0; c < num_comps; ++c) {
    build_component(comps_[static_cast<size_t>(c)], c);
    for (const jd_resolution_state& res : comps_[static_cast<size_t>(c)].resolutions)
      precincts += std::int64_t{res.precincts_y} * res.precincts_x;
    // The precinct count is cumulative over components, so the limit applies to the tile as a
    // whole and is checked after each component.
    if (precincts > kMaxTilePrecincts)
      jd_raise_error("Tile " + std::to_string(tile_idx_) +
                     " has more precincts than this decoder supports (at most 4194304).");
  }
  check_colour_transform();
  // Every precinct carries one packet per layer. For example, 3 components with 6 precincts each
  // and 5 layers give 90 packets.
  total_packets_ = precincts * layers_;

  packets_of_.clear();
  for (const jd_tile_component& tc : comps_)
    for (const jd_resolution_state& res : tc.resolutions)
      packets_of_.emplace_back(static_cast<size_t>(res.num_precincts()), std::uint16_t{0});
  apply_restrictions();
  order_ = std::make_unique<jd_packet_order>(&comps_, &packets_of_, canvas_, layers_);
  poc_instances_loaded_ = 0;
  load_progressions();
  markers_ = std::make_unique<jd_marker_reader>(cs_->access_reader());
  // A tile with no packets is complete at once, so open_block serves its code-blocks through the
  // no-data path without reading anything.
  if (total_packets_ == 0) complete_ = true;
}

void jd_tile_state::build_component(jd_tile_component& tc, int c) {
  j2k_params* root = cs_->access_params();
  j2k_params* cod = root->access_cluster("COD")->access_relation(tile_idx_, c);
  tc.component = c;
  root->get("Ssampling", c, 0, tc.sub_y);
  root->get("Ssampling", c, 1, tc.sub_x);
  root->get("Sprecision", c, 0, tc.precision);
  root->get("Ssigned", c, 0, tc.is_signed);
  // A sampling factor below 1 is raised to 1, which keeps the ceiling divisions below from
  // dividing by zero.
  tc.sub_y = std::max(tc.sub_y, 1);
  tc.sub_x = std::max(tc.sub_x, 1);
  // The component rectangle is the tile's canvas divided by the sampling factors, rounding up. For
  // example, canvas rows 5 to 15 with sub_y 2 give rows 3 to 8.
  tc.rect = AreaOf(CeilDiv(canvas_.y, tc.sub_y), CeilDiv(canvas_.x, tc.sub_x),
                   CeilDiv(std::int64_t{canvas_.y} + canvas_.height, tc.sub_y),
                   CeilDiv(std::int64_t{canvas_.x} + canvas_.width, tc.sub_x));
  cod->get("Clevels", 0, 0, tc.levels);
  tc.levels = std::clamp(tc.levels, 0, kMaxDwtLevels);
  cod->get("Creversible", 0, 0, tc.reversible);
  cod->get("Ckernels", 0, 0, tc.kernel);
  cod->get("Cuse_precincts", 0, 0, tc.use_precincts);
  cod->get("Cblk", 0, 0, tc.block_y);
  cod->get("Cblk", 0, 1, tc.block_x);
  cod->get("Cmodes", 0, 0, tc.modes);
  profile_checks(tc, c);

  // Resolution r lies r levels above the lowest and needs tc.levels - r levels of reduction from
  // the full component.
  tc.resolutions.assign(static_cast<size_t>(tc.levels + 1), jd_resolution_state{});
  for (int r = tc.levels; r >= 0; --r) {
    jd_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
    res.index = r;
    res.levels_below = r;
    build_resolution(tc, res, c);
  }

  // Irreversible tile-components need step sizes for every band.
  if (!tc.reversible) {
    j2k_params* qcd = root->access_cluster("QCD")->access_relation(tile_idx_, c);
    float step = 0.0f;
    if (!qcd->get("Qabs_steps", 0, 0, step))
      jd_raise_error(
          "Tile-components which are compressed using the irreversible processing path must have "
          "quantization parameters specified in the QCD/QCC marker segments, either explicitly, or "
          "through the implicit derivation from the quantization parameters for the LL subband, "
          "as explained in the JPEG2000 standard, ISO/IEC 15444-3.  The present set of "
          "code-stream parameters is not legal.");
  }
}

void jd_tile_state::build_resolution(jd_tile_component& tc, jd_resolution_state& res, int c) {
  j2k_params* root = cs_->access_params();
  j2k_params* cod = root->access_cluster("COD")->access_relation(tile_idx_, c);
  const int r = res.index;
  // Cprecincts is indexed by this count of levels below full resolution, not by r.
  const int down = tc.levels - r;
  res.rect = ProjectToBand(tc.rect, down, 0, 0);

  // Without user precincts, each resolution uses the largest partition, 2^15 on a side.
  int py = 1 << kMaxPartitionExp, px = 1 << kMaxPartitionExp;
  if (tc.use_precincts) {
    cod->get("Cprecincts", down, 0, py);
    cod->get("Cprecincts", down, 1, px);
  }
  if (origin_y_ > 1 || origin_x_ > 1)
    jd_raise_error(
        "Coding partitions (code-blocks and precinct partitions) must have origin coordinates "
        "equal to 1 or 0 only!");
  res.precinct_exp_y = std::min(ExponentOf(py), kMaxPartitionExp);
  res.precinct_exp_x = std::min(ExponentOf(px), kMaxPartitionExp);
  // Precinct indices are absolute in the partition anchored at the coding origin. first_precinct_y
  // and first_precinct_x give the first partition cell the resolution touches.
  CellRange(res.rect.y, res.rect.height, origin_y_, res.precinct_exp_y, res.first_precinct_y, res.precincts_y);
  CellRange(res.rect.x, res.rect.width, origin_x_, res.precinct_exp_x, res.first_precinct_x, res.precincts_x);
  if (res.rect.is_empty()) res.precincts_y = res.precincts_x = 0;
  if (std::int64_t{res.precincts_y} * res.precincts_x > kMaxTilePrecincts)
    jd_raise_error("Tile " + std::to_string(tile_idx_) +
                   " has more precincts than this decoder supports (at most 4194304).");
  // Every precinct starts as kPrecinctEmpty; access_precinct builds it on first use.
  res.precincts.assign(static_cast<size_t>(res.num_precincts()), kPrecinctEmpty);

  // Profile checks of resolutions.
  if (r == 0 && c < 4 && profile_ < 2 &&
      (std::int64_t{res.rect.height} * tc.sub_y > 128 || std::int64_t{res.rect.width} * tc.sub_x > 128)) {
    cs_->report_profile_violation(
        "Profile-0 and Profile-1 code-streams must have sufficient DWT levels to permit "
        "extraction of a low resolution image which is no larger than 128x128.   Try setting a "
        "larger value for \"Clevels\" or else set \"Sprofile\" to 2.");
    profile_ = cs_->get_profile();
  }
  if (profile_ == 0 && res.rect.height <= 128 && res.rect.width <= 128 && res.num_precincts() > 1) {
    cs_->report_profile_violation(
        "Profile-0 code-streams may have multiple precincts only in those tile-component "
        "resolutions whose dimensions are greater than 128x128.");
    profile_ = cs_->get_profile();
  }

  // Subbands.
  const int block_exp_y = ExponentOf(tc.block_y), block_exp_x = ExponentOf(tc.block_x);
  // Rows give the high-pass flags (vertical, horizontal) for orientations 0 to 3: LL, then the
  // band high horizontally, the band high vertically, and the band high in both.
  static constexpr int kOffsets[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};  // (oy, ox) by orientation
  const int first_band = r == 0 ? 0 : 1, last_band = r == 0 ? 0 : 3;
  res.bands.clear();
  for (int o = first_band; o <= last_band; ++o) {
    jd_band_state band;
    band.orientation = o;
    // The LL band lives at the deepest level; resolution r's detail bands come from level levels -
    // r + 1. For example, with 3 levels, resolution 1 has level 3 detail bands.
    band.level = r == 0 ? tc.levels : down + 1;
    band.rect = ProjectToBand(tc.rect, band.level, kOffsets[o][0], kOffsets[o][1]);
    // Bands above resolution 0 are half the resolution's size, so their precinct cells are one
    // exponent smaller.
    band.precinct_exp_y = res.precinct_exp_y - (r > 0 ? 1 : 0);
    band.precinct_exp_x = res.precinct_exp_x - (r > 0 ? 1 : 0);
    // A 2x2 precinct above resolution 0 makes 1x1 band precincts (and 1x1
    // code-blocks), which are legal; only a 1x1 precinct there is not.
    if (r > 0 && (band.precinct_exp_y < 0 || band.precinct_exp_x < 0))
      jd_raise_error("Precinct partition dimensions must be >= 2 in all but the lowest resolution level!");
    // Clipping the code-block exponent to the precinct exponent keeps every code-block inside a
    // single precinct cell.
    band.block_exp_y = std::min(block_exp_y, band.precinct_exp_y);
    band.block_exp_x = std::min(block_exp_x, band.precinct_exp_x);
    CellRange(band.rect.y, band.rect.height, origin_y_, band.block_exp_y, band.first_block_y, band.blocks_y);
    CellRange(band.rect.x, band.rect.width, origin_x_, band.block_exp_x, band.first_block_x, band.blocks_x);
    if (band.rect.is_empty()) band.blocks_y = band.blocks_x = 0;
    // The index of this band's record in the quantisation parameters: 0 for LL, then three per
    // resolution. For example, resolution 2, orientation 3 gives 1 + 3 + 2 = 6.
    const int record = r == 0 ? 0 : 1 + 3 * (r - 1) + (o - 1);
    set_quantisation(tc, band, c, record);
    res.bands.push_back(band);
  }
}

// Sets the band's guard bits, ROI shift, step and epsilon, and from them K = guard_bits + epsilon
// - 1.
void jd_tile_state::set_quantisation(jd_tile_component& tc, jd_band_state& band, int c, int record) {
  j2k_params* root = cs_->access_params();
  j2k_params* qcd = root->access_cluster("QCD")->access_relation(tile_idx_, c);
  j2k_params* rgn = root->access_cluster("RGN")->access_relation(tile_idx_, c);
  qcd->get("Qguard", 0, 0, band.guard_bits);
  band.roi_shift = 0;
  rgn->get("Rshift", 0, 0, band.roi_shift);
  // A negative Rshift is treated as no shift.
  band.roi_shift = std::max(band.roi_shift, 0);
  if (profile_ < 2 && band.roi_shift > 37) {
    cs_->report_profile_violation(
        "The \"Rshift\" attribute may not exceed 37, except in Profile-2 (the unrestricted "
        "profile).");
    profile_ = cs_->get_profile();
  }
  if (tc.reversible) {
    int range = 0;
    if (!qcd->get("Qabs_ranges", record, 0, range))
      jd_raise_error(
          "Reversible tile-components must have a range exponent for every subband in the "
          "QCD/QCC marker segments.  The present set of code-stream parameters is not legal.");
    band.epsilon = range;
    // Reversible bands take epsilon directly from the range record and a nominal step of
    // 2^-precision.
    band.step = std::ldexp(1.0f, -tc.precision);
  } else {
    bool derived = false;
    qcd->get("Qderived", 0, 0, derived);
    float step = 0.0f;
    if (derived) {
      qcd->get("Qabs_steps", 0, 0, step);
      // A derived step is the LL step scaled by 2^(levels - band level). For example, with 5
      // levels, a level 3 band uses the LL step times 4.
      step = std::ldexp(step, tc.levels - band.level);
    } else if (!qcd->get("Qabs_steps", record, 0, step)) {
      jd_raise_error(
          "Tile-components which are compressed using the irreversible processing path must have "
          "quantization parameters specified in the QCD/QCC marker segments, either explicitly, or "
          "through the implicit derivation from the quantization parameters for the LL subband, "
          "as explained in the JPEG2000 standard, ISO/IEC 15444-3.  The present set of "
          "code-stream parameters is not legal.");
    }
    // Written as !(step > 0) so that a NaN step is rejected along with zero and negative ones.
    if (!(step > 0.0f) || !std::isfinite(step))
      jd_raise_error("Absolute quantization step sizes must be strictly positive.");
    band.step = step;
    band.epsilon = 0;
    while (band.epsilon < 64 && std::ldexp(static_cast<double>(step), band.epsilon) < 1.0) ++band.epsilon;
  }
  band.K = band.guard_bits + band.epsilon - 1;
}

void jd_tile_state::profile_checks(const jd_tile_component& tc, int c) {
  (void)c;
  if (profile_ == 0) {
    if (tc.block_y != tc.block_x || (tc.block_y != 32 && tc.block_y != 64))
      cs_->report_profile_violation(
          "Profile-0 code-streams must have nominally square code-block dimensions, measuring "
          "32x32 or 64x64.  You should set \"Sprofile\" to 1 or 2.");
    else if (tc.modes & (kModeBypass | kModeReset | kModeCausal))
      cs_->report_profile_violation(
          "Profile-0 code-streams may not use the BYPASS, RESET or CAUSAL block coder mode "
          "switches.  You should set \"Sprofile\" to 1 or 2.");
  } else if (profile_ == 1 && (tc.block_y > 64 || tc.block_x > 64)) {
    cs_->report_profile_violation(
        "Profile-1 code-streams may not have code-block dimensions larger than 64.  You should "
        "set \"Sprofile\" to 2.");
  }
  // The profile is read again after the reports above, since reporting a violation may change the
  // code-stream's profile.
  profile_ = cs_->get_profile();
  if (profile_ < 2 && (origin_y_ || origin_x_)) {
    cs_->report_profile_violation(
        "Profile-0 and Profile-1 code-streams must have their coding origin (anchor point) set "
        "to 0.  A non-zero coding origin might be permitted in unrestricted Part 1 code-streams, "
        "or it may end up being legal only in JPEG2000 Part 2.");
    profile_ = cs_->get_profile();
  }
}

void jd_tile_state::check_colour_transform() {
  if (!ycc_) return;
  // The colour transform needs at least three components, and the first three must share
  // reversibility and both sampling factors.
  const bool ok = comps_.size() >= 3 && comps_[0].reversible == comps_[1].reversible &&
                  comps_[0].reversible == comps_[2].reversible && comps_[0].sub_y == comps_[1].sub_y &&
                  comps_[0].sub_y == comps_[2].sub_y && comps_[0].sub_x == comps_[1].sub_x &&
                  comps_[0].sub_x == comps_[2].sub_x;
  if (!ok)
    jd_raise_error(
        "Illegal colour transform specified when image has insufficient or incompatible colour "
        "components.");
}

void jd_tile_state::apply_restrictions() {
  first_apparent_ = cs_->get_first_component();
  apparent_count_ = cs_->get_num_components();
  discard_levels_ = cs_->get_discard_levels();
  // Layers beyond the tile's own count are never read, whatever maximum the code-stream sets.
  layers_to_read_ = std::min(layers_, cs_->get_max_layers());
  jd_dims region;
  cs_->get_dims(-1, region);
  region_ = {region.y, region.x, region.height, region.width};
  for (int c = 0; c < static_cast<int>(comps_.size()); ++c) {
    jd_tile_component& tc = comps_[static_cast<size_t>(c)];
    // Apparent components form the contiguous range starting at first_apparent_; the others are
    // still built but marked as not apparent.
    tc.apparent = c >= first_apparent_ && c < first_apparent_ + apparent_count_;
    // With 5 levels and 2 discarded, resolutions 0 to 3 are kept.
    for (jd_resolution_state& res : tc.resolutions) res.kept = res.index <= tc.levels - discard_levels_;
  }
}

bool jd_tile_state::get_ycc() const {
  // The transform is reported only when the first three components are all visible.
  return ycc_ && first_apparent_ == 0 && apparent_count_ >= 3;
}

jd_tile_component& jd_tile_state::access_component(int apparent_idx) {
  if (apparent_idx < 0 || apparent_idx >= apparent_count_)
    jd_raise_error("Attempting to access a non-existent image component within a tile.");
  // Callers use apparent indices, which are offset here to real component indices.
  return comps_[static_cast<size_t>(first_apparent_ + apparent_idx)];
}

int jd_tile_state::get_bit_depth(int apparent_idx, bool internal) {
  const jd_tile_component& tc = access_component(apparent_idx);
  if (!internal) return tc.precision;
  if (!tc.reversible) return tc.precision + kExtraBitsIrreversible;
  // The internal depth adds headroom for the transforms. For example, precision 8 becomes 13 when
  // reversible with the colour transform, 12 when reversible without it, and 15 when irreversible.
  return tc.precision + (ycc_ ? kExtraBitsReversibleYcc : kExtraBitsReversible);
}

jd_resolution_state& jd_tile_state::access_resolution(int apparent_idx) {
  const jd_tile_component& tc = access_component(apparent_idx);
  // With no resolution given, the highest one not discarded is used.
  return access_resolution(apparent_idx, tc.levels - discard_levels_);
}

jd_resolution_state& jd_tile_state::access_resolution(int apparent_idx, int resolution) {
  jd_tile_component& tc = access_component(apparent_idx);
  // The difference is negative when more levels are discarded than the component has, so then no
  // resolution is accessible at all.
  if (tc.levels - discard_levels_ < 0)
    jd_raise_error(
        "Attempting to access a non-existent resolution level within some tile-component.  "
        "Problem caused by trying to discard more resolution levels than the number of DWT "
        "levels used to compress a tile-component.");
  if (resolution < 0 || resolution > tc.levels - discard_levels_)
    jd_raise_error("Attempting to access a resolution level which has been discarded or does not exist.");
  return tc.resolutions[static_cast<size_t>(resolution)];
}

std::vector<jd_progression> jd_tile_state::instance_records(j2k_params* poc) {
  std::vector<jd_progression> records;
  int value = 0;
  // Records are read until the first index for which no Porder value exists; each record holds six
  // fields.
  for (int i = 0; poc->get("Porder", i, 0, value, poc->get_instance() == 0, false); ++i) {
    int f[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 6; ++k) poc->get("Porder", i, k, f[k], poc->get_instance() == 0, false);
    records.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return records;
}

// Instances already loaded are skipped by their position in the chain. This lets the method run
// again after a later tile-part adds POC instances, and only the new ones are appended to the
// order.
void jd_tile_state::load_progressions() {
  j2k_params* root = cs_->access_params();
  j2k_params* poc = root->access_cluster("POC")->access_relation(tile_idx_, -1);
  int index = 0;
  for (j2k_params* p = poc; p; p = p->next_instance(), ++index) {
    if (index < poc_instances_loaded_) continue;
    std::vector<jd_progression> records = instance_records(p);
    // An instance with no records still counts its position but loads nothing.
    if (records.empty()) continue;
    if (index == 0 && profile_ == 0 && (records[0].res_start != 0 || records[0].comp_start != 0)) {
      cs_->report_profile_violation(
          "In a Profile-0 code-stream, the first progression specification found in the first "
          "POC marker segment of the main or any tile header may not describe a progression "
          "which starts from resolution or component indices other than 0.");
      profile_ = cs_->get_profile();
    }
    order_->add_instance(records);
    poc_instances_loaded_ = index + 1;
  }
  // The default record starts at resolution 0 and component 0. It covers all layers, max_levels +
  // 1 resolutions and every component, in the COD order.
  if (poc_instances_loaded_ == 0) {
    // No POC: one record from the coding order covering everything.
    int order = 0, max_levels = 0;
    root->access_cluster("COD")->access_relation(tile_idx_, -1)->get("Corder", 0, 0, order);
    for (const jd_tile_component& tc : comps_) max_levels = std::max(max_levels, tc.levels);
    order_->add_instance({{0, 0, layers_, max_levels + 1, static_cast<int>(comps_.size()), order}});
    // The check above is for 0, so setting -1 keeps the default record from being added a second
    // time.
    poc_instances_loaded_ = -1;  // never again
  }
}

// ---------------------------------------------------------------------------
// Precincts

jd_precinct_state* jd_tile_state::create_precinct(jd_tile_component& tc, jd_resolution_state& res, int r,
                                                  int p) {
  // Builds a precinct the first time one of its packets or code-blocks is needed. Its read count
  // resumes from packets_of_, and its per-band code-block grids and tag trees are set up.
  auto precinct = std::make_unique<jd_precinct_state>();
  precinct->resolution = &res;
  precinct->index = p;
  precinct->packets_required = layers_;
  precinct->packets_read = packets_of_[static_cast<size_t>(order_->slot(tc.component, r))][static_cast<size_t>(p)];
  // The precinct index is row-major within the resolution's precinct grid, offset by the first
  // precinct cell.
  const int py = res.first_precinct_y + p / res.precincts_x;
  const int px = res.first_precinct_x + p % res.precincts_x;
  const bool wanted_level = tc.apparent && res.kept;
  // The requested region is mapped to component coordinates with the same rounded-up division used
  // for tc.rect.
  const jd_area comp_region = AreaOf(CeilDiv(region_.y, tc.sub_y), CeilDiv(region_.x, tc.sub_x),
                                     CeilDiv(std::int64_t{region_.y} + region_.height, tc.sub_y),
                                     CeilDiv(std::int64_t{region_.x} + region_.width, tc.sub_x));
  std::int64_t blocks = 0;
  precinct->num_bands = static_cast<int>(res.bands.size());
  for (int b = 0; b < precinct->num_bands; ++b) {
    const jd_band_state& band = res.bands[static_cast<size_t>(b)];
    jd_precinct_band& pb = precinct->bands[b];
    // The precinct's cell in the band, and the code-blocks inside it.
    const std::int64_t cy0 = origin_y_ + (std::int64_t{py} << band.precinct_exp_y);
    const std::int64_t cx0 = origin_x_ + (std::int64_t{px} << band.precinct_exp_x);
    const jd_area cell = AreaOf(std::max<std::int64_t>(cy0, band.rect.y), std::max<std::int64_t>(cx0, band.rect.x),
                                std::min<std::int64_t>(cy0 + (std::int64_t{1} << band.precinct_exp_y),
                                                       std::int64_t{band.rect.y} + band.rect.height),
                                std::min<std::int64_t>(cx0 + (std::int64_t{1} << band.precinct_exp_x),
                                                       std::int64_t{band.rect.x} + band.rect.width));
    CellRange(cell.y, cell.height, origin_y_, band.block_exp_y, pb.first_block_y, pb.blocks_y);
    CellRange(cell.x, cell.width, origin_x_, band.block_exp_x, pb.first_block_x, pb.blocks_x);
    if (cell.is_empty()) pb.blocks_y = pb.blocks_x = 0;
    blocks += std::int64_t{pb.blocks_y} * pb.blocks_x;
    // The limit applies to the total over all bands of the precinct.
    if (blocks > jd_precinct_state::kMaxBlocks)
      jd_raise_error("A precinct holds more code-blocks than this decoder supports (at most 1048576).");
  }
  // One open flag per code-block across all bands, indexed by block_number.
  precinct->opened.assign(static_cast<size_t>(blocks), 0);
  for (int b = 0; b < precinct->num_bands; ++b) {
    const jd_band_state& band = res.bands[static_cast<size_t>(b)];
    jd_precinct_band& pb = precinct->bands[b];
    if (pb.blocks_y == 0 || pb.blocks_x == 0) continue;
    pb.nodes = jd_tag_tree_nodes(pb.blocks_y, pb.blocks_x);
    pb.storage = node_pool_.get(pb.nodes);
    pb.blocks = build_tag_tree(pb.blocks_y, pb.blocks_x, pb.storage.get());
    // Orientation bit 2 marks vertical high-pass and bit 1 horizontal high-pass, matching
    // kOffsets. The region is then widened by kRegionMargin on every side.
    const jd_area band_region = ProjectToBand(comp_region, band.level, band.orientation & 2 ? 1 : 0,
                                              band.orientation & 1 ? 1 : 0);
    const jd_area wide{band_region.y - kRegionMargin, band_region.x - kRegionMargin,
                       band_region.height + 2 * kRegionMargin, band_region.width + 2 * kRegionMargin};
    for (int i = 0; i < pb.blocks_y; ++i) {
      for (int j = 0; j < pb.blocks_x; ++j) {
        jd_codeblock_state* s = precinct->block(b, i, j);
        s->modes = static_cast<std::uint8_t>(tc.modes);
        const std::int64_t by = origin_y_ + (std::int64_t{pb.first_block_y + i} << band.block_exp_y);
        const std::int64_t bx = origin_x_ + (std::int64_t{pb.first_block_x + j} << band.block_exp_x);
        const jd_area bcell = AreaOf(by, bx, by + (std::int64_t{1} << band.block_exp_y),
                                     bx + (std::int64_t{1} << band.block_exp_x));
        // Only code-blocks of an apparent, kept resolution that meet the widened region count as
        // outstanding. The others are marked not wanted, so they never hold the precinct back from
        // release.
        if (wanted_level && Meets(bcell, wide)) {
          ++precinct->outstanding;
        } else {
          s->stored_passes = jd_codeblock_state::kNotWanted;
        }
      }
    }
  }
  precinct->needed = precinct->outstanding > 0;
  // A precinct created after all its layers were read, or after the tile ended, expects no more
  // packets.
  if (precinct->packets_read >= layers_ || complete_) precinct->all_read = true;
  jd_precinct_state* raw = precinct.release();
  raw->live_slot = live_.size();
  live_.push_back(raw);
  // The precinct's address is stored in the resolution's reference slot; the sentinels
  // kPrecinctEmpty and kPrecinctConsumed mark the other two states.
  res.precincts[static_cast<size_t>(p)] = reinterpret_cast<jd_precinct_ref>(raw);
  return raw;
}

jd_precinct_state* jd_tile_state::access_precinct(int c, int r, int p) {
  jd_tile_component& tc = comps_[static_cast<size_t>(c)];
  jd_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
  const jd_precinct_ref ref = res.precincts[static_cast<size_t>(p)];
  // Null means the precinct was already released; callers treat this as an internal error or as a
  // code-block opened twice.
  if (ref == kPrecinctConsumed) return nullptr;
  if (ref == kPrecinctEmpty) return create_precinct(tc, res, r, p);
  return reinterpret_cast<jd_precinct_state*>(ref);
}

void jd_tile_state::maybe_release(jd_precinct_state* precinct) {
  // Kept while packets are still to come or while a wanted code-block has not
  // been opened and closed: its bytes are still to be used.
  if (!precinct->all_read || precinct->users > 0 || precinct->outstanding > 0) return;
  release_precinct(precinct);
}

void jd_tile_state::release_precinct(jd_precinct_state* precinct) {
  precinct->release(cs_->access_pool(), node_pool_);
  precinct->resolution->precincts[static_cast<size_t>(precinct->index)] = kPrecinctConsumed;
  // Swapped out of the live list in constant time: a tile may hold millions.
  const std::size_t slot = precinct->live_slot;
  // The swap-and-pop happens only if the precinct really sits at its recorded slot, so a stale
  // slot index cannot remove another entry.
  if (slot < live_.size() && live_[slot] == precinct) {
    live_[slot] = live_.back();
    live_[slot]->live_slot = slot;
    live_.pop_back();
  }
  delete precinct;
}

// ---------------------------------------------------------------------------
// Packets

bool jd_tile_state::next_tile_part() {
  // Clearing positioned_ makes the next position_source start from the new tile-part's data_start
  // rather than the saved pos_.
  positioned_ = false;
  if (tpart_ + 1 < slot_->tile_parts.size()) {
    ++tpart_;
    return true;
  }
  const size_t before = slot_->tile_parts.size();
  // When no further tile-part arrives, tpart_ is left past the end, so later calls try reading
  // again instead of revisiting an old part.
  if (!cs_->read_next_tile_part(tile_idx_) || slot_->tile_parts.size() == before) {
    tpart_ = slot_->tile_parts.size();
    return false;
  }
  tpart_ = slot_->tile_parts.size() - 1;
  return true;
}

// Puts the reader at the tile's next packet data; false when the tile's data
// has ended.
bool jd_tile_state::position_source() {
  // The reader is shared with other tiles, so each call restores this tile's saved position pos_.
  // It then sets the tile-part's end as the read limit; a negative data_end means no limit is set.
  jd_source_reader* reader = cs_->access_reader();
  while (true) {
    if (tpart_ >= slot_->tile_parts.size() && !next_tile_part()) return false;
    const jd_tile_slot::tile_part& tp = slot_->tile_parts[tpart_];
    if (!positioned_) {
      pos_ = tp.data_start;
      positioned_ = true;
    }
    reader->clear_limit();
    // Seeking only when the position differs avoids a seek error on sources that cannot seek but
    // are already in place.
    if (reader->get_pos() != pos_) reader->seek(pos_);
    if (tp.data_end >= 0) reader->set_limit(tp.data_end);
    if (!reader->is_exhausted()) return true;
    if (next_tile_part()) continue;
    // Headers of empty packets may remain in the packed headers.
    return slot_->packet_headers && slot_->packet_headers->size() > 0;
  }
}

// Iterates over a copy of live_, because maybe_release removes entries from live_ while the loop
// runs.
void jd_tile_state::finish() {
  complete_ = true;
  have_next_ = false;
  std::vector<jd_precinct_state*> live = live_;
  for (jd_precinct_state* p : live) {
    p->all_read = true;
    maybe_release(p);
  }
}

bool jd_tile_state::read_packet() {
  // Loops until one packet is read or the tile completes; a tile-part that ends early just moves
  // the loop to the next one.
  while (!complete_) {
    if (!have_next_) {
      if (order_->next(next_)) {
        have_next_ = true;
      } else {
        // The progressions known so far are used up: a later tile-part may
        // bring more (POC).
        if (!next_tile_part()) {
          finish();
          return false;
        }
        // A new tile-part may carry further POC instances, which add more packets to the order
        // before next is tried again.
        load_progressions();
        continue;
      }
    }
    if (!position_source()) {
      finish();
      return false;
    }
    // A false return means the current tile-part ended before this packet. next_ is kept, so the
    // same packet is tried in the next tile-part.
    if (read_packet_at(next_)) {
      have_next_ = false;
      return true;
    }
  }
  return false;
}

bool jd_tile_state::read_packet_at(const jd_packet_ref& ref) {
  jd_source_reader* reader = cs_->access_reader();
  jd_buffer_pool* pool = cs_->access_pool();
  const bool strict = cs_->is_fussy();

  // A marker in front of the packet: none, the end of the tile-part (SOT) or
  // of the code-stream (EOC), or SOP.
  std::uint8_t b0 = 0, b1 = 0;
  // The two bytes are only peeked: both are put back before anything is parsed, so the marker
  // reader or the header sees them.
  if (reader->get(b0)) {
    const bool two = b0 == 0xFF && reader->get(b1);
    if (two) reader->putback(b1);
    reader->putback(b0);
    // 0x90 and 0xD9 are the second bytes of SOT and EOC. When SOT starts another tile-part, the
    // packet is retried there; otherwise the tile's data is over.
    if (two && (b1 == 0x90 || b1 == 0xD9)) {
      // Another tile-part or the end of the code-stream: this tile's data in
      // the current tile-part has ended.
      if (b1 == 0x90 && next_tile_part()) return false;
      finish();
      return false;
    }
    // Any other marker code in front of a packet, except 0x91, is reported as illegal.
    if (two && b1 >= 0x90 && b1 != 0x91) {
      jd_error_report e;
      e << "Illegal marker code found while attempting to read a packet from the "
           "code-stream!\n\tIllegal marker code is "
        << jd_marker_code{static_cast<std::uint16_t>(0xFF00 | b1)} << ".\n" << kResilientHint;
      e.close();
    }
    // 0x91 starts a marker segment, which must be an SOP with a two-byte body, and only when SOP
    // is in use.
    if (two && b1 == 0x91 && markers_->read(true, false)) {
      const std::uint16_t code = markers_->get_code();
      if (code == kMarkerSOP && use_sop_ && markers_->get_length() == 2) {
        const int found = markers_->get_bytes()[0] << 8 | markers_->get_bytes()[1];
        // Sequence numbers wrap at 16 bits: after 65537 packets, the expected number is 1.
        const int expected = static_cast<int>(packets_read_ & 0xFFFF);
        if (found != expected) {
          jd_error_report e;
          e << "Out-of-sequence SOP marker found while attempting to read a packet from the "
               "code-stream!\n\tFound sequence number "
            << found << ", but expected " << expected << ".\n" << kResilientHint;
          e.close();
        }
      } else {
        jd_error_report e;
        e << "Illegal marker code found while attempting to read a packet from the "
             "code-stream!\n\tIllegal marker code is "
          << jd_marker_code{code} << ".\n" << kResilientHint;
        e.close();
      }
    }
  }

  jd_precinct_state* precinct = access_precinct(ref.component, ref.resolution, ref.precinct);
  if (!precinct) jd_raise_error("Internal error: a packet of a released precinct came up in the packet order.");

  // Header.
  const bool packed = slot_->packet_headers != nullptr;
  // Both sources are built, but only one is used: packed headers when the tile has PPM or PPT
  // data, otherwise the main reader.
  ReaderHeaderSource main_source(reader);
  QueueHeaderSource packed_source(slot_->packet_headers.get());
  jd_header_source* source = packed ? static_cast<jd_header_source*>(&packed_source) : &main_source;
  std::int64_t body_bytes = 0;
  bool ran_out = false;
  int fault = 0;
  std::uint16_t header_marker = 0;
  std::uint8_t eph[2] = {0, 0};
  int eph_got = 0;
  // Only headers taken from the main reader are watched for markers, since packed headers never
  // pass through the reader.
  if (!packed) reader->start_watching(strict);
  try {
    jd_header_in in(source);
    // A first header bit of 0 marks an empty packet, which adds nothing to any code-block.
    if (in.get_bit()) {
      for (int b = 0; b < precinct->num_bands; ++b) {
        const jd_precinct_band& pb = precinct->bands[b];
        for (int i = 0; i < pb.blocks_y; ++i)
          for (int j = 0; j < pb.blocks_x; ++j)
            body_bytes += precinct->block(b, i, j)->parse_packet_header(in, ref.layer, pool);
      }
    }
    in.finish();
    // With packed headers, the EPH marker lies in the packed data right after the header, so it is
    // taken from there.
    if (use_eph_ && packed) {
      for (; eph_got < 2 && packed_source.get_byte(eph[eph_got]); ++eph_got) {
      }
    }
  } catch (jd_header_in*) {
    ran_out = true;
  } catch (const ReaderHeaderSource::marker_found& m) {
    header_marker = m.code;
  } catch (int code) {
    fault = code;
  }
  // The watch is ended before any error is reported, so the reader leaves marker-watch mode in
  // either case.
  if (!packed) reader->end_watching();
  if (header_marker != 0) {
    jd_error_report e;
    e << "Illegal marker code, " << jd_marker_code{header_marker}
      << ", found while reading packet header.  Try re-opening the image with the resilient mode "
         "enabled.";
    e.close();
  }
  switch (fault) {
    case 0:
      break;
    case kHeaderTooLarge:
      jd_raise_error(
          "Packet header contains a representation which is not strictly illegal, but "
          "unreasonably large so that it exceeds the dynamic range available for our internal "
          "representation!  The problem is most likely due to a corrupt or incorrectly "
          "constructed code-stream.  Try re-opening the image with the resilient mode enabled.");
    case kHeaderBadInclusion:
      jd_raise_error(
          "Illegal inclusion tag tree encountered while decoding a packet header.  This problem "
          "can arise if empty packets are used (i.e., packets whose first header bit is 0) and the "
          "value coded by the inclusion tag tree in a subsequent packet is not exactly equal to "
          "the index of the quality layer in which each code-block makes its first contribution.  "
          "Such an error may arise from a mis-interpretation of the standard.  The problem may "
          "also occur as a result of a corrupted code-stream. Try re-opening the image with the "
          "resilient mode enabled.");
    case kHeaderTooManyMissingMsbs:
      jd_raise_error(
          "Illegal number of missing MSB's signalled in corrupted tag tree.  The value may not "
          "exceed 74 in any practical code-stream or any legal code-stream which is consistent "
          "with profile 0 or profile 1.  Try re-opening the image with the resilient mode "
          "enabled.");
    default: {
      jd_error_report e;
      e << "Illegal marker code, " << jd_marker_code{static_cast<std::uint16_t>(fault)}
        << ", found while reading packet header.  Try re-opening the image with the resilient "
           "mode enabled.";
      e.close();
    }
  }
  // Packed header data that runs out is an error. In the main stream it is taken as truncation:
  // the tile finishes and the packet counts as handled without updating the counters.
  if (ran_out || (use_eph_ && packed && eph_got < 2)) {
    if (packed)
      jd_raise_error("Exhausted PPM/PPT marker segment data while attempting to parse a packet header!");
    finish();  // a truncated code-stream ends here
    return true;
  }
  if (use_eph_) {
    if (!packed) {
      // With headers in the main stream, the two EPH bytes follow the header there and are read
      // unwatched.
      for (; eph_got < 2 && reader->get(eph[eph_got]); ++eph_got) {
      }
      if (eph_got < 2) {
        finish();
        return true;
      }
    }
    const std::uint16_t value = static_cast<std::uint16_t>(eph[0] << 8 | eph[1]);
    if (value != kMarkerEPH) {
      jd_error_report e;
      e << "Expected to find EPH marker following packet header.  Found " << jd_marker_code{value}
        << " instead.";
      e.close();
    }
  }

  // Body.
  if (body_bytes > 0) {
    ReaderBodySource body(reader);
    std::uint16_t body_marker = 0;
    // Bodies always come from the main reader, even when headers are packed.
    reader->start_watching(strict);
    try {
      for (int b = 0; b < precinct->num_bands; ++b) {
        const jd_precinct_band& pb = precinct->bands[b];
        for (int i = 0; i < pb.blocks_y; ++i)
          for (int j = 0; j < pb.blocks_x; ++j) precinct->block(b, i, j)->read_body(body, pool);
      }
    } catch (const ReaderBodySource::marker_found& m) {
      body_marker = m.code;
    }
    const bool last_ff = reader->end_watching();
    if (body_marker != 0) {
      jd_error_report e;
      e << "Illegal marker code, " << jd_marker_code{body_marker}
        << ", found while reading packet body.  Try re-opening the image with the resilient mode "
           "enabled.";
      e.close();
    }
    // A body whose final byte is FF is an error only if the body was read in full; a body cut
    // short by the end of data is not flagged.
    if (last_ff && static_cast<std::int64_t>(body.total()) == body_bytes)
      jd_raise_error("Packet body terminated with an FF!");
  }
  // The position is saved so the next packet resumes here even if other tiles move the shared
  // reader in between.
  pos_ = reader->get_pos();

  ++packets_read_;
  ++precinct->packets_read;
  // This counter outlives the precinct and is what a newly created precinct starts from.
  ++packets_of_[static_cast<size_t>(order_->slot(ref.component, ref.resolution))][static_cast<size_t>(ref.precinct)];
  if (precinct->packets_read >= precinct->packets_required) {
    precinct->all_read = true;
    maybe_release(precinct);
  }
  // Once the tile's total number of packets is read, the tile is finished, which releases every
  // precinct that no longer needs to be kept.
  if (packets_read_ >= total_packets_) finish();
  return true;
}

// ---------------------------------------------------------------------------
// Code-blocks

jd_block_handle jd_tile_state::open_block(int apparent_idx, int resolution, int band_idx, int row,
                                          int column) {
  jd_resolution_state& res = access_resolution(apparent_idx, resolution);
  const jd_tile_component& tc = access_component(apparent_idx);
  if (band_idx < 0 || band_idx >= static_cast<int>(res.bands.size()))
    jd_raise_error("Attempting to access a non-existent subband of a tile-component resolution.");
  const jd_band_state& band = res.bands[static_cast<size_t>(band_idx)];
  if (row < 0 || column < 0 || row >= band.blocks_y || column >= band.blocks_x)
    jd_raise_error("Attempting to access a code-block which lies outside its subband.");
  const int cell_y = band.first_block_y + row, cell_x = band.first_block_x + column;
  // The code-block cell is shifted down to its band-precinct cell and offset by the resolution's
  // first precinct. For example, block exponent 6 and precinct exponent 8 map block cell 5 to
  // precinct cell 1.
  const int py = (cell_y >> (band.precinct_exp_y - band.block_exp_y)) - res.first_precinct_y;
  const int px = (cell_x >> (band.precinct_exp_x - band.block_exp_x)) - res.first_precinct_x;
  if (py < 0 || px < 0 || py >= res.precincts_y || px >= res.precincts_x)
    jd_raise_error("Attempting to access a code-block which lies outside its subband.");
  const int p = py * res.precincts_x + px;
  const char* const once_only =
      "You are permitted to open each code-block only once from an open tile before closing that "
      "tile.  If the codestream object is marked as persistent, you may re-open code-blocks only "
      "after re-opening their containing tiles.";
  const std::int64_t by = origin_y_ + (std::int64_t{cell_y} << band.block_exp_y);
  const std::int64_t bx = origin_x_ + (std::int64_t{cell_x} << band.block_exp_x);
  // The block's cell is its partition cell clipped to the band's rectangle, so edge blocks are
  // smaller.
  const jd_area cell = AreaOf(std::max<std::int64_t>(by, band.rect.y), std::max<std::int64_t>(bx, band.rect.x),
                              std::min<std::int64_t>(by + (std::int64_t{1} << band.block_exp_y),
                                                     std::int64_t{band.rect.y} + band.rect.height),
                              std::min<std::int64_t>(bx + (std::int64_t{1} << band.block_exp_x),
                                                     std::int64_t{band.rect.x} + band.rect.width));
  // Once the tile is complete, an unbuilt precinct can never receive data. Its code-blocks are
  // served from the shared empty block with no precinct attached, so close_block does nothing for
  // them.
  if (complete_ && res.precincts[static_cast<size_t>(p)] == kPrecinctEmpty) {
    // The tile's data has ended and this precinct never got a packet: its
    // code-blocks are empty, and a precinct is not built just to say so (a few
    // bytes may declare millions of them).
    std::vector<bool>& opened = res.bands[static_cast<size_t>(band_idx)].opened_without_data;
    // The per-band bitmap is allocated only the first time this path is taken, and it enforces the
    // once-only rule for these blocks.
    if (opened.empty()) opened.assign(static_cast<size_t>(band.blocks_y) * static_cast<size_t>(band.blocks_x), false);
    const size_t k = static_cast<size_t>(row) * static_cast<size_t>(band.blocks_x) + static_cast<size_t>(column);
    if (opened[k]) jd_raise_error(once_only);
    opened[k] = true;
    jd_block_handle h;
    h.state = &no_data_block_;
    h.cell = cell;
    return h;
  }
  jd_precinct_state* precinct = access_precinct(tc.component, resolution, p);
  // A consumed precinct was released after all its wanted code-blocks were opened and closed, so
  // reaching it again means a second open.
  if (!precinct) jd_raise_error(once_only);
  // Read packets until this precinct has every layer to be read (or the tile
  // has no more).
  ++precinct->users;  // held while other packets are read
  while (precinct->packets_read < layers_to_read_ && !complete_) read_packet();
  --precinct->users;

  jd_block_handle h;
  const jd_precinct_band& pb = precinct->bands[band_idx];
  const int i = cell_y - pb.first_block_y, j = cell_x - pb.first_block_x;
  if (i < 0 || j < 0 || i >= pb.blocks_y || j >= pb.blocks_x)
    jd_raise_error("Attempting to access a code-block which lies outside its subband.");
  h.number = precinct->block_number(band_idx, i, j);
  if (precinct->opened[h.number]) jd_raise_error(once_only);
  precinct->opened[h.number] = 1;
  h.precinct = precinct;
  h.state = precinct->block(band_idx, i, j);
  h.cell = cell;
  // This user count is held until close_block, so the precinct and its code-block data stay alive
  // while the caller uses the handle.
  ++precinct->users;
  return h;
}

void jd_tile_state::retrieve_block(const jd_block_handle& handle, int apparent_idx, int resolution, int band_idx,
                                   jd_codeblock_record& record) {
  const jd_tile_component& tc = access_component(apparent_idx);
  const jd_band_state& band =
      access_resolution(apparent_idx, resolution).bands[static_cast<size_t>(band_idx)];
  handle.state->retrieve(record, layers_to_read_);
  record.rows = handle.cell.height;
  record.columns = handle.cell.width;
  record.modes = static_cast<std::uint8_t>(tc.modes);
  record.orientation = band.orientation;
  // The ROI shift is added to K so that the decoder accounts for the extra magnitude bits.
  record.K = band.K + band.roi_shift;
  record.fussy = cs_->is_fussy();
  record.resilient = false;
}

void jd_tile_state::close_block(jd_block_handle& handle) {
  jd_precinct_state* precinct = handle.precinct;
  // Handles from the no-data path carry no precinct and need no release.
  if (!precinct) return;
  handle.state->release(cs_->access_pool());
  --precinct->users;
  // Only wanted code-blocks were counted as outstanding, so only they count it down.
  if (handle.state->wanted() && precinct->outstanding > 0) --precinct->outstanding;
  // The handle is cleared so that a second close of it does nothing.
  handle = {};
  maybe_release(precinct);
}

bool jd_tile_state::decode_block(int apparent_idx, int resolution, int band, int row, int column,
                                 jd_codeblock_record& record, jd_codeblock_decoder& decoder) {
  // Unlike the band supplier, this path takes the cell computed by open_block without comparing it
  // with a caller's rectangle.
  jd_block_handle h = open_block(apparent_idx, resolution, band, row, column);
  retrieve_block(h, apparent_idx, resolution, band, record);
  close_block(h);
  if (record.num_passes == 0) return false;
  decoder.decode(record);
  return true;
}

}  // namespace kv
