// Code-streams made by an independent encoder (opj_compress): their header
// marker segments are read into parameters, written back byte for byte, read
// again to the same attributes, and agree with what opj_dump reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "ParamsTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A header marker segment as split out of a code-stream: the two-byte marker code, the body after
// the length field, and the tile and tile-part it came from, with tile -1 for the main header.
struct MarkerSegment {
  std::uint16_t code;
  Bytes body;
  int tile;
  int tpart;
  // Rebuilds the bytes as they sit in the stream: big-endian marker code, then a big-endian length
  // that counts itself plus the body, then the body. A 10-byte body gives a length of 12, written
  // 0x00 0x0C.
  Bytes Whole() const {
    Bytes b = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
               static_cast<std::uint8_t>((body.size() + 2) >> 8),
               static_cast<std::uint8_t>(body.size() + 2)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }
};

// A zero exit status from `command -v` means the tool is on the PATH; all output is thrown away so
// nothing reaches the test log.
bool HaveParamsTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects the command's whole standard output, 4096 bytes per read until end of file. If the pipe
// cannot be opened the result is empty, and the exit status is never checked.
std::string RunTool(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A missing file gives an empty vector, which the caller's size check then catches.
Bytes ReadParamsFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Binary PGM for one channel or PPM for three, maxval 255, filled with a fixed pattern so each run
// encodes the same picture. Sample (x, y, k) is (7x + 3y + 50k) mod 256; at x=2, y=1, k=1 that is
// 14 + 3 + 50 = 67.
void WritePnm(const std::string& path, int w, int h, int channels) {
  std::ofstream f(path, std::ios::binary);
  f << (channels == 1 ? "P5" : "P6") << "\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k) f.put(static_cast<char>((x * 7 + y * 3 + k * 50) & 255));
}

// Main-header and tile-part-header segments of a code-stream (test-side walk).
std::vector<MarkerSegment> HeaderSegments(const Bytes& s) {
  std::vector<MarkerSegment> out;
  // Starts past the two-byte SOC marker that opens the code-stream.
  size_t p = 2;
  // tile stays -1 until the first SOT, so every segment before it is tagged as main header.
  int tile = -1, tpart = 0;
  size_t sot_pos = 0, psot = 0;
  // Each step needs at least a marker code and a length field, 4 bytes, inside the stream.
  while (p + 4 <= s.size()) {
    const std::uint16_t code = static_cast<std::uint16_t>((s[p] << 8) | s[p + 1]);
    if (code == kMarkerEOC) break;
    // SOD starts tile data and has no length field, so the walk jumps to the next tile-part using
    // Psot, counted from the SOT marker. A Psot of 0 gives no position to jump to, so the walk
    // ends.
    if (code == kMarkerSOD) {
      if (psot == 0) break;
      p = sot_pos + psot;
      continue;
    }
    const size_t len = (s[p + 2] << 8) | s[p + 3];
    // A length below 2 cannot even cover its own field, and one that runs past the end means a
    // truncated segment; either one stops the walk.
    if (len < 2 || p + 2 + len > s.size()) break;
    Bytes body(s.begin() + p + 4, s.begin() + p + 2 + len);
    // SOT bodies are only used to track position and tags and are not returned: Isot takes 2
    // bytes, Psot 4 and TPsot 1.
    if (code == kMarkerSOT) {
      sot_pos = p;
      tile = (body[0] << 8) | body[1];
      // The first byte is widened to size_t before the 24-bit shift so its top bit cannot reach
      // the sign of an int.
      psot = (size_t{body[2]} << 24) | (body[3] << 16) | (body[4] << 8) | body[5];
      tpart = body[6];
    } else {
      out.push_back({code, body, tile, tpart});
    }
    p += 2 + len;
  }
  return out;
}

// Segments are taken in stream order, and SIZ must come first: its component count and tile grid
// are needed to create the per-component and per-tile objects that later segments land in. After
// all segments, the main header is finalized first and then each tile.
std::unique_ptr<siz_params> BuildTree(const std::vector<MarkerSegment>& segs, int* tiles_out) {
  auto tree = std::make_unique<siz_params>();
  int comps = 0, tiles = 0;
  for (const MarkerSegment& g : segs) {
    if (g.code == kMarkerSIZ) {
      EXPECT_TRUE(tree->translate_marker_segment(g.code, static_cast<int>(g.body.size()),
                                                 g.body.data(), -1, 0));
      tree->finalize();
      EXPECT_TRUE(tree->get("Scomponents", 0, 0, comps));
      jd_add_main_params(tree.get(), comps);
      // Dimension 0 is vertical and 1 horizontal, which is why CompareWithDump matches y against
      // field 0 and x against field 1.
      int size[2], origin[2], ts[2], to[2];
      for (int d = 0; d < 2; ++d) {
        tree->get("Ssize", 0, d, size[d]);
        tree->get("Stile_origin", 0, d, to[d]);
        tree->get("Stiles", 0, d, ts[d]);
        tree->get("Sorigin", 0, d, origin[d]);
      }
      // Tiles per dimension are a ceiling division. For the 61x37 picture with 32-wide, 16-high
      // tiles and origin 0: (61 + 31) / 32 = 2 columns, (37 + 15) / 16 = 3 rows, 6 tiles.
      tiles = ((size[0] - to[0] + ts[0] - 1) / ts[0]) * ((size[1] - to[1] + ts[1] - 1) / ts[1]);
      for (int t = 0; t < tiles; ++t) jd_add_tile_params(tree.get(), t, comps);
      continue;
    }
    // COM, TLM and PLT segments carry nothing that is compared here, and Wholes leaves them out
    // too.
    if (g.code == kMarkerCOM || g.code == kMarkerTLM || g.code == kMarkerPLT) continue;
    // The hex marker code and the tile go into the failure message to show which segment was
    // declined.
    EXPECT_TRUE(tree->translate_marker_segment(g.code, static_cast<int>(g.body.size()),
                                               g.body.data(), g.tile, g.tpart))
        << std::hex << g.code << " tile " << std::dec << g.tile;
  }
  tree->finalize_all(-1);
  for (int t = 0; t < tiles; ++t) tree->finalize_all(t);
  if (tiles_out) *tiles_out = tiles;
  return tree;
}

// Object of a cluster for tile t, component c and instance i, with -1 meaning the main header or
// all components.
j2k_params* At(j2k_params* tree, const char* cluster, int t, int c, int i = 0) {
  return tree->access_cluster(cluster)->access_relation(t, c, i);
}

// The marker segments the parameter classes write for the main header and
// for each tile-part header that opj_compress could have written.
std::vector<MarkerSegment> WriteBack(j2k_params* tree, int tiles) {
  std::vector<MarkerSegment> out;
  int comps = 0;
  tree->get("Scomponents", 0, 0, comps);
  // Writes one object's segment against the reference object ref and checks that a counting pass
  // with a null buffer gives the same length as the writing pass. The result is split the way
  // HeaderSegments splits, dropping the 4-byte code-and-length prefix. A length of 0 means nothing
  // is written for this object, and nothing is recorded.
  auto emit = [&](j2k_params* p, j2k_params* ref, int tile, int tpart) {
    Bytes b;
    const int n = p->write_marker_segment(&b, ref, tpart);
    EXPECT_EQ(n, static_cast<int>(b.size()));
    EXPECT_EQ(p->write_marker_segment(nullptr, ref, tpart), n);  // counting agrees
    if (n == 0) return;
    out.push_back({static_cast<std::uint16_t>((b[0] << 8) | b[1]), Bytes(b.begin() + 4, b.end()),
                   tile, tpart});
  };
  emit(tree, nullptr, -1, 0);
  for (const char* cl : {"COD", "QCD", "RGN"}) {
    j2k_params* main = At(tree, cl, -1, -1);
    // The main RGN object is passed as its own reference, while main COD and QCD get none; every
    // component object is written against its cluster's main object.
    emit(main, std::string(cl) == "RGN" ? main : nullptr, -1, 0);
    for (int c = 0; c < comps; ++c) emit(At(tree, cl, -1, c), main, -1, 0);
  }
  emit(At(tree, "POC", -1, -1), nullptr, -1, 0);
  emit(At(tree, "CRG", -1, -1), nullptr, -1, 0);
  // Tile headers: COD and QCD are written against the main header, and each POC instance of the
  // tile is written with its instance number as the tile-part index.
  for (int t = 0; t < tiles; ++t) {
    for (const char* cl : {"COD", "QCD"}) emit(At(tree, cl, t, -1), At(tree, cl, -1, -1), t, 0);
    for (j2k_params* poc = At(tree, "POC", t, -1); poc; poc = poc->next_instance())
      emit(poc, At(tree, "POC", -1, -1), t, poc->get_instance());
  }
  return out;
}

// Whole bytes of the segments from one kind of header, main (tile < 0) or tile-part. Sorting makes
// the comparison independent of write order.
std::vector<Bytes> Wholes(const std::vector<MarkerSegment>& segs, bool main_header) {
  std::vector<Bytes> out;
  for (const MarkerSegment& g : segs) {
    if (g.code == kMarkerCOM || g.code == kMarkerTLM || g.code == kMarkerPLT) continue;
    if ((g.tile < 0) == main_header) out.push_back(g.Whole());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Finds the first match of pattern in the whole text, or from *from onward, and returns capture
// group 1 as a number. With from, the cursor moves past the match, so repeated calls walk through
// the per-component blocks in order. Base 0 in stol reads decimal and 0x hex alike, so "csty=0x7"
// gives 7. A missing field records a failure and gives -1.
int Field(const std::string& text, const std::string& pattern, size_t* from = nullptr) {
  std::smatch m;
  std::string rest = from ? text.substr(*from) : text;
  if (!std::regex_search(rest, m, std::regex(pattern))) {
    ADD_FAILURE() << "opj_dump has no " << pattern;
    return -1;
  }
  if (from) *from += m.position(0) + m.length(0);
  return static_cast<int>(std::stol(m[1].str(), nullptr, 0));
}

// Compares the main-header attributes with opj_dump's report.
void CompareWithDump(j2k_params* tree, const std::string& dump, int tiles) {
  // Both read a main-header attribute of a cluster for component c, where -1 means all components,
  // and fail the test if it is absent. get_b turns the boolean into 0 or 1 so it can be compared
  // with the dump's numbers.
  auto get = [&](const char* cl, int c, const char* name, int r, int f) {
    int v = -1;
    EXPECT_TRUE(At(tree, cl, -1, c)->get(name, r, f, v)) << name;
    return v;
  };
  auto get_b = [&](const char* cl, int c, const char* name, int r, int f) {
    bool v = false;
    EXPECT_TRUE(At(tree, cl, -1, c)->get(name, r, f, v)) << name;
    return v ? 1 : 0;
  };
  int v;
  EXPECT_EQ(Field(dump, "x0=(-?\\d+)"), (tree->get("Sorigin", 0, 1, v), v));
  EXPECT_EQ(Field(dump, "y0=(-?\\d+)"), (tree->get("Sorigin", 0, 0, v), v));
  EXPECT_EQ(Field(dump, "x1=(\\d+)"), (tree->get("Ssize", 0, 1, v), v));
  EXPECT_EQ(Field(dump, "y1=(\\d+)"), (tree->get("Ssize", 0, 0, v), v));
  const int comps = Field(dump, "numcomps=(\\d+)");
  EXPECT_EQ(comps, (tree->get("Scomponents", 0, 0, v), v));
  // Searches without pos take the first match in the whole dump. Per-component fields use pos so
  // that each pass reads the next component's values.
  size_t pos = 0;
  for (int c = 0; c < comps; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Field(dump, "dx=(\\d+)", &pos), (tree->get("Ssampling", c, 1, v), v));
    EXPECT_EQ(Field(dump, "dy=(\\d+)", &pos), (tree->get("Ssampling", c, 0, v), v));
    EXPECT_EQ(Field(dump, "prec=(\\d+)", &pos), (tree->get("Sprecision", c, 0, v), v));
    bool s = false;
    EXPECT_EQ(Field(dump, "sgnd=(\\d+)", &pos), (tree->get("Ssigned", c, 0, s), s ? 1 : 0));
  }
  EXPECT_EQ(Field(dump, "tx0=(-?\\d+)"), (tree->get("Stile_origin", 0, 1, v), v));
  EXPECT_EQ(Field(dump, "ty0=(-?\\d+)"), (tree->get("Stile_origin", 0, 0, v), v));
  EXPECT_EQ(Field(dump, "tdx=(\\d+)"), (tree->get("Stiles", 0, 1, v), v));
  EXPECT_EQ(Field(dump, "tdy=(\\d+)"), (tree->get("Stiles", 0, 0, v), v));
  EXPECT_EQ(Field(dump, "tw=(\\d+)") * Field(dump, "th=(\\d+)"), tiles);

  // Coding-style fields are read from the default tile section onward, so matches earlier in the
  // dump are skipped.
  pos = dump.find("default tile");
  ASSERT_NE(pos, std::string::npos);
  // Bit 0 of the coding style is precincts, bit 1 SOP, bit 2 EPH; csty 6 means default precincts
  // with SOP and EPH.
  const int csty = Field(dump, "csty=(0x[0-9a-f]+|\\d+)", &pos);
  EXPECT_EQ(csty & 1, get_b("COD", -1, "Cuse_precincts", 0, 0));
  EXPECT_EQ((csty >> 1) & 1, get_b("COD", -1, "Cuse_sop", 0, 0));
  EXPECT_EQ((csty >> 2) & 1, get_b("COD", -1, "Cuse_eph", 0, 0));
  EXPECT_EQ(Field(dump, "prg=(0x[0-9a-f]+|\\d+)", &pos), get("COD", -1, "Corder", 0, 0));
  EXPECT_EQ(Field(dump, "numlayers=(\\d+)", &pos), get("COD", -1, "Clayers", 0, 0));
  EXPECT_EQ(Field(dump, "mct=(\\d+)", &pos), get_b("COD", -1, "Cycc", 0, 0));
  for (int c = 0; c < comps; ++c) {
    SCOPED_TRACE(c);
    const int levels = get("COD", c, "Clevels", 0, 0);
    // The dump counts resolutions, one more than decomposition levels: 5 levels show as
    // numresolutions=6.
    EXPECT_EQ(Field(dump, "numresolutions=(\\d+)", &pos), levels + 1);
    // The dump gives code-block sizes as exponents, so cblkw=2^6 is compared with 64. Cblk field 1
    // is the width and field 0 the height.
    EXPECT_EQ(1 << Field(dump, "cblkw=2\\^(\\d+)", &pos), get("COD", c, "Cblk", 0, 1));
    EXPECT_EQ(1 << Field(dump, "cblkh=2\\^(\\d+)", &pos), get("COD", c, "Cblk", 0, 0));
    EXPECT_EQ(Field(dump, "cblksty=(0x[0-9a-f]+|\\d+)", &pos), get("COD", c, "Cmodes", 0, 0));
    const bool reversible = get_b("COD", c, "Creversible", 0, 0);
    EXPECT_EQ(Field(dump, "qmfbid=(\\d+)", &pos), reversible ? 1 : 0);
    // Precinct exponents, lowest resolution first.
    const size_t line = dump.find("preccintsize (w,h)=", pos);
    ASSERT_NE(line, std::string::npos);
    pos = line;
    const bool use_precincts = get_b("COD", c, "Cuse_precincts", 0, 0);
    // The dump lists the lowest resolution first, but Cprecincts record 0 is the highest
    // resolution, hence record levels - r. With 2 levels, dump entry 0 is checked against record
    // 2. Without user precincts each exponent must be 15.
    for (int r = 0; r <= levels; ++r) {
      const int pw = Field(dump, "\\((\\d+),", &pos);
      const int ph = Field(dump, "(\\d+)\\)", &pos);
      if (use_precincts) {
        EXPECT_EQ(1 << pw, get("COD", c, "Cprecincts", levels - r, 1)) << r;
        EXPECT_EQ(1 << ph, get("COD", c, "Cprecincts", levels - r, 0)) << r;
      } else {
        EXPECT_EQ(pw, 15);
      }
    }
    EXPECT_EQ(Field(dump, "numgbits=(\\d+)", &pos), get("QCD", c, "Qguard", 0, 0));
    const size_t steps = dump.find("stepsizes (m,e)=", pos);
    ASSERT_NE(steps, std::string::npos);
    pos = steps;
    bool derived = false;
    At(tree, "QCD", -1, c)->get("Qderived", 0, 0, derived);
    // A derived quantization carries only the LL band's step, so the dump lists one pair;
    // otherwise there are 3 subbands per level plus LL, 3*5 + 1 = 16 for 5 levels.
    const int bands = derived ? 1 : 3 * levels + 1;
    for (int b = 0; b < bands; ++b) {
      const int m = Field(dump, "\\((\\d+),", &pos);
      const int e = Field(dump, "(\\d+)\\)", &pos);
      // Reversible streams carry only an exponent per band. For irreversible ones, the stored
      // float step is quantized again with jd_quantize_step and both mantissa and exponent must
      // match.
      if (reversible) {
        EXPECT_EQ(e, get("QCD", c, "Qabs_ranges", b, 0)) << b;
      } else {
        float s = 0;
        EXPECT_TRUE(At(tree, "QCD", -1, c)->get("Qabs_steps", b, 0, s));
        const jd_step_code q = jd_quantize_step(s);
        EXPECT_EQ(m, q.mantissa) << b;
        EXPECT_EQ(e, q.exponent) << b;
      }
    }
    // Rshift stays 0 when no ROI was set, which is what the dump shows for such components.
    int shift = 0;
    At(tree, "RGN", -1, c)->get("Rshift", 0, 0, shift);
    EXPECT_EQ(Field(dump, "roishift=(\\d+)", &pos), shift);
  }
}

// Needs the OpenJPEG command-line tools; the test is skipped rather than failed when they are
// absent.
TEST(J2kParamsRoundTrip, PeerCodestreams) {
  if (!HaveParamsTool("opj_compress") || !HaveParamsTool("opj_dump"))
    GTEST_SKIP() << "opj_compress/opj_dump (libopenjp2-tools) not installed";
  kvtest::TempDir dir("j2kparams");
  const std::string gray = dir.str() + "/g.pgm", rgb = dir.str() + "/c.ppm";
  WritePnm(gray, 61, 37, 1);
  WritePnm(rgb, 61, 37, 3);
  struct Case {
    const char* name;
    const std::string* input;
    const char* options;
    size_t tile_segments;  // marker segments in tile-part headers
  };
  const Case cases[] = {
      {"grey defaults", &gray, "", 0},
      {"tiles, layers, precincts, RPCL, SOP/EPH, irreversible", &rgb,
       "-t 32,16 -n 3 -b 32,32 -p RPCL -r 20,10 -I -SOP -EPH -c [32,32],[64,64]", 0},
      {"modes, CPRL, ROI", &rgb, "-n 2 -b 16,64 -p CPRL -M 3 -ROI c=0,U=5", 0},
      {"offsets and tile POC", &rgb,
       "-d 5,3 -T 2,1 -t 40,20 -n 4 -POC T1=0,0,1,3,3,CPRL/T1=3,0,1,5,3,LRCP", 1},
      {"PCRL, all modes", &rgb, "-n 3 -r 30,20,10 -p PCRL -M 60", 0},
      {"sub-sampled", &rgb, "-s 2,2 -n 2", 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.str() + "/s" + std::to_string(index++) + ".j2k";
    // The encoder's messages go nowhere checked; a failed encode shows up as a missing or short
    // file, which the size check below stops on.
    RunTool("opj_compress -i " + *c.input + " -o " + out + " " + c.options + " 2>&1");
    const Bytes stream = ReadParamsFile(out);
    ASSERT_GT(stream.size(), 100u);
    const std::vector<MarkerSegment> segs = HeaderSegments(stream);
    int tiles = 0;
    auto tree = BuildTree(segs, &tiles);
    ASSERT_GT(tiles, 0);

    // Written back byte for byte.
    const std::vector<MarkerSegment> written = WriteBack(tree.get(), tiles);
    // Every stream must have at least SIZ, COD and QCD in its main header.
    EXPECT_GE(Wholes(segs, true).size(), 3u);  // SIZ, COD, QCD at least
    EXPECT_EQ(Wholes(segs, false).size(), c.tile_segments);
    // The byte-for-byte comparison is done on sorted lists, so the write order need not match the
    // stream order.
    EXPECT_EQ(Wholes(written, true), Wholes(segs, true));
    EXPECT_EQ(Wholes(written, false), Wholes(segs, false));

    // Read again to the same attributes.
    auto again = BuildTree(written, nullptr);
    std::string a, b;
    tree->textualize_attributes(a, 0, tiles - 1);
    again->textualize_attributes(b, 0, tiles - 1);
    EXPECT_EQ(a, b);

    CompareWithDump(tree.get(), RunTool("opj_dump -i " + out + " 2>/dev/null"), tiles);
  }
}

TEST(J2kParamsRoundTrip, TranscodingCopyDiscardsLevelsAndComponents) {
  if (!HaveParamsTool("opj_compress")) GTEST_SKIP() << "opj_compress (libopenjp2-tools) not installed";
  kvtest::TempDir dir("j2kcopy");
  const std::string rgb = dir.str() + "/c.ppm", out = dir.str() + "/c.j2k";
  WritePnm(rgb, 61, 37, 3);
  RunTool("opj_compress -i " + rgb + " -o " + out + " -n 4 -c [64,64],[32,32],[32,32],[16,16] 2>&1");
  auto src = BuildTree(HeaderSegments(ReadParamsFile(out)), nullptr);
  auto dst = std::make_unique<siz_params>();
  // The checks below show what these arguments do: one resolution level and one of the three
  // components are dropped, with transposition. SIZ is copied first because its new component
  // count is needed by jd_add_main_params, which creates the COD objects that receive the COD
  // copy.
  dst->copy_with_xforms(src.get(), 1, 1, true, false, false);
  int comps = 0;
  ASSERT_TRUE(dst->get("Scomponents", 0, 0, comps));
  EXPECT_EQ(comps, 2);
  jd_add_main_params(dst.get(), comps);
  At(dst.get(), "COD", -1, -1)->copy_with_xforms(At(src.get(), "COD", -1, -1), 1, 1, true, false, false);
  int v = 0;
  ASSERT_TRUE(dst->get("Ssampling", 0, 0, v));
  // The source had sampling 1; after one resolution level is dropped, the check expects 2.
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(dst->get("Ssize", 0, 0, v));
  // The 61-column width now sits in dimension 0.
  EXPECT_EQ(v, 61);  // transposed
  j2k_params* cod = At(dst.get(), "COD", -1, -1);
  ASSERT_TRUE(cod->get("Clevels", 0, 0, v));
  // -n 4 gives 4 resolutions, that is 3 decomposition levels; dropping one leaves 2.
  EXPECT_EQ(v, 2);
  bool ycc = true;
  ASSERT_TRUE(cod->get("Cycc", 0, 0, ycc));
  EXPECT_FALSE(ycc);
  ASSERT_TRUE(cod->get("Cprecincts", 0, 0, v));
  // -c lists 64 for the highest resolution and then 32; with the highest level dropped, record 0
  // takes the next value.
  EXPECT_EQ(v, 32);  // the first kept resolution's precincts
  // Dropping all 3 of the source's components is refused with an error.
  EXPECT_THAT(j2ktest::ErrorText([&] { dst->copy_with_xforms(src.get(), 0, 3, false, false, false); }),
              ::testing::HasSubstr("Attempting to discard all of the components"));
  auto dst2 = std::make_unique<siz_params>();
  jd_add_main_params(dst2.get(), 3);
  // The source has only 3 decomposition levels, so asking to drop 4 is refused.
  EXPECT_THAT(j2ktest::ErrorText([&] {
                At(dst2.get(), "COD", -1, -1)->copy_with_xforms(At(src.get(), "COD", -1, -1), 4, 0,
                                                                false, false, false);
              }),
              ::testing::HasSubstr("Attempting to discard too many resolution levels!"));
}

}  // namespace
}  // namespace kv
