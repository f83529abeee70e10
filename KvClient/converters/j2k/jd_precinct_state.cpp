/*
 * Recycles tag-tree node arrays by exact size and tears down a precinct's code-block state. get
 * reuses a free array of exactly count nodes when there is one, otherwise it allocates and turns
 * allocation failure into a decoder error. release returns each band's array under its node count,
 * so a later precinct of the same shape can reuse it.
 */
#include "KvClient/converters/j2k/jd_precinct_state.h"

#include <algorithm>

#include "KvClient/converters/j2k/jd_buffer_pool.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

jd_precinct_pool::block jd_precinct_pool::get(std::size_t count) {
  auto it = free_.find(count);
  if (it != free_.end() && !it->second.empty()) {
    // A reused block keeps whatever its previous precinct left in it.
    block nodes = std::move(it->second.back());
    it->second.pop_back();
    return nodes;
  }
  try {
    return block(new jd_codeblock_state[count]);
  } catch (const std::bad_alloc&) {
    jd_raise_error(
        "Heap exhausted.  Unable to allocate sufficient memory for code-block state "
        "information.");
  }
}

void jd_precinct_pool::put(block nodes, std::size_t count) {
  if (nodes) free_[count].push_back(std::move(nodes));
}

// Counts the blocks of all earlier bands, then adds the raster position within this band. With
// band 0 holding 2x3 blocks, band 1 with blocks_x 4 at (1, 2) is 6 + 4 + 2 = 12.
std::size_t jd_precinct_state::block_number(int band, int row, int col) const {
  std::size_t n = 0;
  for (int b = 0; b < band; ++b)
    n += static_cast<std::size_t>(bands[b].blocks_y) * static_cast<std::size_t>(bands[b].blocks_x);
  return n + static_cast<std::size_t>(row) * static_cast<std::size_t>(bands[band].blocks_x) +
         static_cast<std::size_t>(col);
}

void jd_precinct_state::release(jd_buffer_pool* buffers, jd_precinct_pool& nodes) {
  for (int b = 0; b < num_bands; ++b) {
    jd_precinct_band& pb = bands[b];
    const std::size_t leaves = static_cast<std::size_t>(pb.blocks_y) * static_cast<std::size_t>(pb.blocks_x);
    // Only the leaves hold buffer bytes. The blocks check skips a band that was never built.
    for (std::size_t i = 0; i < leaves && pb.blocks; ++i) pb.blocks[i].release(buffers);
    // put ignores a null block, so an unbuilt band adds nothing to the pool.
    nodes.put(std::move(pb.storage), pb.nodes);
    pb.blocks = nullptr;
    pb.nodes = 0;
  }
}

}  // namespace kv
