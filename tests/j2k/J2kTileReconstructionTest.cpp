// The tile code feeding the sample stages: lossless peer streams with several
// resolutions, tiles, offsets, precincts and sub-sampled components come out of
// wavelet synthesis equal to the peer decoder's reference.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"
#include "KvClient/converters/j2k/jd_tile_band_blocks.h"
#include "KvClient/converters/j2k/jd_tile_state.h"
#include "support/CorpusBlocks.h"

namespace kv {
namespace {

struct Pgx {
  int width = 0, height = 0;
  std::vector<int> samples;
};

// Parses a PGX reference with a header line of the form "PG endian sign depth width height". That
// line must end within the first 64 bytes. Each sample takes 2 bytes when depth exceeds 8,
// otherwise 1. For 2-byte samples, "ML" puts the most significant byte first and any other endian
// token puts it second. For example, ML bytes 0x0A 0xBC give 2748. Returns false on a malformed
// header or a short file.
bool ReadPgx(const std::string& path, Pgx& out) {
  const std::vector<std::uint8_t> b = kvtest::ReadFile(path);
  const std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
  const size_t eol = head.find('\n');
  if (eol == std::string::npos) return false;
  std::istringstream in(head.substr(0, eol));
  std::string pg, endian, sign;
  int depth = 0;
  in >> pg >> endian >> sign >> depth >> out.width >> out.height;
  if (pg != "PG" || !in) return false;
  // The sign field is parsed, but every sample is stored as the unsigned value of its bytes.
  const int bytes = depth > 8 ? 2 : 1;
  size_t at = eol + 1;
  for (int i = 0; i < out.width * out.height; ++i, at += static_cast<size_t>(bytes)) {
    // Checked before each read, so a file short of width*height samples returns false instead of
    // reading past the buffer.
    if (at + static_cast<size_t>(bytes) > b.size()) return false;
    out.samples.push_back(bytes == 2 ? (endian == "ML" ? b[at] << 8 | b[at + 1] : b[at + 1] << 8 | b[at]) : b[at]);
  }
  return true;
}

TEST(J2kTileReconstruction, LosslessStreamsEqualThePeerDecode) {
  // (The peer's reference of the sub-sampled stream is converted to RGB, so it
  // is not among these; its blocks are checked against the source elsewhere.)
  const char* streams[] = {"lossless_g17", "lossless_g33", "tiles_g33",  "offsets_g33", "precincts_g33",
                           "tileparts_r_g33", "plt_tlm_g33", "nomct_c24", "bits12_g33", "bits16_g33",
                           "ppm_sop_eph_g33", "ppt_sop_eph_g33", "layers_g33", "sop_eph_g33", "modes63_g33", "roi_g33"};
  // One code-block decoder serves every stream and tile in the loop.
  auto decoder = jd_codeblock_decoder::create();
  for (const char* name : streams) {
    SCOPED_TRACE(name);
    j2ktest::MemorySource source(kvtest::ReadFile(kvtest::CorpusDir() + "/" + name + ".j2k"), true);
    j2k_codestream cs;
    std::vector<Pgx> refs;
    std::vector<std::vector<int>> planes;
    std::vector<jd_dims> dims;
    bool ycc = false;
    // Runs the decode in a lambda so that a jd_decode_failure becomes its message text and the
    // gtest assertions can stay outside. An empty string means every tile was reconstructed.
    const std::string error = [&]() -> std::string {
      try {
        cs.create(&source);
        cs.set_fussy();
        const int comps = cs.get_num_components();
        refs.resize(static_cast<size_t>(comps));
        planes.resize(static_cast<size_t>(comps));
        dims.resize(static_cast<size_t>(comps));
        for (int c = 0; c < comps; ++c) {
          if (!ReadPgx(kvtest::CorpusDir() + "/ref/" + name + "_" + std::to_string(c) + ".pgx",
                       refs[static_cast<size_t>(c)]))
            return "no reference";
          cs.get_dims(c, dims[static_cast<size_t>(c)]);
          // Every sample starts at -1. Reference samples are unsigned, so any position no tile
          // writes shows up as a mismatch.
          planes[static_cast<size_t>(c)].assign(
              static_cast<size_t>(dims[static_cast<size_t>(c)].width * dims[static_cast<size_t>(c)].height), -1);
        }
        jd_dims tiles;
        // The valid-tile range is relative to tiles.x and tiles.y, which is why those origins are
        // added to the loop indices when a tile is opened.
        cs.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.height; ++ty) {
          for (int tx = 0; tx < tiles.width; ++tx) {
            jd_tile_state& tile = jd_tile_state::open(cs, tiles.y + ty, tiles.x + tx);
            // Records whether any tile used a colour transform. The later assertion needs this to
            // be false, because planes are compared per component with no inverse transform
            // applied.
            ycc = ycc || tile.get_ycc();
            for (int c = 0; c < tile.get_num_components(); ++c) {
              jd_tile_component_blocks blocks(tile, c, *decoder);
              jd_sample_arena arena;
              // The arena is finalised only after the synthesis stage is built and the line
              // storage is sized, and before any line is pulled.
              std::unique_ptr<jd_line_source> stage = jd_wavelet_synthesis::build(blocks.geometry(), arena, false);
              const jd_rect r = stage->rect();
              // The width is clamped to at least 1 so that a tile-component with an empty
              // rectangle still gets a valid buffer.
              std::vector<std::uint8_t> storage(jd_line::storage_bytes(std::max(r.width, 1), false));
              arena.finalise();
              jd_line line;
              line.create(storage.data(), r.width, false, true);
              // Undoes the level shift. At 8 bits the offset is 1<<7 = 128, so a synthesised -128
              // becomes reference value 0 and 127 becomes 255.
              const int offset = 1 << (tile.get_bit_depth(c) - 1);
              const jd_dims& d = dims[static_cast<size_t>(c)];
              for (int y = 0; y < r.height; ++y) {
                stage->pull(line);
                // The rectangle is in canvas coordinates, so subtracting the component origin d
                // places it in the plane. With d.x=3, r.x=10 and x=0, the sample goes to column 7.
                for (int x = 0; x < r.width; ++x)
                  planes[static_cast<size_t>(c)][static_cast<size_t>((r.y + y - d.y) * d.width + r.x + x - d.x)] =
                      line.buf32()[x] + offset;
              }
            }
            // A tile must be closed before another open, and closing releases its state before the
            // next tile.
            tile.close();
          }
        }
      } catch (const jd_decode_failure& e) {
        return e.what();
      }
      return "";
    }();
    ASSERT_EQ("", error);
    ASSERT_FALSE(ycc);
    for (size_t c = 0; c < refs.size(); ++c) {
      SCOPED_TRACE(c);
      // Both the size and the samples must match. Without the size checks, the index-wise
      // comparison could read past the end of planes.
      ASSERT_EQ(refs[c].width, dims[c].width);
      ASSERT_EQ(refs[c].height, dims[c].height);
      int mismatches = 0;
      for (size_t i = 0; i < refs[c].samples.size(); ++i) mismatches += refs[c].samples[i] != planes[c][i];
      EXPECT_EQ(0, mismatches);
    }
  }
}

}  // namespace
}  // namespace kv
