// Tiles, packet order, precincts and packet reading: every corpus stream reads
// all its packets and code-blocks; single-resolution lossless streams made by the
// peer encoder give back the source image from their code-blocks alone; the
// refusals of malformed tiles and packets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_tile_state.h"
#include "ParamsTestSupport.h"
#include "support/CorpusBlocks.h"
#include "support/TileWalk.h"

namespace kv {
namespace {

using ::testing::HasSubstr;
using j2ktest::Bytes;
using j2ktest::Cat;
using j2ktest::ErrorText;
using j2ktest::MemorySource;
using j2ktest::Put16;
using j2ktest::Put32;
using j2ktest::Segment;
using j2ktest::TilePart;

// One tab-separated line of the corpus MANIFEST. Trailing fields absent from a line stay empty.
struct ManifestEntry {
  std::string name, kind, source, tool, options, ref;
};

// A missing or unreadable MANIFEST yields an empty list, which the size assertion in the first
// test then reports.
std::vector<ManifestEntry> ReadManifest() {
  std::vector<ManifestEntry> out;
  std::ifstream manifest(kvtest::CorpusDir() + "/MANIFEST");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    ManifestEntry e;
    std::getline(fields, e.name, '\t');
    std::getline(fields, e.kind, '\t');
    std::getline(fields, e.source, '\t');
    std::getline(fields, e.tool, '\t');
    std::getline(fields, e.options, '\t');
    std::getline(fields, e.ref, '\t');
    out.push_back(e);
  }
  return out;
}

// rfind anchored at position 0 matches only a prefix, never a later occurrence.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(J2kTile, EveryCorpusStreamReadsAllItsPacketsAndCodeBlocks) {
  const std::vector<ManifestEntry> entries = ReadManifest();
  // Guards against an incomplete corpus silently passing the loop with few streams.
  ASSERT_GE(entries.size(), 80u);
  int walked = 0;
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.name);
    const Bytes bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + e.name + ".j2k");
    const kvtest::WalkResult w = kvtest::WalkStream(bytes);
    // Damaged streams only need to decode without crashing. Only cut streams whose cut lies after
    // the main header must also walk cleanly and yield coded blocks.
    if (e.kind == "damaged") {
      // Cut streams decode what they hold; a cut inside the main header and
      // patched bytes may be refused, but never crash.
      if (StartsWith(e.name, "cut_") && !StartsWith(e.name, "cut_header")) {
        EXPECT_EQ("", w.error);
        EXPECT_GT(w.coded_blocks, 0);
      }
      continue;
    }
    EXPECT_EQ("", w.error);
    EXPECT_TRUE(w.all_complete) << w.packets << " of " << w.total_packets;
    EXPECT_GT(w.packets, 0);
    EXPECT_GT(w.coded_blocks, 0);
    ++walked;
  }
  // At least 60 undamaged streams must have gone through the full checks.
  EXPECT_GE(walked, 60);
}

// The same blocks whatever the source's chunking and whether it can seek.
TEST(J2kTile, ChunkingAndSeekingDoNotChangeTheBlocks) {
  const char* streams[] = {"prog_rpcl", "poc_c24", "tileparts_l_c24", "ppm_sop_eph_tiles_c24", "offsets_g33",
                           "subsampled_s32", "cut_70pc_sop_eph_g33"};
  for (const char* name : streams) {
    SCOPED_TRACE(name);
    const Bytes bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + name + ".j2k");
    const kvtest::WalkResult whole = kvtest::WalkStream(bytes);
    ASSERT_EQ("", whole.error);
    // Each chunk pattern is walked both as a seekable and as a non-seekable source: even chunk
    // values seek, odd ones do not. The block digest and packet count must equal those of the
    // single-buffer walk.
    for (int chunk : j2ktest::ChunkPatterns()) {
      SCOPED_TRACE(chunk);
      kvtest::WalkOptions o;
      o.chunk = chunk;
      o.seekable = chunk % 2 == 0;
      const kvtest::WalkResult w = kvtest::WalkStream(bytes, o);
      EXPECT_EQ("", w.error);
      EXPECT_EQ(whole.digest, w.digest);
      EXPECT_EQ(whole.packets, w.packets);
    }
  }
}

