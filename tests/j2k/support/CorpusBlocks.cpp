/*
 * Test support that reads corpus files and binary PGM images and cuts the code-blocks out of a
 * codestream. CutBlocks opens the stream in fussy mode and accepts only one component with its
 * image at the origin. It limits reading to the given layers, then walks every valid tile. For
 * each tile it requires no wavelet levels and reversible coding, and for every code-block of band
 * 0 it opens the block, retrieves its record, notes its position and closes it. Decoder failures
 * are caught and returned as text.
 */
#include "support/CorpusBlocks.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/j2k_params.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_tile_state.h"

namespace kvtest {

std::string CorpusDir() { return std::string(KV_SOURCE_DIR) + "/tests/data/j2k/corpus"; }

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, which ReadPgm then rejects.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ReadPgm(const std::string& path, Pgm& out) {
  const std::vector<std::uint8_t> b = ReadFile(path);
  // The header is parsed from at most the first 64 bytes.
  std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
  std::istringstream in(head);
  std::string magic;
  in >> magic >> out.width >> out.height >> out.maxval;
  if (magic != "P5" || !in) return false;
  // tellg stands just after maxval, and one more byte skips the single whitespace character that
  // ends the header.
  size_t at = static_cast<size_t>(in.tellg()) + 1;
  const int bytes = out.maxval > 255 ? 2 : 1;
  out.samples.clear();
  for (int i = 0; i < out.width * out.height; ++i) {
    if (at + static_cast<size_t>(bytes) > b.size()) return false;
    // Two-byte samples are big-endian; for example bytes 0x01 0x02 give 258.
    out.samples.push_back(bytes == 2 ? b[at] << 8 | b[at + 1] : b[at]);
    at += static_cast<size_t>(bytes);
  }
  return true;
}

std::string CutBlocks(const std::vector<std::uint8_t>& b, int layer_limit, CutStream& out) {
  j2ktest::MemorySource source(b, true);
  kv::j2k_codestream cs;
  std::string why;
  out.blocks.clear();
  try {
    cs.create(&source);
    cs.set_fussy();
    kv::j2k_params* root = cs.access_params();
    int comps = 0;
    root->get("Scomponents", 0, 0, comps);
    if (comps != 1) return "not one component";
    root->get("Sprecision", 0, 0, out.precision);
    kv::jd_dims image;
    cs.get_dims(-1, image);
    // Streams whose image does not start at (0, 0) are rejected, so block cells can serve directly
    // as image positions.
    if (image.y != 0 || image.x != 0) return "image offset";
    out.width = image.width;
    out.height = image.height;
    cs.apply_input_restrictions(0, 0, 0, layer_limit, nullptr);
    kv::jd_dims tiles;
    cs.get_valid_tiles(tiles);
    for (int ty = 0; ty < tiles.height; ++ty) {
      for (int tx = 0; tx < tiles.width; ++tx) {
        kv::jd_tile_state& tile = kv::jd_tile_state::open(cs, tiles.y + ty, tiles.x + tx);
        const kv::jd_tile_component& tc = tile.access_component(0);
        if (tc.levels != 0) return "not a single-resolution stream";
        if (!tc.reversible) return "not reversible";
        // These values are overwritten by each tile, so the stream's last tile sets them.
        out.layers = tile.get_num_layers();
        out.modes = tc.modes;
        const kv::jd_band_state& band = tile.access_resolution(0, 0).bands[0];
        out.K = band.K;
        for (int i = 0; i < band.blocks_y; ++i) {
          for (int j = 0; j < band.blocks_x; ++j) {
            CutBlock cb;
            kv::jd_block_handle h = tile.open_block(0, 0, 0, i, j);
            tile.retrieve_block(h, 0, 0, 0, cb.record);
            cb.y0 = h.cell.y;
            cb.x0 = h.cell.x;
            tile.close_block(h);
            out.blocks.push_back(std::move(cb));
          }
        }
        tile.close();
      }
    }
  } catch (const kv::jd_decode_failure& e) {
    why = e.what();
  }
  return why;
}

}  // namespace kvtest
