// Whole code-streams through tile opening and packet reading: every tile is
// opened, every code-block of every band opened, retrieved and closed (up to a
// number per input), the rest of each tile's packets read, and the tile closed.
// The first input byte picks a seekable or sequential source and a layer and
// resolution restriction.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_compressed_source.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_tile_state.h"
#include "tests/fuzz/j2k/FuzzSource.h"

namespace {

// Tiles and code-blocks walked per input, so that huge tile grids and tiles of
// countless small blocks stay quick (a few bytes may declare either).
constexpr int kMaxTilesWalked = 64;
constexpr int kMaxBlocksWalked = 4096;

void Run(const std::uint8_t* data, size_t size) {
  if (size < 1) return;
  const std::uint8_t mode = data[0];
  FuzzSource source(data + 1, size - 1, (mode & 1) == 0);
  kv::j2k_codestream cs;
  cs.create(&source);
  if (mode & 2) cs.set_fussy();
  cs.apply_input_restrictions(0, 0, (mode >> 2) & 3, (mode >> 4) & 3, nullptr);
  kv::jd_dims tiles;
  cs.get_valid_tiles(tiles);
  kv::jd_codeblock_record record;
  int walked = 0;
  int blocks = 0;
  for (int ty = 0; ty < tiles.height; ++ty) {
    for (int tx = 0; tx < tiles.width && walked < kMaxTilesWalked; ++tx, ++walked) {
      kv::jd_tile_state& tile = kv::jd_tile_state::open(cs, tiles.y + ty, tiles.x + tx);
      for (int c = 0; c < tile.get_num_components(); ++c) {
        const int top = tile.access_resolution(c).index;
        for (int r = 0; r <= top; ++r) {
          const kv::jd_resolution_state& res = tile.access_resolution(c, r);
          for (int b = 0; b < static_cast<int>(res.bands.size()); ++b) {
            const kv::jd_band_state& band = res.bands[static_cast<size_t>(b)];
            for (int i = 0; i < band.blocks_y && blocks < kMaxBlocksWalked; ++i) {
              for (int j = 0; j < band.blocks_x && blocks < kMaxBlocksWalked; ++j, ++blocks) {
                kv::jd_block_handle h = tile.open_block(c, r, b, i, j);
                tile.retrieve_block(h, c, r, b, record);
                tile.close_block(h);
              }
            }
          }
        }
      }
      while (tile.read_packet()) {
      }
      tile.close();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const kv::jd_decode_failure&) {
  }
  return 0;
}