// Fewer layers read: the same packets are passed over, the blocks hold less.
TEST(J2kTile, LayerAndResolutionRestrictions) {
  const Bytes bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/layers_g33.j2k");
  const kvtest::WalkResult all = kvtest::WalkStream(bytes);
  ASSERT_EQ("", all.error);
  kvtest::WalkOptions o;
  // Reading only two of the stream's layers still passes every packet without error, but the
  // blocks hold fewer passes, so the digest differs.
  o.max_layers = 2;
  const kvtest::WalkResult two = kvtest::WalkStream(bytes, o);
  EXPECT_EQ("", two.error);
  EXPECT_NE(all.digest, two.digest);
  o = {};
  // Discarding two levels drops the highest resolutions, so fewer blocks are produced.
  o.discard_levels = 2;
  const kvtest::WalkResult low = kvtest::WalkStream(bytes, o);
  EXPECT_EQ("", low.error);
  EXPECT_LT(low.blocks, all.blocks);
  o.discard_levels = 4;  // more than the stream's 2 levels
  EXPECT_THAT(kvtest::WalkStream(bytes, o).error, HasSubstr("non-existent resolution level"));
}

// --- Single-resolution streams from the peer encoder -------------------------

struct Image {
  // Source image as planes of 8-bit samples, one vector per component, each sized to that
  // component's sub-sampled dimensions.
  int width = 0, height = 0, comps = 0;
  std::vector<std::vector<int>> planes;
  std::vector<int> sub;  // per component: sub-sampling (both directions)
};

// Loads a corpus source either as the planar raw file with fixed geometry or as a binary PGM/PPM.
bool ReadImage(const std::string& name, Image& out) {
  const Bytes b = kvtest::ReadFile(kvtest::CorpusDir() + "/src/" + name);
  if (name == "s32x24.raw") {  // planar, 8-bit, 1x1, 2x2, 2x2
    out.width = 32;
    out.height = 24;
    out.comps = 3;
    out.sub = {1, 2, 2};
    size_t at = 0;
    for (int c = 0; c < 3; ++c) {
      // Component size is rounded up. With sub-sampling 2, a 32x24 image gives 16x12 = 192
      // samples, so the file holds 768 + 192 + 192 = 1152 bytes.
      const int w = (32 + out.sub[static_cast<size_t>(c)] - 1) / out.sub[static_cast<size_t>(c)];
      const int h = (24 + out.sub[static_cast<size_t>(c)] - 1) / out.sub[static_cast<size_t>(c)];
      out.planes.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + w * h);
      at += static_cast<size_t>(w * h);
    }
    // Reports false when the three planes together exceed the file size.
    return at <= b.size();
  }
  std::istringstream in(std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 64)));
  std::string magic;
  int maxval = 0;
  in >> magic >> out.width >> out.height >> maxval;
  // Only maxval up to 255 is accepted, because each sample is read as one byte.
  if (!in || maxval > 255) return false;
  out.comps = magic == "P6" ? 3 : 1;
  out.sub.assign(static_cast<size_t>(out.comps), 1);
  // Skips the single whitespace byte that ends the header after maxval. PPM samples are
  // interleaved per pixel and split into planes by the loop below. b.at throws on a short file.
  size_t at = static_cast<size_t>(in.tellg()) + 1;
  out.planes.assign(static_cast<size_t>(out.comps), {});
  for (int i = 0; i < out.width * out.height; ++i)
    for (int c = 0; c < out.comps; ++c) out.planes[static_cast<size_t>(c)].push_back(b.at(at++));
  return true;
}

