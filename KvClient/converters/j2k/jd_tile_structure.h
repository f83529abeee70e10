#pragma once
// The structure of an open tile (ISO/IEC 15444-1 Annex B): tile-components,
// their resolutions with the precinct partition, and the subbands with their
// quantisation and code-block partition. Rectangles are in the coordinates of
// the tile-component, resolution or band they describe.
#include <cstdint>
#include <vector>

namespace kv {

struct jd_precinct_state;

// A rectangle: first row and column, height and width.
struct jd_area {
  int y = 0, x = 0, height = 0, width = 0;
  bool is_empty() const { return height <= 0 || width <= 0; }
};

struct jd_band_state {
  int orientation = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
  int level = 0;        // decomposition level of the band (LL: the tile-component's levels)
  jd_area rect;
  // Quantisation: the step relative to the nominal range (irreversible), the
  // range exponent, guard bits and the magnitude bits K = guard + epsilon - 1.
  float step = 1.0f;
  int epsilon = 0;
  int guard_bits = 1;
  int K = 0;
  int roi_shift = 0;  // ROI up-shift; the block decoder decodes K + roi_shift planes
  // Partitions, as powers of two, anchored at the tile's coding origin.
  int precinct_exp_y = 15, precinct_exp_x = 15;
  int block_exp_y = 6, block_exp_x = 6;
  // Code-block cells meeting the band: first (absolute cell index) and count.
  int first_block_y = 0, first_block_x = 0;
  int blocks_y = 0, blocks_x = 0;
  // Code-blocks opened from precincts that never came to be (the tile's data
  // had ended), by block index in the band; sized at the first such opening.
  std::vector<bool> opened_without_data;
};

// A precinct reference in a resolution's table: empty, a live precinct, or the
// mark of one that was used up and released.
using jd_precinct_ref = std::uintptr_t;
inline constexpr jd_precinct_ref kPrecinctEmpty = 0;
inline constexpr jd_precinct_ref kPrecinctConsumed = 3;

struct jd_resolution_state {
  int index = 0;         // 0 = lowest
  int levels_below = 0;  // DWT levels below this resolution (= index)
  jd_area rect;
  int precinct_exp_y = 15, precinct_exp_x = 15;
  // Precinct cells meeting the resolution: first (absolute index) and count.
  int first_precinct_y = 0, first_precinct_x = 0;
  int precincts_y = 0, precincts_x = 0;
  std::vector<jd_precinct_ref> precincts;  // raster order
  std::vector<jd_band_state> bands;        // LL at resolution 0; HL, LH, HH above
  bool kept = true;                        // not removed by discarded levels

  int num_precincts() const { return precincts_y * precincts_x; }
};

struct jd_tile_component {
  int component = 0;  // code-stream component index
  int sub_y = 1, sub_x = 1;
  jd_area rect;
  int precision = 8;
  bool is_signed = false;
  int levels = 0;
  bool reversible = true;
  int kernel = 1;  // j2k_kernels id
  bool use_precincts = false;
  int block_y = 64, block_x = 64;  // nominal code-block size
  int modes = 0;
  bool apparent = true;
  std::vector<jd_resolution_state> resolutions;  // levels + 1, lowest first
};

}  // namespace kv
