// The code-stream object: main header, canvas and tile grid, restrictions,
// tile-part headers with packed headers, tile-part lengths and packet lengths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_source_reader.h"
#include "ParamsTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using ::testing::HasSubstr;
using j2ktest::Bytes;
using j2ktest::Cat;
using j2ktest::ErrorText;
using j2ktest::MainHeader;
using j2ktest::MemorySource;
using j2ktest::Put16;
using j2ktest::Put32;
using j2ktest::Segment;
using j2ktest::TilePart;

// The EOC marker that ends most of the hand-built streams.
const Bytes kEoc = {0xFF, 0xD9};

// A PPM segment whose body is the Zppm index byte followed by `body`.
Bytes Ppm(int index, const Bytes& body) {
  Bytes b;
  Bytes seg = {static_cast<std::uint8_t>(index)};
  seg.insert(seg.end(), body.begin(), body.end());
  Segment(b, kMarkerPPM, seg);
  return b;
}

// One Nppm record: a 4-byte big-endian length, then the packet header bytes. Example: "t0p0" gives
// 00 00 00 04 followed by its four bytes, 8 bytes in all.
Bytes Nppm(const std::string& text) {
  Bytes b;
  Put32(b, static_cast<std::uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Pops bytes until the queue is empty. A null queue gives "", which the packed-header tests
// compare against.
std::string Drain(jd_chain_queue* q) {
  std::string s;
  std::uint8_t b;
  while (q && q->pop(b)) s.push_back(static_cast<char>(b));
  return s;
}

// Uses the shell's `command -v`, whose exit status is 0 only when the program is found.
bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// An opj_compress code-stream of a 61x37 RGB picture; empty when the tool is missing.
Bytes PeerStream(const std::string& options) {
  // Every caller treats an empty result as a reason to skip.
  if (!HaveTool("opj_compress")) return {};
  kvtest::TempDir dir("j2kcs");
  const std::string in = dir.str() + "/c.ppm", out = dir.str() + "/c.j2k";
  {
    // A binary P6 picture with a fixed gradient, so each run compresses the same pixels.
    std::ofstream f(in, std::ios::binary);
    f << "P6\n61 37\n255\n";
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 61; ++x)
        for (int k = 0; k < 3; ++k) f.put(static_cast<char>((x * 7 + y * 3 + k * 50) & 255));
  }
  const std::string cmd = "opj_compress -i " + in + " -o " + out + " " + options + " >/dev/null 2>&1";
  // A failed compression also returns empty, so the tests skip rather than fail.
  if (std::system(cmd.c_str()) != 0) return {};
  return ReadFile(out);
}

// What a decoder does with the headers: every valid tile opened, all its
// tile-parts read, the PLT addresses walked; a summary for comparisons.
std::string WalkAll(j2k_codestream& cs) {
  std::string summary;
  // Fussy mode is switched on before any tile is read.
  cs.set_fussy();
  jd_dims d;
  cs.get_dims(0, d);
  // All components, no discarded levels, no region: every tile of the grid is valid.
  cs.apply_input_restrictions(0, cs.get_num_components(), 0, 0, nullptr);
  jd_dims tiles;
  cs.get_valid_tiles(tiles);
  for (int r = 0; r < tiles.height; ++r)
    for (int c = 0; c < tiles.width; ++c) {
      jd_tile_slot* t = cs.open_tile(tiles.y + r, tiles.x + c);
      // The absolute tile index, row times tiles across plus column, which read_next_tile_part
      // takes.
      const int idx = (tiles.y + r) * cs.get_tiles_across() + tiles.x + c;
      // Reads the tile's remaining tile-parts until the call returns false.
      while (cs.read_next_tile_part(idx)) {
      }
      summary += "T" + std::to_string(idx) + ":";
      for (const auto& tp : t->tile_parts)
        summary += std::to_string(tp.data_start) + "-" + std::to_string(tp.data_end) + ",";
      summary += "H" + std::to_string(t->packet_headers ? t->packet_headers->size() : 0);
      if (t->plt) {
        std::int64_t addr;
        std::uint32_t first;
        // The guard caps the walk at 100000 precincts, so a PLT walk that never ends stops the
        // summary.
        for (int guard = 0; guard < 100000; ++guard) {
          const auto res = t->plt->next_precinct(addr, first);
          if (res == jd_plt_lengths::lookup::found) {
            summary += "@" + std::to_string(addr);
            continue;
          }
          break;
        }
      }
      summary += "\n";
      cs.close_tile(t);
    }
  std::string params;
  // The parameter text of every tile is added, so comparisons also cover what the headers set.
  cs.access_params()->textualize_attributes(params, 0, cs.get_tiles_across() * cs.get_tiles_down());
  return summary + params;
}

// Each stream either creates the code-stream, when `error` is null, or fails with a message
// containing `error`.
TEST(J2kCodestream, CreationChecks) {
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;  // null: created
  };
  const Bytes good = MainHeader(64, 32, 64, 32);
  // The same header without its first two bytes, the SOC marker.
  Bytes no_soc(good.begin() + 2, good.end());
  // 20 bytes keep SOC, the SIZ marker and length, and 14 bytes of a SIZ body that needs 39 for one
  // component.
  Bytes siz_cut(good.begin(), good.begin() + 20);
  // A COD segment right after SOC, with no SIZ before it.
  Bytes cod_first = {0xFF, 0x4F};
  Segment(cod_first, kMarkerCOD, {0, 0, 0, 1, 0, 1, 4, 4, 0, 1});
  // Two bytes after QCD that are not a marker.
  Bytes garbage_in_header = good;
  garbage_in_header.push_back(0x12);
  garbage_in_header.push_back(0x34);
  // Limits traced: 16384 x 4096 is exactly 64 Mi pixels and passes, while 8193 x 8192 is over. 257
  // x 255 one-pixel tiles make 65535 tiles and pass, while 256 x 256 make 65536. With three
  // components, the 65535 tiles make 196605 tile-components and fail.
  const Case cases[] = {
      {"good, no tile-parts", good, nullptr},
      {"good with EOC", Cat({good, kEoc}), nullptr},
      {"empty", {}, "Code-stream must start with an SOC marker!"},
      {"no SOC", no_soc, "Code-stream must start with an SOC marker!"},
      {"SIZ cut short", siz_cut, "Code-stream must contain a valid SIZ marker segment"},
      {"COD first", cod_first, "Code-stream must contain a valid SIZ marker segment"},
      {"garbage in the main header", garbage_in_header, "Main code-stream header appears corrupt!"},
      {"zero width", MainHeader(0, 32, 64, 32), "Illegal canvas coordinates: the first tile"},
      {"16385 wide", MainHeader(16385, 1, 16385, 1), "Image dimensions exceed the limits"},
      {"16384 x 4096", MainHeader(16384, 4096, 16384, 4096), nullptr},
      {"over 64 megapixels", MainHeader(8193, 8192, 8193, 8192),
       "Image dimensions exceed the limits"},
      {"65535 tiles", MainHeader(257, 255, 1, 1), nullptr},
      {"65536 tiles", MainHeader(256, 256, 1, 1),
       "Maximum number of allowable tiles is 65535 for any JPEG2000 code-stream."},
      {"too many tile-components", MainHeader(257, 255, 1, 1, 3), "Too many tile-components"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.stream, true);
    j2k_codestream cs;
    // ErrorText returns the error message raised inside the lambda, or "" when none is raised.
    const std::string err = ErrorText([&] { cs.create(&src); });
    if (c.error) {
      EXPECT_THAT(err, HasSubstr(c.error));
    } else {
      EXPECT_EQ(err, "");
    }
    cs.destroy();  // safe after a failure at any point
    EXPECT_FALSE(cs.exists());
  }
}