// The stream is encoded with one resolution (-n 1) and no colour transform (-mct 0). Each
// code-block then holds the source sample minus the 8-bit level shift of 128: source 200 appears
// as 72.
TEST(J2kTile, SingleResolutionLosslessBlocksEqualTheSource) {
  // Skipped, not failed, when the encoder is not on the PATH.
  if (std::system("command -v opj_compress >/dev/null 2>&1") != 0) GTEST_SKIP() << "opj_compress missing";
  struct Case {
    const char* name;
    const char* image;
    const char* options;
  };
  const Case cases[] = {
      {"plain", "c24x17.ppm", "-b 8,8"},
      {"offsets", "c24x17.ppm", "-b 8,8 -d 7,5"},
      {"tiles_offsets", "g33x25.pgm", "-b 8,8 -t 10,7 -d 7,5 -T 3,2"},
      {"precincts_rpcl", "c24x17.ppm", "-b 4,4 -c [8,8] -p RPCL -r 8,2,1"},
      {"precincts_pcrl_offsets", "c24x17.ppm", "-b 4,4 -c [8,8] -p PCRL -d 3,5 -r 4,1"},
      {"precincts_cprl", "g33x25.pgm", "-b 4,4 -c [16,8] -p CPRL -d 1,2 -T 1,1 -t 16,16"},
      {"precincts_lrcp_sop_eph", "c24x17.ppm", "-b 4,4 -c [8,8] -r 8,2,1 -SOP -EPH"},
      {"subsampled", "s32x24.raw", "-b 4,4"},
      {"subsampled_rpcl", "s32x24.raw", "-b 4,4 -c [8,8] -p RPCL -r 6,1"},
      {"subsampled_cprl_offsets", "s32x24.raw", "-b 4,4 -c [8,8] -p CPRL -d 3,1"},
      {"poc_tileparts", "c24x17.ppm", "-b 8,8 -r 8,2,1 -POC T0=0,0,1,1,3,CPRL/T0=0,0,3,1,3,LRCP -TP L"},
      {"tileparts_c_plt_tlm", "c24x17.ppm", "-b 8,8 -t 16,8 -TP C -PLT -TLM"},
  };
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. The directory
  // is removed after all cases.
  char dir_template[] = "/tmp/kvj2ktileXXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    ASSERT_TRUE(ReadImage(c.image, image));
    const std::string out = std::string(dir) + "/" + c.name + ".j2k";
    std::string cmd = std::string("opj_compress -i ") + kvtest::CorpusDir() + "/src/" + c.image + " -o " + out +
                      " -n 1 -mct 0 " + c.options;
    // The raw file carries no header, so its size, component count, depth and per-component
    // sub-sampling are passed to the encoder.
    if (std::string(c.image) == "s32x24.raw") cmd += " -F 32,24,3,8,u@1x1:2x2:2x2";
    ASSERT_EQ(0, std::system((cmd + " >/dev/null 2>&1").c_str())) << cmd;
    const kvtest::WalkResult w = kvtest::WalkStream(kvtest::ReadFile(out));
    ASSERT_EQ("", w.error);
    EXPECT_TRUE(w.all_complete);
    ASSERT_EQ(static_cast<size_t>(image.comps), w.planes.size());
    for (int k = 0; k < image.comps; ++k) {
      SCOPED_TRACE(k);
      const std::vector<int>& got = w.planes[static_cast<size_t>(k)];
      const std::vector<int>& want = image.planes[static_cast<size_t>(k)];
      ASSERT_EQ(want.size(), got.size());
      int mismatches = 0;
      for (size_t i = 0; i < want.size(); ++i) mismatches += got[i] != want[i] - 128;
      EXPECT_EQ(0, mismatches);
    }
  }
  std::filesystem::remove_all(dir);
}


