/*
 * Hands out a tile's packets one at a time by walking its progression records in turn. Each walk
 * is a set of nested loops whose counters live in members, so next() can return from the middle
 * and later jump back in through a resume label. A packet is given out only when its precinct's
 * read count equals the current layer; every other visit is an idle step, and too many idle steps
 * in a row raise an error. The position orders step a canvas point across the tile by the smallest
 * precinct spacing from position_steps, and ask precinct_at which precinct, if any, has its origin
 * there. Records added with add_instance between calls are walked after the ones already known.
 */
#include "KvClient/converters/j2k/jd_packet_order.h"

#include <algorithm>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

namespace {

// Spacings are powers of two times a sub-sampling factor; beyond this shift
// a spacing covers any canvas, so it is held there.
constexpr int kMaxSpacingShift = 40;

// Floor division for b > 0, rounding toward minus infinity, so FloorDiv(-3, 2) is -2 where plain
// division gives -1. CeilDiv(-3, 2) = -FloorDiv(3, 2) = -1, and FloorMod(-3, 4) = -3 - (-1)*4 = 1,
// which is never negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -FloorDiv(-a, b); }
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

jd_packet_order::jd_packet_order(const std::vector<jd_tile_component>* components,
                                 const std::vector<std::vector<std::uint16_t>>* packets_read,
                                 jd_area canvas, int layers)
    : comps_(components), read_(packets_read), canvas_(canvas), layers_(layers) {
  // Each component gets levels+1 consecutive slots, one per resolution. For components with 2 and
  // 3 levels the bases are 0 and 3, so slot(1, 2) is 5. max_res_end_ keeps the largest resolution
  // count, which add_instance uses as its clamp.
  int base = 0;
  for (const jd_tile_component& tc : *comps_) {
    slot_base_.push_back(base);
    base += tc.levels + 1;
    max_res_end_ = std::max(max_res_end_, tc.levels + 1);
  }
}

void jd_packet_order::add_instance(const std::vector<jd_progression>& records) {
  const int num_comps = static_cast<int>(comps_->size());
  for (jd_progression p : records) {
    // Ends are clamped so the walks never index past the tile's tables. res_end is clamped only to
    // the largest component's resolution count, so the walks still skip any r above a component's
    // own levels.
    p.layer_end = std::min(p.layer_end, layers_);
    p.comp_end = std::min(p.comp_end, num_comps);
    p.res_end = std::min(p.res_end, max_res_end_);
    records_.push_back(p);
  }
}

// The caller must ensure r <= levels of c, or slot() lands in the next component's slots.
std::uint16_t jd_packet_order::read_count(int c, int r, int p) const {
  return (*read_)[static_cast<size_t>(slot(c, r))][static_cast<size_t>(p)];
}

// Counts steps since the last yielded packet. A successful yield resets it to zero.
void jd_packet_order::idle_step() {
  if (++idle_steps_ > kMaxIdleSteps)
    jd_raise_error(
        "The packet sequence of a tile takes too many steps without finding a packet: its "
        "progression order records are not usable by this decoder.");
}

bool jd_packet_order::yield(int c, int r, int p, jd_packet_ref& out) {
  // Only the layer equal to the precinct's read count is that precinct's next packet. A visit at
  // any other layer, such as one an earlier record already read, is idle.
  if (read_count(c, r, p) != l_) {
    idle_step();
    return false;
  }
  idle_steps_ = 0;
  out.layer = l_;
  out.resolution = r;
  out.component = c;
  out.precinct = p;
  return true;
}

bool jd_packet_order::start_record() {
  while (record_ < records_.size()) {
    rec_ = records_[record_];
    // The position orders that put position above component step all of the record's components on
    // one grid. That grid is computed once here, for the whole record. CPRL computes its own grid
    // per component inside walk_cprl.
    if (rec_.order == kRPCL || rec_.order == kPCRL) {
      for (int c = rec_.comp_start; c < rec_.comp_end; ++c) {
        const jd_tile_component& tc = (*comps_)[static_cast<size_t>(c)];
        if (!IsPowerOfTwo(tc.sub_y) || !IsPowerOfTwo(tc.sub_x))
          jd_raise_error(
              "Attempting to use a spatially progressive packet sequence where position order "
              "dominates component order. This is illegal when the component sub-sampling "
              "factors are not exact powers of 2!");
      }
      position_steps(rec_.comp_start, rec_.comp_end);
    }
    // A record whose ranges are empty after clamping, or whose order is not one of the five, is
    // skipped.
    if (rec_.layer_end > 0 && rec_.res_start < rec_.res_end && rec_.comp_start < rec_.comp_end &&
        rec_.order >= kLRCP && rec_.order <= kCPRL) {
      in_record_ = true;
      // A fresh record starts its loops from the top instead of jumping to the resume label.
      resume_ = false;
      return true;
    }
    ++record_;
  }
  return false;
}

// When a walk returns false its record is used up, so the loop moves on to the next one. It
// returns false only when no record is left. Once a packet is found, resume_ makes the next call
// re-enter that walk just after the yield.
bool jd_packet_order::next(jd_packet_ref& out) {
  while (true) {
    if (!in_record_ && !start_record()) return false;
    bool found = false;
    switch (rec_.order) {
      case kLRCP:
      case kRLCP:
        found = walk_layer_major(out);
        break;
      case kRPCL:
        found = walk_rpcl(out);
        break;
      case kPCRL:
        found = walk_pcrl(out);
        break;
      default:
        // start_record lets only the five known orders through, so this default case is reached
        // only for CPRL.
        found = walk_cprl(out);
        break;
    }
    if (found) {
      resume_ = true;
      return true;
    }
    in_record_ = false;
    ++record_;
  }
}

// LRCP and RLCP: layer and resolution outermost (in either order), then
// components, then precincts in raster order.
bool jd_packet_order::walk_layer_major(jd_packet_ref& out) {
  // LRCP and RLCP share one loop body by binding outer and inner to l_ or r_. For RLCP, outer is
  // r_ over res_start..res_end and inner is l_ over 0..layer_end.
  const bool lrcp = rec_.order == kLRCP;
  int& outer = lrcp ? l_ : r_;
  int& inner = lrcp ? r_ : l_;
  const int outer_start = lrcp ? 0 : rec_.res_start, outer_end = lrcp ? rec_.layer_end : rec_.res_end;
  const int inner_start = lrcp ? rec_.res_start : 0, inner_end = lrcp ? rec_.res_end : rec_.layer_end;
  // The jump lands inside the innermost loop with every counter still in its member. The walk then
  // carries on as if yield had not returned. Layers always start at 0, because a record carries no
  // layer start.
  if (resume_) goto resume;
  for (outer = outer_start; outer < outer_end; ++outer) {
    for (inner = inner_start; inner < inner_end; ++inner) {
      for (c_ = rec_.comp_start; c_ < rec_.comp_end; ++c_) {
        // Skips resolutions beyond this component's levels, which the record's res_end can exceed.
        if (r_ > (*comps_)[static_cast<size_t>(c_)].levels) continue;
        for (p_ = 0; p_ < (*comps_)[static_cast<size_t>(c_)].resolutions[static_cast<size_t>(r_)].num_precincts();
             ++p_) {
          if (yield(c_, r_, p_, out)) return true;
        resume:;
        }
      }
    }
  }
  return false;
}

void jd_packet_order::position_steps(int comp_first, int comp_end) {
  // The smallest precinct spacing on the canvas over the components and
  // resolutions of the walk.
  dy_ = dx_ = std::int64_t{1} << kMaxSpacingShift;
  // Starting at 2^40 means a walk with no resolutions keeps a spacing larger than any canvas, so
  // only the tile origin is visited.
  for (int c = comp_first; c < comp_end; ++c) {
    const jd_tile_component& tc = (*comps_)[static_cast<size_t>(c)];
    for (int r = rec_.res_start; r < rec_.res_end && r <= tc.levels; ++r) {
      const jd_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
      const int down = tc.levels - r;
      // A precinct of 2^exp rows at resolution r spans 2^(exp+down) full-resolution rows, times
      // the sub-sampling on the canvas. With exp 5, levels 3, r 1 and sub_y 2, the spacing is 2<<7
      // = 256 canvas rows.
      const int sy = std::min(res.precinct_exp_y + down, kMaxSpacingShift);
      const int sx = std::min(res.precinct_exp_x + down, kMaxSpacingShift);
      dy_ = std::min(dy_, std::int64_t{tc.sub_y} << sy);
      dx_ = std::min(dx_, std::int64_t{tc.sub_x} << sx);
    }
  }
}

// The position rule of ISO/IEC 15444-1 B.12.1.3: a precinct is visited at
// the canvas position of its origin, or at the tile origin for a first
// precinct that starts before the resolution does.
int jd_packet_order::precinct_at(int c, int r, std::int64_t y, std::int64_t x) {
  // Every position probe counts as an idle step. A huge canvas with few precincts can therefore
  // end in the idle-step error.
  idle_step();
  const jd_tile_component& tc = (*comps_)[static_cast<size_t>(c)];
  if (r > tc.levels) return -1;
  const jd_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
  if (res.rect.is_empty() || res.num_precincts() == 0) return -1;
  const int down = tc.levels - r;
  const int ey = std::min(res.precinct_exp_y + down, kMaxSpacingShift);
  const int ex = std::min(res.precinct_exp_x + down, kMaxSpacingShift);
  const std::int64_t span_y = std::int64_t{tc.sub_y} << ey, span_x = std::int64_t{tc.sub_x} << ex;
  const std::int64_t ry0 = res.rect.y, rx0 = res.rect.x;
  // A row qualifies if it is a multiple of the precinct span. It also qualifies if it is the
  // tile's top row while the resolution origin is not on a precinct boundary. (ry0 << down) mod
  // 2^ey is ry0 mod 2^exp scaled up: with ry0 = 5, exp = 2 and down = 1, 10 mod 8 = 2, so the
  // first precinct begins above the resolution and is visited at the tile origin.
  const bool on_y = FloorMod(y, span_y) == 0 ||
                    (y == canvas_.y && FloorMod(ry0 << down, std::int64_t{1} << ey) != 0);
  const bool on_x = FloorMod(x, span_x) == 0 ||
                    (x == canvas_.x && FloorMod(rx0 << down, std::int64_t{1} << ex) != 0);
  if (!on_y || !on_x) return -1;
  // Maps the canvas row to resolution rows by ceiling division by sub_y*2^down, then to an
  // absolute precinct row. The table row is that value minus first_precinct_y. For y = 256, sub_y
  // = 2, down = 2 and exp 5: ceil(256/8) = 32, and 32/32 = 1, which is row 1 when the first
  // precinct row is 0.
  const std::int64_t py =
      FloorDiv(CeilDiv(y, std::int64_t{tc.sub_y} << down), std::int64_t{1} << res.precinct_exp_y) -
      res.first_precinct_y;
  const std::int64_t px =
      FloorDiv(CeilDiv(x, std::int64_t{tc.sub_x} << down), std::int64_t{1} << res.precinct_exp_x) -
      res.first_precinct_x;
  // Positions outside the precinct table give -1. Otherwise the result is the raster index.
  if (py < 0 || px < 0 || py >= res.precincts_y || px >= res.precincts_x) return -1;
  return static_cast<int>(py * res.precincts_x + px);
}

// Positions step through the tile: its origin, then every multiple of the
// smallest spacing.
#define KV_POSITION_LOOP(var, start, size, step) \
  for (var = start; var < std::int64_t{start} + size; var += step - FloorMod(var, step))

bool jd_packet_order::walk_rpcl(jd_packet_ref& out) {
  if (resume_) goto resume;
  for (r_ = rec_.res_start; r_ < rec_.res_end; ++r_) {
    // Each step adds step - FloorMod(var, step), which lands on the next multiple of step. With
    // origin 5 and step 4 the rows visited are 5, 8, 12, and so on.
    KV_POSITION_LOOP(y_, canvas_.y, canvas_.height, dy_) {
      KV_POSITION_LOOP(x_, canvas_.x, canvas_.width, dx_) {
        for (c_ = rec_.comp_start; c_ < rec_.comp_end; ++c_) {
          p_ = precinct_at(c_, r_, y_, x_);
          if (p_ < 0) continue;
          // Layers are innermost, so a precinct's remaining layers are yielded one after another
          // before the walk moves on.
          for (l_ = 0; l_ < rec_.layer_end; ++l_) {
            if (yield(c_, r_, p_, out)) return true;
          resume:;
          }
        }
      }
    }
  }
  return false;
}

bool jd_packet_order::walk_pcrl(jd_packet_ref& out) {
  if (resume_) goto resume;
  // Position is outermost, then component, then resolution. One grid from start_record serves
  // every component.
  KV_POSITION_LOOP(y_, canvas_.y, canvas_.height, dy_) {
    KV_POSITION_LOOP(x_, canvas_.x, canvas_.width, dx_) {
      for (c_ = rec_.comp_start; c_ < rec_.comp_end; ++c_) {
        for (r_ = rec_.res_start; r_ < rec_.res_end; ++r_) {
          p_ = precinct_at(c_, r_, y_, x_);
          if (p_ < 0) continue;
          for (l_ = 0; l_ < rec_.layer_end; ++l_) {
            if (yield(c_, r_, p_, out)) return true;
          resume:;
          }
        }
      }
    }
  }
  return false;
}

bool jd_packet_order::walk_cprl(jd_packet_ref& out) {
  if (resume_) goto resume;
  for (c_ = rec_.comp_start; c_ < rec_.comp_end; ++c_) {
    // Each component steps on its own spacing.
    position_steps(c_, c_ + 1);
    // On resume the goto skips position_steps. dy_ and dx_ still hold the current component's
    // spacing from the earlier call.
    KV_POSITION_LOOP(y_, canvas_.y, canvas_.height, dy_) {
      KV_POSITION_LOOP(x_, canvas_.x, canvas_.width, dx_) {
        for (r_ = rec_.res_start; r_ < rec_.res_end; ++r_) {
          p_ = precinct_at(c_, r_, y_, x_);
          if (p_ < 0) continue;
          for (l_ = 0; l_ < rec_.layer_end; ++l_) {
            if (yield(c_, r_, p_, out)) return true;
          resume:;
          }
        }
      }
    }
  }
  return false;
}

#undef KV_POSITION_LOOP

}  // namespace kv