// A 512x256 canvas cut into 256x256 tiles with a non-zero origin, Rsiz written as 1. One warning
// must name the 128x128 rule, and the profile reads 3 afterwards.
TEST(J2kCodestream, ProfileZeroWarnsOnce) {
  // Two 256x256 tiles and a non-zero origin: only the first check speaks.
  Bytes s = {0xFF, 0x4F};
  Bytes siz;
  Put16(siz, 1);  // profile 0
  for (std::uint32_t v : {512u, 256u, 0u, 0u, 256u, 256u, 0u, 0u}) Put32(siz, v);
  Put16(siz, 1);
  siz.insert(siz.end(), {7, 3, 1});
  Segment(s, kMarkerSIZ, siz);
  MemorySource src(s, true);
  j2ktest::CountingWarnings warnings;
  j2k_codestream cs;
  cs.create(&src);
  EXPECT_EQ(warnings.count(), 1);
  EXPECT_THAT(warnings.text(), HasSubstr("tile dimensions must be exactly 128x128"));
  EXPECT_EQ(cs.get_profile(), 3);
}

// The expected dimensions are given as {y, x, height, width}. A component sub-sampled by s spans
// ceil(start / s) to ceil(end / s). Example: component 1 (2x2) runs x 4..50 and y 2..25, so width
// 46 and height 23. Component 2 (3x1) runs x 3..34, so width 31.
TEST(J2kCodestream, DimensionsRestrictionsAndValidTiles) {
  // Canvas 100x50 from origin (7,3); tiles 32x16 from (0,0); components
  // sub-sampled 1x1, 2x2, 3x1 (horizontal x vertical).
  Bytes s = {0xFF, 0x4F};
  Bytes siz;
  Put16(siz, 0);
  for (std::uint32_t v : {100u, 50u, 7u, 3u, 32u, 16u, 0u, 0u}) Put32(siz, v);
  Put16(siz, 3);
  siz.insert(siz.end(), {7, 1, 1, 7, 2, 2, 7, 3, 1});
  Segment(s, kMarkerSIZ, siz);
  MemorySource src(s, true);
  j2k_codestream cs;
  cs.create(&src);
  jd_dims d;
  struct Case {
    int comp;
    jd_dims expect;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.comp);
      cs.get_dims(c.comp, d);
      EXPECT_EQ(d.y, c.expect.y);
      EXPECT_EQ(d.x, c.expect.x);
      EXPECT_EQ(d.height, c.expect.height);
      EXPECT_EQ(d.width, c.expect.width);
    }
  };
  check({{-1, {3, 7, 47, 93}}, {0, {3, 7, 47, 93}}, {1, {2, 4, 23, 46}}, {2, {3, 3, 47, 31}}});
  EXPECT_EQ(cs.get_num_components(), 3);
  cs.get_valid_tiles(d);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.height, 4);  // rows 0..3 cover 3..50
  EXPECT_EQ(d.width, 4);   // columns 0..3 cover 7..100

  // First component 1, at most 5 components, one discarded level, a region.
  const jd_dims region = {20, 40, 100, 30};
  cs.apply_input_restrictions(1, 5, 1, 0, &region);
  // Only components 1 and 2 exist from the first component 1, so the limit of 5 leaves 2.
  EXPECT_EQ(cs.get_num_components(), 2);
  check({{-1, {20, 40, 30, 30}}, {0, {5, 10, 8, 8}}, {1, {10, 7, 15, 5}}});
  cs.get_valid_tiles(d);
  // 32x16 tiles: rows 1..3 cover y 16..64 and columns 1..2 cover x 32..96, the ones touching the
  // region.
  EXPECT_EQ(d.y, 1);
  EXPECT_EQ(d.x, 1);
  EXPECT_EQ(d.height, 3);
  EXPECT_EQ(d.width, 2);

  // Zeros restore the full image: all three components, no region.
  cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
  EXPECT_EQ(cs.get_num_components(), 3);
  // A 2x2 region at the canvas corner lies before the origin (7,3), so no tile is valid.
  const jd_dims outside = {0, 0, 2, 2};
  cs.apply_input_restrictions(0, 0, 0, 0, &outside);
  cs.get_valid_tiles(d);
  EXPECT_EQ(d.height * d.width, 0);
  // A first component of 3, beyond the last index 2, or below 0 is rejected.
  EXPECT_THAT(ErrorText([&] { cs.apply_input_restrictions(3, 0, 0, 0, nullptr); }),
              HasSubstr("is empty or illegal!"));
  EXPECT_THAT(ErrorText([&] { cs.apply_input_restrictions(-1, 0, 0, 0, nullptr); }),
              HasSubstr("is empty or illegal!"));
}

