#pragma once
// Packet lengths of one tile from its PLT segments, condensed into precinct
// lengths (the packets of all layers of a precinct, which follow one another
// in the orders where layer is not an outer loop), for random access.
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_chain_queue.h"

namespace kv {

class jd_plt_lengths {
 public:
  explicit jd_plt_lengths(jd_buffer_pool* pool) : lengths_(pool) {}

  // A PLT segment body of the current tile-part header; `index_in_header` is
  // the number of PLT segments before it in that header and `layers` the
  // tile's layer count.
  void add_segment(const std::uint8_t* bytes, int num_bytes, int index_in_header, int layers);
  // Closes the current tile-part header: its packets start at `data_start`
  // and span `byte_count` bytes (-1 when unknown, up to the end).
  void start_tile_part(std::int64_t data_start, std::int64_t byte_count);
  // Stops random access for this tile (a coding parameter or the packet
  // sequence makes the lengths unusable); addresses handed out stay valid.
  void drop() { usable_ = false; }
  bool is_usable() const { return usable_; }
  bool was_used() const { return used_; }

  enum class lookup {
    found,           // address and first_packet are set
    read_in_place,   // no address: read the precinct's packets where they are
    need_tile_part,  // the tile-parts read so far are used up: read the next
                     // tile-part header, then ask again
  };
  // The address of the next precinct in packet order and the sequence number
  // of its first packet (what its SOP marker carries, modulo 65536).
  lookup next_precinct(std::int64_t& address, std::uint32_t& first_packet);

 private:
  struct tile_part {
    std::int64_t data_start;
    std::int64_t bytes_left;  // INT64_MAX when unknown
    std::uint32_t precincts;  // precinct lengths of this tile-part in the queue
    bool had_lengths;         // its header carried PLT segments
  };
  void store_precinct(std::uint64_t length);
  std::uint64_t pop_precinct();

  jd_chain_queue lengths_;
  std::vector<tile_part> tile_parts_;
  size_t current_ = 0;
  std::uint32_t header_precincts_ = 0;  // stored from the current header
  std::uint64_t partial_sum_ = 0;       // packets of a precinct not yet complete
  int partial_packets_ = 0;
  int layers_ = 0;
  std::uint32_t precincts_handed_out_ = 0;
  bool usable_ = true;
  bool used_ = false;
  bool header_has_plt_ = false;
};

}  // namespace kv
