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

struct ManifestEntry {
  std::string name, kind, source, tool, options, ref;
};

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

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(J2kTile, EveryCorpusStreamReadsAllItsPacketsAndCodeBlocks) {
  const std::vector<ManifestEntry> entries = ReadManifest();
  ASSERT_GE(entries.size(), 80u);
  int walked = 0;
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.name);
    const Bytes bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + e.name + ".j2k");
    const kvtest::WalkResult w = kvtest::WalkStream(bytes);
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
  o.max_layers = 2;
  const kvtest::WalkResult two = kvtest::WalkStream(bytes, o);
  EXPECT_EQ("", two.error);
  EXPECT_NE(all.digest, two.digest);
  o = {};
  o.discard_levels = 2;
  const kvtest::WalkResult low = kvtest::WalkStream(bytes, o);
  EXPECT_EQ("", low.error);
  EXPECT_LT(low.blocks, all.blocks);
  o.discard_levels = 4;  // more than the stream's 2 levels
  EXPECT_THAT(kvtest::WalkStream(bytes, o).error, HasSubstr("non-existent resolution level"));
}

// --- Single-resolution streams from the peer encoder -------------------------

struct Image {
  int width = 0, height = 0, comps = 0;
  std::vector<std::vector<int>> planes;
  std::vector<int> sub;  // per component: sub-sampling (both directions)
};

bool ReadImage(const std::string& name, Image& out) {
  const Bytes b = kvtest::ReadFile(kvtest::CorpusDir() + "/src/" + name);
  if (name == "s32x24.raw") {  // planar, 8-bit, 1x1, 2x2, 2x2
    out.width = 32;
    out.height = 24;
    out.comps = 3;
    out.sub = {1, 2, 2};
    size_t at = 0;
    for (int c = 0; c < 3; ++c) {
      const int w = (32 + out.sub[static_cast<size_t>(c)] - 1) / out.sub[static_cast<size_t>(c)];
      const int h = (24 + out.sub[static_cast<size_t>(c)] - 1) / out.sub[static_cast<size_t>(c)];
      out.planes.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + w * h);
      at += static_cast<size_t>(w * h);
    }
    return at <= b.size();
  }
  std::istringstream in(std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 64)));
  std::string magic;
  int maxval = 0;
  in >> magic >> out.width >> out.height >> maxval;
  if (!in || maxval > 255) return false;
  out.comps = magic == "P6" ? 3 : 1;
  out.sub.assign(static_cast<size_t>(out.comps), 1);
  size_t at = static_cast<size_t>(in.tellg()) + 1;
  out.planes.assign(static_cast<size_t>(out.comps), {});
  for (int i = 0; i < out.width * out.height; ++i)
    for (int c = 0; c < out.comps; ++c) out.planes[static_cast<size_t>(c)].push_back(b.at(at++));
  return true;
}

TEST(J2kTile, SingleResolutionLosslessBlocksEqualTheSource) {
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

}  // namespace
}  // namespace kv