// 64x32 with 32x32 tiles is one row of two tiles, holding 3 and 1 data bytes.
TEST(J2kCodestream, OpeningAndClosingTiles) {
  const Bytes stream =
      Cat({MainHeader(64, 32, 32, 32), TilePart(0, 0, 1, {}, {1, 2, 3}), TilePart(1, 0, 1, {}, {4}), kEoc});
  MemorySource src(stream, true);
  j2k_codestream cs;
  cs.create(&src);
  cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
  jd_tile_slot* t0 = cs.open_tile(0, 0);
  ASSERT_EQ(t0->tile_parts.size(), 1u);
  EXPECT_EQ(t0->tile_parts[0].data_end - t0->tile_parts[0].data_start, 3);
  EXPECT_THAT(ErrorText([&] { cs.open_tile(0, 0); }),
              HasSubstr("You must close a tile before you can re-open it."));
  // Restrictions are refused while any tile is open. Once tiles have been accessed, they are still
  // refused after closing, because this object is not persistent.
  EXPECT_THAT(ErrorText([&] { cs.apply_input_restrictions(0, 0, 0, 0, nullptr); }),
              HasSubstr("only after closing all open tiles."));
  cs.close_tile(t0);
  EXPECT_THAT(ErrorText([&] { cs.apply_input_restrictions(0, 0, 0, 0, nullptr); }),
              HasSubstr("after the first tile access, unless the codestream object is set up to "
                        "be persistent."));
  EXPECT_THAT(ErrorText([&] { cs.open_tile(0, 0); }),
              HasSubstr("Attempting to access a tile which has already been discarded or closed!"));
  // Row 5 lies outside the one-row grid and gives the same message as a closed tile.
  EXPECT_THAT(ErrorText([&] { cs.open_tile(5, 0); }), HasSubstr("discarded or closed!"));
  jd_tile_slot* t1 = cs.open_tile(0, 1);
  ASSERT_EQ(t1->tile_parts.size(), 1u);
  EXPECT_EQ(t1->tile_parts[0].data_end - t1->tile_parts[0].data_start, 1);
  cs.close_tile(t1);

  // A tile outside the region is discarded when opened.
  MemorySource src2(stream, true);
  j2k_codestream cs2;
  cs2.create(&src2);
  const jd_dims left = {0, 0, 32, 32};
  cs2.apply_input_restrictions(0, 0, 0, 0, &left);
  EXPECT_THAT(ErrorText([&] { cs2.open_tile(0, 1); }), HasSubstr("discarded or closed!"));
  jd_tile_slot* only = cs2.open_tile(0, 0);
  EXPECT_EQ(only->tparts_read, 1);
}