// The code-blocks do not depend on the packet order: the same image coded in
// every progression (and with POC) gives the same blocks, with several
// resolutions, precincts, image and tile offsets and sub-sampled components.
TEST(J2kTile, EveryProgressionGivesTheSameBlocks) {
  // LRCP gives the reference digest of each family, and every other order and the POC sequence
  // must reproduce it.
  if (std::system("command -v opj_compress >/dev/null 2>&1") != 0) GTEST_SKIP() << "opj_compress missing";
  struct Family {
    const char* name;
    const char* image;
    const char* options;
  };
  const Family families[] = {
      {"offsets", "g33x25.pgm", "-n 3 -b 4,4 -c [16,16],[8,8],[4,4] -d 7,5 -r 8,2,1"},
      {"tiles_offsets", "c24x17.ppm", "-n 3 -b 4,4 -c [8,8],[8,4],[4,4] -d 3,6 -t 13,11 -T 2,1 -r 6,1"},
      {"subsampled", "s32x24.raw", "-n 3 -b 4,4 -c [8,8],[4,4],[4,4] -d 5,3 -r 6,1"},
  };
  const char* orders[] = {"-p LRCP", "-p RLCP", "-p RPCL", "-p PCRL", "-p CPRL",
                          "-POC T0=0,0,1,3,3,RPCL/T0=0,0,2,2,3,CPRL/T0=0,0,2,3,3,LRCP"};
  char dir_template[] = "/tmp/kvj2korderXXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    std::uint64_t first = 0;
    for (const char* order : orders) {
      SCOPED_TRACE(order);
      // The same output file is overwritten for each order, since each stream is walked before the
      // next is encoded.
      const std::string out = std::string(dir) + "/" + f.name + ".j2k";
      std::string cmd = std::string("opj_compress -i ") + kvtest::CorpusDir() + "/src/" + f.image + " -o " + out +
                        " " + f.options + " " + order;
      if (std::string(f.image) == "s32x24.raw") cmd += " -F 32,24,3,8,u@1x1:2x2:2x2";
      ASSERT_EQ(0, std::system((cmd + " >/dev/null 2>&1").c_str())) << cmd;
      const kvtest::WalkResult w = kvtest::WalkStream(kvtest::ReadFile(out));
      ASSERT_EQ("", w.error);
      EXPECT_TRUE(w.all_complete);
      EXPECT_GT(w.coded_blocks, 0);
      // Pointer comparison works because order iterates over the orders array itself.
      if (order == orders[0]) first = w.digest;
      EXPECT_EQ(first, w.digest);
    }
  }
  std::filesystem::remove_all(dir);
}


// --- Hand-made streams -------------------------------------------------------

struct Coding {
  // Parameters of a hand-built main header. By default it describes an 8x8 single-component image
  // with one layer, no decomposition levels and no precincts, SOP or EPH.
  int width = 8, height = 8;
  int comps = 1;
  int sub1 = 1;    // sub-sampling of components 1 and up
  int scod = 0;    // 1 precincts, 2 SOP, 4 EPH
  int order = 0;
  int layers = 1;
  int mct = 0;
  int levels = 0;
  Bytes precincts;  // one byte per resolution, lowest first
  int rsiz = 0;     // profile + 1; 0 for the unrestricted profile
};

// Builds SOC, SIZ, COD and QCD. The image and tile sizes are equal with zero offsets, so there is
// exactly one tile. Component 0 is never sub-sampled. QCD carries one exponent byte per subband, 3
// per level plus the lowest band, so levels=1 gives 4 bytes.
Bytes Header(const Coding& k) {
  Bytes b = {0xFF, 0x4F};
  Bytes siz;
  Put16(siz, static_cast<unsigned>(k.rsiz));
  for (std::uint32_t v : {static_cast<std::uint32_t>(k.width), static_cast<std::uint32_t>(k.height), 0u, 0u,
                          static_cast<std::uint32_t>(k.width), static_cast<std::uint32_t>(k.height), 0u, 0u})
    Put32(siz, v);
  Put16(siz, static_cast<unsigned>(k.comps));
  for (int c = 0; c < k.comps; ++c) {
    const auto s = static_cast<std::uint8_t>(c == 0 ? 1 : k.sub1);
    siz.insert(siz.end(), {7, s, s});
  }
  Segment(b, kMarkerSIZ, siz);
  Bytes cod = {static_cast<std::uint8_t>(k.scod), static_cast<std::uint8_t>(k.order)};
  Put16(cod, static_cast<unsigned>(k.layers));
  cod.insert(cod.end(), {static_cast<std::uint8_t>(k.mct), static_cast<std::uint8_t>(k.levels), 0x01, 0x01, 0x00, 0x01});
  // One precinct byte per resolution, appended only when the caller supplies them. The caller must
  // also set the precinct bit in scod.
  cod.insert(cod.end(), k.precincts.begin(), k.precincts.end());
  Segment(b, kMarkerCOD, cod);
  Bytes qcd = {0x40};
  for (int i = 0; i < 3 * k.levels + 1; ++i) qcd.push_back(0x48);
  Segment(b, kMarkerQCD, qcd);
  return b;
}

