/*
 * Decodes a whole code-stream through the tile code and summarises it for tests. WalkStream opens
 * the stream from memory and applies the discard and layer limits. Then, for every valid tile,
 * component, resolution, band and code-block, it opens, retrieves and closes the block before
 * decoding it, folding every decoded sample into a digest. After the blocks it drains the tile's
 * remaining packets, so the packet counts cover the whole tile. Components with no wavelet levels
 * are also copied into planes through SampleOf.
 */
#include "support/TileWalk.h"

#include <memory>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_tile_state.h"

namespace kvtest {

namespace {

// Reverses the packing of a block word: it drops bit 31, shifts the magnitude down by 31 - K and
// applies the sign. With K = 3, 0xD0000000 gives -5. A K of zero or less yields 0 without
// shifting.
int SampleOf(std::int32_t word, int K) {
  if (K <= 0) return 0;
  const int magnitude = static_cast<int>((static_cast<std::uint32_t>(word) & 0x7FFFFFFFu) >> (31 - K));
  return word < 0 ? -magnitude : magnitude;
}

}  // namespace

WalkResult WalkStream(const std::vector<std::uint8_t>& stream, const WalkOptions& options) {
  WalkResult out;
  j2ktest::MemorySource source(stream, options.seekable, options.chunk);
  kv::j2k_codestream cs;
  auto decoder = kv::jd_codeblock_decoder::create();
  kv::jd_codeblock_record record;
  // Each decoded word is folded in with xor and multiply, so a change to any sample, or to the
  // walk order, changes the digest.
  std::uint64_t digest = 1469598103934665603ull;
  try {
    cs.create(&source);
    cs.set_fussy();
    cs.apply_input_restrictions(0, 0, options.discard_levels, options.max_layers, nullptr);
    const int comps = cs.get_num_components();
    out.planes.resize(static_cast<size_t>(comps));
    out.plane_dims.resize(static_cast<size_t>(comps));
    for (int c = 0; c < comps; ++c) cs.get_dims(c, out.plane_dims[static_cast<size_t>(c)]);
    kv::jd_dims tiles;
    cs.get_valid_tiles(tiles);
    for (int ty = 0; ty < tiles.height; ++ty) {
      for (int tx = 0; tx < tiles.width; ++tx) {
        kv::jd_tile_state& tile = kv::jd_tile_state::open(cs, tiles.y + ty, tiles.x + tx);
        ++out.tiles;
        for (int c = 0; c < tile.get_num_components(); ++c) {
          const kv::jd_tile_component& tc = tile.access_component(c);
          const kv::jd_dims& pd = out.plane_dims[static_cast<size_t>(c)];
          std::vector<int>& plane = out.planes[static_cast<size_t>(c)];
          // Only in this case do block samples equal image samples. The plane is sized once to the
          // whole component and then filled by every tile.
          const bool single = tc.levels == 0 && options.discard_levels == 0;
          if (single && plane.empty()) plane.assign(static_cast<size_t>(pd.height) * static_cast<size_t>(pd.width), 0);
          const int top = tile.access_resolution(c).index;
          for (int r = 0; r <= top; ++r) {
            const kv::jd_resolution_state& res = tile.access_resolution(c, r);
            for (int b = 0; b < static_cast<int>(res.bands.size()); ++b) {
              const kv::jd_band_state& band = res.bands[static_cast<size_t>(b)];
              for (int i = 0; i < band.blocks_y; ++i) {
                for (int j = 0; j < band.blocks_x; ++j) {
                  kv::jd_block_handle h = tile.open_block(c, r, b, i, j);
                  // The cell is copied before close_block, so it is still at hand while the record
                  // is decoded.
                  tile.retrieve_block(h, c, r, b, record);
                  const kv::jd_area cell = h.cell;
                  tile.close_block(h);
                  ++out.blocks;
                  // Blocks with no coding passes count as blocks but add nothing to the digest or
                  // the plane.
                  if (record.num_passes == 0) continue;
                  ++out.coded_blocks;
                  decoder->decode(record);
                  for (int y = 0; y < cell.height; ++y) {
                    for (int x = 0; x < cell.width; ++x) {
                      const std::int32_t w = record.sample(y, x);
                      digest = (digest ^ static_cast<std::uint32_t>(w)) * 1099511628211ull;
                      if (!single) continue;
                      // Cell coordinates are made relative to the component's origin, and samples
                      // outside the component are dropped.
                      const long py = cell.y + y - pd.y, px = cell.x + x - pd.x;
                      if (py >= 0 && px >= 0 && py < pd.height && px < pd.width)
                        plane[static_cast<size_t>(py * pd.width + px)] = SampleOf(w, band.K);
                    }
                  }
                }
              }
            }
          }
        }
        // Packets no code-block asked for (precincts of empty subbands).
        while (tile.read_packet()) {
        }
        out.packets += tile.get_packets_read();
        out.total_packets += tile.get_total_packets();
        // all_complete stays true only if every tile read all its packets.
        out.all_complete = out.all_complete && tile.get_packets_read() == tile.get_total_packets();
        tile.close();
      }
    }
  } catch (const kv::jd_decode_failure& e) {
    out.error = e.what();
  }
  out.digest = digest;
  return out;
}

}  // namespace kvtest