// Each stream is read by WalkAll and must fail with the given message.
TEST(J2kCodestream, TilePartSequenceChecks) {
  const Bytes main = MainHeader(64, 32, 32, 32);
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;
  };
  Bytes bad_psot = TilePart(0, 0, 1, {}, {1, 2});
  // Byte 9 is the low byte of Psot, and the upper bytes are zero, so Psot becomes 5, less than the
  // 14 bytes of SOT segment and SOD alone.
  bad_psot[9] = 5;  // Psot 5
  Bytes big_index = TilePart(7, 0, 1, {}, {1});
  // The 4-byte header segment makes the true length 12 + 4 + 2 + 1 = 19. Psot 14 covers only the
  // SOT segment and SOD.
  Bytes short_psot = TilePart(0, 0, 1, {0xFF, 0x64, 0x00, 0x02}, {1});
  short_psot[9] = 14;  // shorter than its header
  // Tile index 7 is beyond a grid of two tiles. The out-of-sequence stream starts with tile-part
  // 1.
  const Case cases[] = {
      {"out of sequence", Cat({main, TilePart(0, 1, 2, {}, {1})}),
       "Missing or out-of-sequence tile-parts for tile number 0 in code-stream!"},
      {"TNsot disagrees", Cat({main, TilePart(0, 0, 2, {}, {1}), TilePart(0, 1, 3, {}, {2})}),
       "is identified by different non-zero values in different SOT markers for the tile!"},
      {"Psot below the SOT and SOD", Cat({main, bad_psot}), "Illegal tile-part length, 5,"},
      {"Psot shorter than the header", Cat({main, short_psot}), "smaller than its header"},
      {"tile index beyond the grid", Cat({main, big_index}), "Illegal tile index, 7,"},
      {"garbage instead of the next SOT", Cat({main, TilePart(0, 0, 2, {}, {1}), {0x00, 0x01, 0x02}}),
       "Invalid marker code found in code-stream!\n\tExpected SOT marker and got"},
      {"garbage in a tile-part header", Cat({main, TilePart(0, 0, 1, {0x12}, {1})}),
       "Found non-marker code while looking for SOD marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.stream, true);
    j2k_codestream cs;
    EXPECT_THAT(ErrorText([&] {
                  cs.create(&src);
                  WalkAll(cs);
                }),
                HasSubstr(c.error));
  }
}

TEST(J2kCodestream, InterleavedTilePartsWithPackedHeaders) {
  // PPM segments out of Zppm order; tile-parts of tiles 0 and 1 interleaved;
  // the packet headers go to the tile-parts in stream order.
  const Bytes ppm_body = Cat({Nppm("t0p0"), Nppm("tile1"), Nppm("t0p1!")});
  const Bytes first(ppm_body.begin(), ppm_body.begin() + 14);  // splits "tile1"
  const Bytes second(ppm_body.begin() + 14, ppm_body.end());
  const Bytes tile_parts = Cat({TilePart(0, 0, 2, {}, {1, 2}), TilePart(1, 0, 1, {}, {3}),
                                TilePart(0, 1, 2, {}, {4, 5, 6}), kEoc});
  const Bytes main = MainHeader(64, 32, 32, 32);
  Bytes tlm_body = {0, 0x60};  // Ztlm 0; 2-byte tile index, 4-byte length
  // Each tile-part is a 12-byte SOT segment, a 2-byte SOD and its data: 16, 15 and 18 bytes here.
  const int len0 = 12 + 2 + 2, len1 = 12 + 2 + 1, len2 = 12 + 2 + 3;
  for (auto [tile, len] : {std::pair{0, len0}, {1, len1}, {0, len2}}) {
    Put16(tlm_body, static_cast<unsigned>(tile));
    Put32(tlm_body, static_cast<std::uint32_t>(len));
  }
  Bytes tlm;
  Segment(tlm, kMarkerTLM, tlm_body);
  struct Case {
    const char* name;
    Bytes stream;
    bool seekable;
  };
  // The second half of the PPM data comes first in the stream, under Zppm 1. The results must
  // match whether the source is seekable or sequential, and with or without TLM.
  const Case cases[] = {
      {"PPM", Cat({main, Ppm(1, second), Ppm(0, first), tile_parts}), true},
      {"PPM, sequential source", Cat({main, Ppm(1, second), Ppm(0, first), tile_parts}), false},
      {"PPM with TLM", Cat({main, tlm, Ppm(1, second), Ppm(0, first), tile_parts}), true},
  };
  for (const Case& c : cases)
    for (int chunk : j2ktest::ChunkPatterns()) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      MemorySource src(c.stream, c.seekable, chunk);
      j2ktest::CountingWarnings warnings;
      j2k_codestream cs;
      cs.create(&src);
      cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
      // Tile 1 first: tile 0's first tile-part header is read on the way.
      jd_tile_slot* t1 = cs.open_tile(0, 1);
      EXPECT_EQ(cs.access_tile(0)->tparts_read, 1);
      EXPECT_FALSE(cs.read_next_tile_part(1));
      // The middle Nppm record belongs to the second tile-part in stream order, tile 1's only one.
      EXPECT_EQ(Drain(t1->packet_headers.get()), "tile1");
      cs.close_tile(t1);
      jd_tile_slot* t0 = cs.open_tile(0, 0);
      EXPECT_TRUE(cs.read_next_tile_part(0));
      EXPECT_FALSE(cs.read_next_tile_part(0));
      ASSERT_EQ(t0->tile_parts.size(), 2u);
      EXPECT_EQ(t0->tile_parts[1].data_end - t0->tile_parts[1].data_start, 3);
      // Tile 0's two records are joined in tile-part order.
      EXPECT_EQ(Drain(t0->packet_headers.get()), "t0p0t0p1!");
      cs.close_tile(t0);
      EXPECT_EQ(warnings.count(), 0);
    }
}

