#pragma once
// A precinct of an open tile: its code-blocks' packet states (one tag-tree
// node block per subband), how many of its packets have been read, and who
// still needs it. Precincts are made when their first packet or code-block is
// needed and released once all their packets are read and every code-block
// that was wanted has been opened and closed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_state.h"
#include "KvClient/converters/j2k/jd_tile_structure.h"

namespace kv {

class jd_buffer_pool;

// Tag-tree node blocks, recycled through one free list per size.
class jd_precinct_pool {
 public:
  jd_precinct_pool() = default;
  jd_precinct_pool(const jd_precinct_pool&) = delete;
  jd_precinct_pool& operator=(const jd_precinct_pool&) = delete;

  using block = std::unique_ptr<jd_codeblock_state[]>;
  // A block of `count` nodes (contents unspecified).
  block get(std::size_t count);
  void put(block nodes, std::size_t count);

 private:
  std::map<std::size_t, std::vector<block>> free_;
};

struct jd_precinct_band {
  int first_block_y = 0, first_block_x = 0;  // absolute code-block cell index
  int blocks_y = 0, blocks_x = 0;
  jd_codeblock_state* blocks = nullptr;      // leaves, raster order
  jd_precinct_pool::block storage;           // the leaves and their tag trees
  std::size_t nodes = 0;
};

struct jd_precinct_state {
  // The most code-blocks one precinct may hold in all its subbands.
  static constexpr std::int64_t kMaxBlocks = std::int64_t{1} << 20;

  jd_resolution_state* resolution = nullptr;
  int index = 0;             // position in the resolution's table
  std::size_t live_slot = 0; // position in the tile's list of live precincts
  int packets_read = 0;      // its next layer
  int packets_required = 0;  // the tile's layer count
  bool all_read = false;
  bool needed = true;        // inside the restrictions
  int users = 0;             // code-blocks opened and not yet closed
  int outstanding = 0;       // wanted code-blocks not yet opened and closed
  int num_bands = 0;
  jd_precinct_band bands[3];
  std::vector<std::uint8_t> opened;  // per code-block, all bands in order

  jd_codeblock_state* block(int band, int row, int col) const {
    const jd_precinct_band& b = bands[band];
    return &b.blocks[static_cast<std::size_t>(row) * static_cast<std::size_t>(b.blocks_x) +
                     static_cast<std::size_t>(col)];
  }
  // Index of a block among all the precinct's blocks (for `opened`).
  std::size_t block_number(int band, int row, int col) const;
  // Returns every block's bytes to the buffer pool and the nodes to the pool.
  void release(jd_buffer_pool* buffers, jd_precinct_pool& nodes);
};

}  // namespace kv
