#pragma once
// The order of a tile's packets (ISO/IEC 15444-1 B.12): a sequence of
// progression records, each walking its layers, resolutions, components and
// precincts in one of the five progressions. A precinct yields its next packet
// when the walk meets it at the layer of that packet, so that every packet is
// delivered once, in layer order within its precinct.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_tile_structure.h"

namespace kv {

enum jd_progression_order : int { kLRCP = 0, kRLCP = 1, kRPCL = 2, kPCRL = 3, kCPRL = 4 };

// One progression record; ends are exclusive.
struct jd_progression {
  int res_start = 0, comp_start = 0;
  int layer_end = 0, res_end = 0, comp_end = 0;
  int order = kLRCP;
};

// Where the next packet belongs.
struct jd_packet_ref {
  int layer = 0, resolution = 0, component = 0;
  int precinct = 0;  // index into the resolution's precinct table
};

class jd_packet_order {
 public:
  // Steps the walk may take without finding a packet before the tile's
  // progression is refused (records that revisit what earlier ones read).
  static constexpr std::int64_t kMaxIdleSteps = std::int64_t{1} << 27;

  // The walk reads the tile's structure and each precinct's packet count
  // (the tile keeps both); `canvas` is the tile's rectangle on the canvas.
  jd_packet_order(const std::vector<jd_tile_component>* components,
                  const std::vector<std::vector<std::uint16_t>>* packets_read, jd_area canvas,
                  int layers);

  // Appends the records of one more instance (a POC marker segment of a later
  // tile-part, or the single record of the tile). Records are clamped to the
  // tile's layers, components and resolutions.
  void add_instance(const std::vector<jd_progression>& records);
  // The next packet; false when the records known so far are used up.
  bool next(jd_packet_ref& out);

  // Index into packets_read of (component, resolution).
  int slot(int component, int resolution) const { return slot_base_[static_cast<std::size_t>(component)] + resolution; }

 private:
  bool start_record();
  bool walk_layer_major(jd_packet_ref& out);
  bool walk_rpcl(jd_packet_ref& out);
  bool walk_pcrl(jd_packet_ref& out);
  bool walk_cprl(jd_packet_ref& out);
  // Position orders: the precinct of (c, r) whose origin lies on (y, x), as an
  // index into the resolution's table, or -1.
  int precinct_at(int c, int r, std::int64_t y, std::int64_t x);
  void position_steps(int comp_first, int comp_end);
  bool yield(int c, int r, int p, jd_packet_ref& out);
  std::uint16_t read_count(int c, int r, int p) const;
  void idle_step();

  const std::vector<jd_tile_component>* comps_;
  const std::vector<std::vector<std::uint16_t>>* read_;
  std::vector<int> slot_base_;
  jd_area canvas_;
  int layers_;
  int max_res_end_ = 1;
  std::vector<jd_progression> records_;
  std::size_t record_ = 0;
  bool in_record_ = false;
  bool resume_ = false;
  jd_progression rec_;
  // Loop state of the current walk.
  int l_ = 0, r_ = 0, c_ = 0, p_ = 0;
  std::int64_t y_ = 0, x_ = 0, dy_ = 1, dx_ = 1;
  std::int64_t idle_steps_ = 0;
};

}  // namespace kv