TEST(J2kCodestream, PackedHeaderErrors) {
  const Bytes main = MainHeader(64, 32, 64, 32);
  Bytes ppt_a, ppt_b;
  // Zppt 1 comes first in the tile-part header, yet the result follows the index: "ABC" then
  // "DEF".
  Segment(ppt_a, kMarkerPPT, {1, 'D', 'E', 'F'});
  Segment(ppt_b, kMarkerPPT, {0, 'A', 'B', 'C'});
  // PPT segments in Zppt order make the tile's packet headers.
  {
    MemorySource src(Cat({main, TilePart(0, 0, 1, Cat({ppt_a, ppt_b}), {9}), kEoc}), true);
    j2k_codestream cs;
    cs.create(&src);
    jd_tile_slot* t = cs.open_tile(0, 0);
    EXPECT_EQ(Drain(t->packet_headers.get()), "ABCDEF");
  }
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;
  };
  // The first PPM segment holds only 2 of the 4 Nppm length bytes, and the second segment holds
  // the other 2.
  Bytes straddle_a = Ppm(0, {0, 0});
  Bytes straddle_b = Ppm(1, {0, 1, 'x'});
  // "Nppm too large" declares 9 bytes but supplies 1. In "more tile-parts than Nppm", one record
  // must serve two tile-parts. The empty PPM holds only its index byte.
  const Case cases[] = {
      {"same Zppm twice", Cat({main, Ppm(0, Nppm("a")), Ppm(0, Nppm("b")), TilePart(0, 0, 1, {}, {1})}),
       "Found multiple PPM/PPT marker segments with identical Zppt/Zppm indices"},
      {"same Zppt twice", Cat({main, TilePart(0, 0, 1, Cat({ppt_b, ppt_b}), {1})}),
       "Found multiple PPM/PPT marker segments with identical Zppt/Zppm indices"},
      {"PPM and PPT", Cat({main, Ppm(0, Nppm("a")), TilePart(0, 0, 1, ppt_a, {1})}),
       "Use of both PPM and PPT marker segments is illegal!"},
      {"Nppm straddles segments", Cat({main, straddle_a, straddle_b, TilePart(0, 0, 1, {}, {1})}),
       "4-byte Nppm values may not straddle multiple PPM marker segments."},
      {"Nppm too large", Cat({main, Ppm(0, {0, 0, 0, 9, 'a'}), TilePart(0, 0, 1, {}, {1})}),
       "Insufficient packet header data in PPM marker segments, or else Nppm values must be "
       "incorrect!"},
      {"more tile-parts than Nppm", Cat({main, Ppm(0, Nppm("a")), TilePart(0, 0, 2, {}, {1}),
                                          TilePart(0, 1, 2, {}, {1})}),
       "Insufficient packet header data in PPM marker segments!"},
      {"empty PPM", Cat({main, Ppm(0, {}) , TilePart(0, 0, 1, {}, {1})}), "Insufficient packet header data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.stream, true);
    j2k_codestream cs;
    EXPECT_THAT(ErrorText([&] {
                  cs.create(&src);
                  WalkAll(cs);
                }),
                HasSubstr(c.error));
  }
}