// Main header, a single tile-part for tile 0 with the optional tile header and packet data, then
// the EOC marker 0xFFD9.
Bytes Stream(const Coding& k, const Bytes& data, const Bytes& tile_header = {}) {
  return Cat({Header(k), TilePart(0, 0, 1, tile_header, data), Bytes{0xFF, 0xD9}});
}

// SOP marker segment with its 16-bit sequence number stored high byte first. A packet expects the
// sequence number equal to its index, starting at 0.
Bytes Sop(int n) { return {0xFF, 0x91, 0x00, 0x04, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

// One 8x8 code-block (the whole image) included in layer 0 with one pass of 2 bytes: header 0xE2.
const Bytes kOnePacket = {0xE2, 0x12, 0x34};

// What ReadTile observed. On any error, packets and passes keep their defaults of 0.
struct TileOutcome {
  std::string error;
  long long packets = 0;
  int passes = 0;
};

// Opens tile 0, opens its first code-block (reading the packets it needs),
// then reads the rest of the tile.
TileOutcome ReadTile(const Bytes& stream) {
  // The error text comes from ErrorText. Packets are counted only after the first block has been
  // retrieved and the remaining packets read.
  TileOutcome out;
  MemorySource source(stream, true);
  j2k_codestream cs;
  out.error = ErrorText([&] {
    cs.create(&source);
    cs.set_fussy();
    jd_tile_state& tile = jd_tile_state::open(cs, 0, 0);
    jd_codeblock_record record;
    jd_block_handle h = tile.open_block(0, 0, 0, 0, 0);
    tile.retrieve_block(h, 0, 0, 0, record);
    tile.close_block(h);
    out.passes = record.num_passes;
    while (tile.read_packet()) {
    }
    out.packets = tile.get_packets_read();
    tile.close();
  });
  return out;
}

// Each case builds a one-tile stream and checks either an error substring, or the packet count and
// the pass count of the first code-block.
TEST(J2kTile, PacketsAndRefusals) {
  Coding sop;
  sop.scod = 2;
  Coding eph;
  eph.scod = 4;
  Coding two_layers;
  two_layers.layers = 2;
  Coding ycc;
  ycc.comps = 3;
  ycc.sub1 = 2;
  ycc.mct = 1;
  Coding ycc_two;
  ycc_two.comps = 2;
  ycc_two.mct = 1;
  Coding rpcl3;
  rpcl3.comps = 2;
  rpcl3.sub1 = 3;
  rpcl3.order = 2;
  Coding cprl3 = rpcl3;
  cprl3.order = 4;
  Coding tiny_precincts;
  tiny_precincts.levels = 1;
  tiny_precincts.scod = 1;
  tiny_precincts.precincts = {0x11, 0x11};
  Coding one_precincts = tiny_precincts;
  one_precincts.precincts = {0x11, 0x00};
  Coding poc;
  poc.levels = 1;
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;  // substring; empty: decodes
    long long packets;
    int passes;
  };
  Bytes poc_header;
  Segment(poc_header, kMarkerPOC, {0, 0, 0, 1, 2, 5, 0});  // component end 5 of 1
  // Case names and expected counts: a two-component stream has one packet per component, and an
  // all-zero packet header means an empty packet with no passes.
  const Case cases[] = {
      {"one packet", Stream({}, kOnePacket), "", 1, 1},
      {"SOP in sequence", Stream(sop, Cat({Sop(0), kOnePacket})), "", 1, 1},
      {"SOP one ahead", Stream(sop, Cat({Sop(1), kOnePacket})),
       "Out-of-sequence SOP marker found while attempting to read a packet from the code-stream!\n\tFound "
       "sequence number 1, but expected 0.",
       0, 0},
      {"SOP without Cuse_sop", Stream({}, Cat({Sop(0), kOnePacket})), "Illegal marker code found while attempting", 0,
       0},
      {"EPH present", Stream(eph, {0xE2, 0xFF, 0x92, 0x12, 0x34}), "", 1, 1},
      {"EPH missing", Stream(eph, {0xE2, 0x12, 0x34, 0x00}),
       "Expected to find EPH marker following packet header.  Found 0x1234 instead.", 0, 0},
      {"empty packet then data", Stream(two_layers, {0x00, 0xB1, 0x00, 0x12, 0x34}), "", 2, 1},
      {"marker in body", Stream({}, {0xE2, 0xFF, 0x95}),
       "Illegal marker code, 0xff95, found while reading packet body.", 0, 0},
      {"body ends with FF", Stream({}, {0xE2, 0x12, 0xFF}), "Packet body terminated with an FF!", 0, 0},
      {"marker in header", Stream({}, {0xC0, 0xFF, 0xA0}), "Illegal marker code, 0xffa0, found while reading packet header.", 0, 0},
      {"marker in front of the packet", Stream({}, {0xFF, 0xA0, 0x00, 0x04, 0x00, 0x00}),
       "Illegal marker code found while attempting to read a packet from the code-stream!\n\tIllegal marker code is 0xffa0.", 0, 0},
      {"cut inside the body", Stream({}, {0xE2, 0x12}), "", 1, 0},
      {"cut inside the header", Stream(two_layers, {0xE2, 0x12, 0x34}), "", 1, 1},
      {"colour transform over unlike components", Stream(ycc, {0x00, 0x00, 0x00}),
       "Illegal colour transform specified when image has insufficient or incompatible colour components.", 0, 0},
      {"colour transform with two components is dropped", Stream(ycc_two, {0x00, 0x00}), "", 2, 0},
      {"RPCL with sub-sampling 3", Stream(rpcl3, {0x00, 0x00}),
       "Attempting to use a spatially progressive packet sequence where position order dominates component "
       "order. This is illegal when the component sub-sampling factors are not exact powers of 2!",
       0, 0},
      {"CPRL with sub-sampling 3", Stream(cprl3, {0xE2, 0x12, 0x34, 0x00}), "", 2, 1},
      // 8x8 in 2x2 precincts: 4 at resolution 0, 16 at resolution 1, each with an empty packet.
      {"2x2 precincts at resolution 1", Stream(tiny_precincts, Bytes(20, 0x00)), "", 20, 0},
      {"1x1 precincts at resolution 1", Stream(one_precincts, {0x00}),
       "Precinct partition dimensions must be >= 2 in all but the lowest resolution level!", 0, 0},
      {"POC component end clamped", Stream(poc, {0xE2, 0x12, 0x34, 0x00}, poc_header), "", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileOutcome o = ReadTile(c.stream);
    // For refused streams only the message substring is checked, since packets and passes are not
    // reached.
    if (*c.error) {
      EXPECT_THAT(o.error, HasSubstr(c.error));
      continue;
    }
    EXPECT_EQ("", o.error);
    EXPECT_EQ(c.packets, o.packets);
    EXPECT_EQ(c.passes, o.passes);
  }
}

TEST(J2kTile, PackedHeaders) {
  Bytes ppt;
  // The PPT holds the packet headers, so the tile data carries only the packet body bytes 0x12
  // 0x34.
  Segment(ppt, kMarkerPPT, {0x00, 0xE2});
  Coding two_layers;
  two_layers.layers = 2;
  // Two packets, but the PPT holds only the first header: the tile ends there.
  const TileOutcome o = ReadTile(Stream(two_layers, {0x12, 0x34}, ppt));
  EXPECT_EQ("", o.error);
  EXPECT_EQ(1, o.packets);
  EXPECT_EQ(1, o.passes);
  // The same stream read without set_fussy must also end quietly after the first packet.
  MemorySource source(Stream(two_layers, {0x12, 0x34}, ppt), true);
  j2k_codestream cs;
  const std::string error = ErrorText([&] {
    cs.create(&source);
    jd_tile_state& tile = jd_tile_state::open(cs, 0, 0);
    while (tile.read_packet()) {
    }
  });
  EXPECT_EQ("", error);
  // A header cut inside its bits.
  Bytes cut;
  Segment(cut, kMarkerPPT, {0x00, 0xC0});  // included, then missing-MSB bits run out
  EXPECT_THAT(ReadTile(Stream({}, {0x12, 0x34}, cut)).error,
              HasSubstr("Exhausted PPM/PPT marker segment data while attempting to parse a packet header!"));
}

TEST(J2kTile, CodeBlocksOpenOnlyOnce) {
  MemorySource source(Stream({}, kOnePacket), true);
  j2k_codestream cs;
  const std::string error = ErrorText([&] {
    cs.create(&source);
    jd_tile_state& tile = jd_tile_state::open(cs, 0, 0);
    jd_block_handle h = tile.open_block(0, 0, 0, 0, 0);
    tile.close_block(h);
    // Reopening the same block after closing it is still refused within the same open tile.
    h = tile.open_block(0, 0, 0, 0, 0);
  });
  EXPECT_THAT(error, HasSubstr("You are permitted to open each code-block only once from an open tile"));
}

// A tile whose data ended before most of its precincts got a packet: their
// code-blocks open empty (no precinct is built for them), still only once.
TEST(J2kTile, CodeBlocksOfPrecinctsWithoutDataAreEmptyAndOpenOnlyOnce) {
  Coding k;
  k.width = k.height = 64;
  k.levels = 1;
  k.scod = 1;
  // At resolution 1 the 64x64 tile has three 32x32 bands. Precincts of 2x2 in each band cut the
  // 8x8 code-blocks down to 2x2, giving 16x16 blocks per band of 4 samples each.
  k.precincts = {0x22, 0x22};  // 4x4: 256 precincts at resolution 1, 2x2 blocks in its bands
  // One empty packet (resolution 0's first precinct), then the data ends.
  MemorySource source(Stream(k, {0x00}), true);
  j2k_codestream cs;
  std::vector<int> passes;
  const std::string error = ErrorText([&] {
    cs.create(&source);
    jd_tile_state& tile = jd_tile_state::open(cs, 0, 0);
    jd_codeblock_record record;
    for (int band = 0; band < 3; ++band) {
      const jd_band_state& b = tile.access_resolution(0, 1).bands[static_cast<size_t>(band)];
      for (int i = 0; i < b.blocks_y; ++i) {
        for (int j = 0; j < b.blocks_x; ++j) {
          jd_block_handle h = tile.open_block(0, 1, band, i, j);
          tile.retrieve_block(h, 0, 1, band, record);
          EXPECT_EQ(h.cell.height * h.cell.width, 4);
          tile.close_block(h);
          passes.push_back(record.num_passes);
        }
      }
    }
    // Once the data has ended, the tile counts as complete even though most precincts never
    // received a packet.
    EXPECT_TRUE(tile.is_complete());
    // Band 2, row 5, column 7 was already opened and closed in the loop above, so this second open
    // must be refused.
    jd_block_handle again = tile.open_block(0, 1, 2, 5, 7);
    (void)again;
  });
  EXPECT_THAT(error, HasSubstr("You are permitted to open each code-block only once from an open tile"));
  // 3 bands times 16x16 blocks makes 768 records, each with zero passes.
  EXPECT_EQ(passes, std::vector<int>(3 * 16 * 16, 0));
}

TEST(J2kTile, TileMustBeClosedBeforeReopening) {
  MemorySource source(Stream({}, kOnePacket), true);
  j2k_codestream cs;
  const std::string error = ErrorText([&] {
    cs.create(&source);
    jd_tile_state::open(cs, 0, 0);
    // The second open, with no close in between, must throw.
    jd_tile_state::open(cs, 0, 0);
  });
  EXPECT_THAT(error, HasSubstr("You must close a tile before you can re-open it."));
}

TEST(J2kTile, ProfileViolationsWarnOncePerCodestream) {
  struct Case {
    const char* name;
    int rsiz;
    int warnings;
    const char* text;
  };
  const Case cases[] = {
      {"profile 0, 8x8 code-blocks", 1, 1,
       "Profile-0 code-streams must have nominally square code-block dimensions, measuring 32x32 or 64x64."},
      {"profile 1, 8x8 code-blocks", 2, 0, ""},
      {"unrestricted", 0, 0, ""},
  };
  // rsiz is the profile plus 1. The two profile-1 cases cover a profile that allows 8x8 blocks and
  // no profile at all, and expect no warning. An empty text always matches, so those cases check
  // only the count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coding k;
    k.rsiz = c.rsiz;
    k.comps = 3;  // the check runs per component, the warning comes once
    j2ktest::CountingWarnings warnings;
    // Each of the three components gets one empty packet, so three packets are read.
    MemorySource source(Stream(k, {0x00, 0x00, 0x00}), true);
    j2k_codestream cs;
    EXPECT_EQ("", ErrorText([&] {
                cs.create(&source);
                jd_tile_state& tile = jd_tile_state::open(cs, 0, 0);
                while (tile.read_packet()) {
                }
                EXPECT_EQ(3, tile.get_packets_read());
                tile.close();
              }));
    EXPECT_EQ(c.warnings, warnings.count());
    EXPECT_THAT(warnings.text(), HasSubstr(c.text));
  }
}

// A code-stream cut anywhere inside the packet data of its last tile-part
// decodes what it holds: no error, never more than the whole stream.
TEST(J2kTile, StreamsCutAtEveryByteDecodeWhatTheyHold) {
  const char* streams[] = {"sop_eph_g33", "tiles_g33", "tileparts_l_c24", "ppm_sop_eph_g33"};
  for (const char* name : streams) {
    SCOPED_TRACE(name);
    const Bytes whole = kvtest::ReadFile(kvtest::CorpusDir() + "/" + name + ".j2k");
    const kvtest::WalkResult full = kvtest::WalkStream(whole);
    ASSERT_EQ("", full.error);
    size_t last_sod = whole.size();
    // Scans back to the last FF 93 pair, the start of the last tile-part's data. last_sod stops at
    // the index of the 0x93 byte. If that byte is at 101, the first cut keeps 102 bytes.
    while (last_sod > 0 && !(whole[last_sod - 1] == 0xFF && last_sod < whole.size() && whole[last_sod] == 0x93))
      --last_sod;
    ASSERT_GT(last_sod, 0u);
    long long previous = 0;
    for (size_t cut = last_sod + 1; cut <= whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      const kvtest::WalkResult w = kvtest::WalkStream(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
      ASSERT_EQ("", w.error);
      EXPECT_LE(w.coded_blocks, full.coded_blocks);
      EXPECT_LE(w.packets, full.packets);
      if (cut == whole.size()) {
        EXPECT_EQ(full.digest, w.digest);
      }
      // After the last cut, which keeps the whole stream, previous must equal the full packet
      // count.
      previous = w.packets;
    }
    EXPECT_EQ(full.packets, previous);
  }
}

}  // namespace
}  // namespace kv
