#pragma once
// Tile-part lengths from the main header's TLM segments, turned into the
// addresses of every tile-part.
#include <cstdint>
#include <list>
#include <vector>

namespace kv {

class jd_tlm_table {
 public:
  // A segment body (Ztlm first).
  void add_segment(const std::uint8_t* bytes, int num_bytes);
  // Turns the segments into tile-part addresses; the first tile-part starts
  // at `first_sot_address`.
  void translate(int num_tiles, std::int64_t first_sot_address);
  bool is_translated() const { return translated_; }
  // The address of a tile's next tile-part (removed from the table); false
  // when the tile has no more.
  bool take_record(int tile_idx, std::int64_t& address);

 private:
  struct segment {
    std::uint8_t index;
    std::vector<std::uint8_t> bytes;
  };
  std::list<segment> segments_;
  std::vector<std::vector<std::int64_t>> per_tile_;
  std::vector<std::uint32_t> taken_;  // records already taken, per tile
  bool translated_ = false;
};

}  // namespace kv