// Tile 1 is read first through the TLM lengths, then tile 0.
TEST(J2kCodestream, TileLengthVariants) {
  // Two tiles, one tile-part each, tile 1 opened first.
  const Bytes main = MainHeader(64, 32, 32, 32);
  const Bytes tp0 = TilePart(0, 0, 1, {}, {1, 2, 3, 4});
  const Bytes tp1 = TilePart(1, 0, 1, {}, {5, 6});
  struct Case {
    const char* name;
    int stlm;           // Stlm byte
    bool explicit_tile; // tile indices written
    const char* error;  // null: works
    int bad_tile = -1;  // written tile index of the second record, when >= 0
    int length_delta = 0;
  };
  // Stlm bits 4-5 give the tile-index size and bit 6 chooses 32-bit lengths. Example: 0x60 gives
  // st 2 (16-bit tile indices) with 32-bit lengths, and 0x10 gives st 1 (8-bit) with 16-bit
  // lengths. The second record written with index 2 lies beyond the two tiles. A length off by 3
  // makes the jump to tile 1 land on a non-marker.
  const Case cases[] = {
      {"implicit tiles, 16-bit lengths", 0x00, false, nullptr},
      {"implicit tiles, 32-bit lengths", 0x40, false, nullptr},
      {"8-bit tiles, 16-bit lengths", 0x10, true, nullptr},
      {"16-bit tiles, 32-bit lengths", 0x60, true, nullptr},
      {"ST 3", 0x30, true, "Illegal Stlm field encountered in TLM marker segment!"},
      {"tile beyond the grid", 0x10, true, "Illegal TLM marker segment data encountered", 2},
      {"wrong length", 0x00, false, "Invalid marker code found in code-stream!", -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = {0, static_cast<std::uint8_t>(c.stlm)};
    const int st = (c.stlm >> 4) & 3;
    // Bit 6 of Stlm: set means 32-bit lengths, clear means 16-bit.
    const bool wide = c.stlm & 0x40;
    const int lengths[2] = {static_cast<int>(tp0.size()) + c.length_delta, static_cast<int>(tp1.size())};
    for (int t = 0; t < 2; ++t) {
      const int tile = (t == 1 && c.bad_tile >= 0) ? c.bad_tile : t;
      // For st 3 a byte is still written, so the segment has a tile index for the code to reject.
      if (st == 1 || st == 3) body.push_back(static_cast<std::uint8_t>(tile));
      if (st == 2) Put16(body, static_cast<unsigned>(tile));
      if (wide)
        Put32(body, static_cast<std::uint32_t>(lengths[t]));
      else
        Put16(body, static_cast<unsigned>(lengths[t]));
    }
    Bytes tlm;
    Segment(tlm, kMarkerTLM, body);
    MemorySource src(Cat({main, tlm, tp0, tp1, kEoc}), true);
    j2k_codestream cs;
    const std::string err = ErrorText([&] {
      cs.create(&src);
      cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
      jd_tile_slot* t1 = cs.open_tile(0, 1);
      // Straight to tile 1: tile 0's header was not read.
      EXPECT_EQ(cs.access_tile(0)->tparts_read, 0);
      ASSERT_EQ(t1->tile_parts.size(), 1u);
      EXPECT_EQ(t1->tile_parts[0].data_end - t1->tile_parts[0].data_start, 2);
      EXPECT_FALSE(cs.read_next_tile_part(1));
      jd_tile_slot* t0 = cs.open_tile(0, 0);
      ASSERT_EQ(t0->tile_parts.size(), 1u);
      EXPECT_EQ(t0->tile_parts[0].data_end - t0->tile_parts[0].data_start, 4);
    });
    if (c.error)
      EXPECT_THAT(err, HasSubstr(c.error));
    else
      EXPECT_EQ(err, "");
  }
}

// Peer streams with SOP markers and PLT lengths, which must locate every precinct.
TEST(J2kCodestream, PacketLengthsPointAtSopMarkers) {
  struct Case {
    const char* name;
    const char* options;
    bool several_tile_parts;
  };
  const Case cases[] = {
      {"RPCL, tiles, two layers", "-t 32,16 -n 3 -r 20,10 -p RPCL -SOP -PLT", false},
      {"tile-parts by resolution", "-t 32,16 -n 3 -r 20,10 -p RPCL -SOP -PLT -TP R", true},
      {"CPRL with TLM and EPH", "-n 3 -r 20,10 -p CPRL -SOP -EPH -PLT -TLM -c [32,32]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = PeerStream(c.options);
    if (stream.empty()) GTEST_SKIP() << "opj_compress (libopenjp2-tools) not installed";
    MemorySource src(stream, true);
    j2k_codestream cs;
    cs.create(&src);
    cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
    jd_source_reader* reader = cs.access_reader();
    int precincts = 0;
    for (int t = 0; t < cs.get_tiles_across() * cs.get_tiles_down(); ++t) {
      SCOPED_TRACE(t);
      jd_tile_slot* slot = cs.open_tile(t / cs.get_tiles_across(), t % cs.get_tiles_across());
      ASSERT_NE(slot->plt, nullptr);
      std::vector<std::int64_t> addresses;
      std::int64_t addr = 0;
      std::uint32_t first = 0, expected_first = 0;
      // When the lengths known so far run out, the next tile-part is read and the lookup retried.
      // The walk ends when there is none left.
      while (true) {
        const auto res = slot->plt->next_precinct(addr, first);
        if (res == jd_plt_lengths::lookup::need_tile_part) {
          if (!cs.read_next_tile_part(t)) break;
          continue;
        }
        ASSERT_EQ(res, jd_plt_lengths::lookup::found);
        EXPECT_EQ(first, expected_first);
        // Each precinct holds one packet per layer, so the first packet index grows by 2.
        expected_first += 2;  // two layers
        if (!addresses.empty()) {
          EXPECT_GT(addr, addresses.back());
        }
        addresses.push_back(addr);
        // Every precinct starts with the SOP marker of its first packet.
        reader->clear_limit();
        reader->seek(addr);
        std::uint8_t sop[6];
        ASSERT_EQ(reader->read(sop, 6), 6);
        EXPECT_EQ(sop[0], 0xFF);
        EXPECT_EQ(sop[1], 0x91);
        // The SOP marker is 0xFF91, a 2-byte length, then the packet's 16-bit sequence number,
        // which must equal the first packet index modulo 65536.
        EXPECT_EQ((sop[4] << 8) | sop[5], static_cast<int>(first & 0xFFFF));
      }
      // Each tile-part's first precinct sits at the start of its data.
      for (const auto& tp : slot->tile_parts)
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), tp.data_start), addresses.end());
      // Only the run split by resolution (-TP R) may give a tile more than one tile-part.
      EXPECT_EQ(slot->tile_parts.size() > 1, c.several_tile_parts);
      precincts += static_cast<int>(addresses.size());
      cs.close_tile(slot);
    }
    EXPECT_GT(precincts, 0);
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// In a layer-first progression, the PLT lengths cannot map precincts to single addresses, so the
// lookup answers read_in_place.
TEST(J2kCodestream, PacketLengthsUnusableWhenLayersLead) {
  const Bytes stream = PeerStream("-t 32,16 -n 3 -r 20,10 -p LRCP -PLT");
  if (stream.empty()) GTEST_SKIP() << "opj_compress (libopenjp2-tools) not installed";
  MemorySource src(stream, true);
  j2k_codestream cs;
  cs.create(&src);
  jd_tile_slot* t = cs.open_tile(0, 0);
  ASSERT_NE(t->plt, nullptr);
  std::int64_t addr;
  std::uint32_t first;
  EXPECT_EQ(t->plt->next_precinct(addr, first), jd_plt_lengths::lookup::read_in_place);
}

TEST(J2kCodestream, CommentsAndOpenEndedTilePart) {
  Bytes com;
  // Rcom 1 with text "hi" and a trailing NUL must read back as "hi". The Rcom 0 segment must not
  // appear among the comments.
  Segment(com, kMarkerCOM, {0x00, 0x01, 'h', 'i', 0x00});
  Bytes binary_com;
  Segment(binary_com, kMarkerCOM, {0x00, 0x00, 1, 2});
  // Psot 0 leaves the tile-part open-ended, to the stream's end. TNsot is 0 and the source is
  // sequential.
  const Bytes stream = Cat({MainHeader(64, 32, 64, 32), com, binary_com,
                            TilePart(0, 0, 0, {}, {1, 2, 3, 4, 5}, true)});
  MemorySource src(stream, false);
  j2k_codestream cs;
  cs.create(&src);
  ASSERT_EQ(cs.get_comments().size(), 1u);
  EXPECT_EQ(cs.get_comments()[0], "hi");
  jd_tile_slot* t = cs.open_tile(0, 0);
  ASSERT_EQ(t->tile_parts.size(), 1u);
  // An open-ended tile-part reports data_end -1, and its data starts 5 bytes before the end of the
  // stream.
  EXPECT_EQ(t->tile_parts[0].data_end, -1);
  EXPECT_EQ(t->tile_parts[0].data_start, static_cast<std::int64_t>(stream.size()) - 5);
  EXPECT_FALSE(cs.read_next_tile_part(0));
}

// Streams for the robustness runs: peer streams with every header feature,
// and a hand-made one with PPM, TLM and interleaved tile-parts.
std::vector<Bytes> SampleStreams() {
  // The peer streams are added only when opj_compress is present. The hand-made stream is always
  // added, so the list is never empty.
  std::vector<Bytes> out;
  for (const char* options :
       {"-t 32,16 -n 3 -r 20,10 -p RPCL -SOP -EPH -PLT -TLM -TP R",
        "-d 5,3 -T 2,1 -t 40,20 -n 4 -POC T1=0,0,1,3,3,CPRL/T1=3,0,1,5,3,LRCP -r 30,10",
        "-n 2 -b 16,64 -p CPRL -M 3 -ROI c=0,U=5 -I -c [32,32]"}) {
    Bytes s = PeerStream(options);
    if (!s.empty()) out.push_back(std::move(s));
  }
  const Bytes ppm_body = Cat({Nppm("t0p0"), Nppm("tile1"), Nppm("t0p1!")});
  Bytes tlm_body = {0, 0x60};
  // Lengths 16, 15, 17: the 14 bytes of SOT segment and SOD plus 2, 1 and 3 data bytes.
  for (auto [tile, len] : {std::pair{0, 16}, {1, 15}, {0, 17}}) {
    Put16(tlm_body, static_cast<unsigned>(tile));
    Put32(tlm_body, static_cast<std::uint32_t>(len));
  }
  Bytes tlm;
  Segment(tlm, kMarkerTLM, tlm_body);
  out.push_back(Cat({MainHeader(64, 32, 32, 32), tlm,
                     Ppm(1, Bytes(ppm_body.begin() + 14, ppm_body.end())),
                     Ppm(0, Bytes(ppm_body.begin(), ppm_body.begin() + 14)),
                     TilePart(0, 0, 2, {}, {1, 2}), TilePart(1, 0, 1, {}, {3}),
                     TilePart(0, 1, 2, {}, {4, 5, 6}), kEoc}));
  return out;
}

// Gives the WalkAll summary, or "error: " and the message. The code-stream is destroyed either
// way.
std::string Attempt(const Bytes& stream, bool seekable, int chunk) {
  MemorySource src(stream, seekable, chunk);
  j2ktest::CountingWarnings warnings;
  j2k_codestream cs;
  std::string summary;
  const std::string err = ErrorText([&] {
    cs.create(&src);
    summary = WalkAll(cs);
  });
  cs.destroy();
  return err.empty() ? summary : "error: " + err;
}

TEST(J2kCodestreamRobustness, SameResultInEveryChunking) {
  for (const Bytes& stream : SampleStreams())
    for (bool seekable : {true, false}) {
      // The one-call read of each sample must succeed, and every chunking must reproduce it byte
      // for byte.
      const std::string whole = Attempt(stream, seekable, 0);
      EXPECT_EQ(whole.rfind("error", 0), std::string::npos) << whole;
      for (int chunk : j2ktest::ChunkPatterns()) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(Attempt(stream, seekable, chunk), whole);
      }
    }
}

TEST(J2kCodestreamRobustness, TruncatedAndDamagedStreams) {
  int runs = 0;
  for (const Bytes& stream : SampleStreams()) {
    // Cut at every byte of the headers and at many places further on.
    for (size_t cut = 0; cut < stream.size(); cut += (cut < 400 ? 1 : 11)) {
      const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
      Attempt(part, true, 0);
      Attempt(part, false, -7);
      ++runs;
    }
    // One damaged byte at a time in the headers.
    for (size_t at = 0; at < std::min<size_t>(stream.size(), 300); ++at)
      for (std::uint8_t value : {std::uint8_t{0xFF}, static_cast<std::uint8_t>(stream[at] ^ 0x55),
                                 std::uint8_t{0x00}}) {
        Bytes damaged = stream;
        damaged[at] = value;
        Attempt(damaged, true, 0);
        ++runs;
      }
  }
  // More than 1000 runs show that the cuts and damage loops actually ran.
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(J2kCodestream, PassedOverTilePartsKeepTheirPackedHeaders) {
  // t0p0, t1p0, t0p1, t1p1: tile 0 is closed before its second tile-part, which
  // is then passed over; its Nppm share must still be taken.
  const Bytes ppm = Ppm(0, Cat({Nppm("a"), Nppm("bb"), Nppm("ccc"), Nppm("dddd")}));
  const Bytes stream = Cat({MainHeader(64, 32, 32, 32), ppm, TilePart(0, 0, 2, {}, {1}),
                            TilePart(1, 0, 2, {}, {2}), TilePart(0, 1, 2, {}, {3}),
                            TilePart(1, 1, 2, {}, {4}), kEoc});
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    // Chunks of 3 bytes, both seekable and sequential.
    MemorySource src(stream, seekable, 3);
    j2k_codestream cs;
    cs.create(&src);
    jd_tile_slot* t0 = cs.open_tile(0, 0);
    EXPECT_EQ(Drain(t0->packet_headers.get()), "a");
    cs.close_tile(t0);
    jd_tile_slot* t1 = cs.open_tile(0, 1);
    EXPECT_TRUE(cs.read_next_tile_part(1));
    EXPECT_FALSE(cs.read_next_tile_part(1));
    EXPECT_EQ(t1->tparts_read, 2);
    // Passing over t0p1 still consumes "ccc", so tile 1 gets "bb" and "dddd".
    EXPECT_EQ(Drain(t1->packet_headers.get()), "bbdddd");
    cs.close_tile(t1);
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// An 8x1 canvas of 1x1 tiles with 16384 components: 8 tiles, 131072 tile-components.
TEST(J2kCodestream, LargestTileComponentGrid) {
  // 16384 components in 8 tiles: the most tile-components a code-stream may have.
  const Bytes stream = Cat({MainHeader(8, 1, 1, 1, 16384), kEoc});
  MemorySource src(stream, true);
  j2k_codestream cs;
  cs.create(&src);
  EXPECT_EQ(cs.get_num_components(), 16384);
  for (int c = 0; c < 8; ++c) cs.close_tile(cs.open_tile(0, c));
  int v = 0;
  // The relation for tile 7 and component 16383, the last of both, still holds the one
  // decomposition level MainHeader writes.
  ASSERT_TRUE(cs.access_params()->access_cluster("COD")->access_relation(7, 16383)->get("Clevels", 0, 0, v));
  EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace kv
