// Marker segments read into parameter attributes, byte by byte, and the
// defaults and derived values that finalisation fills in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "ParamsTestSupport.h"

// Case rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using j2ktest::ErrorText;
using j2ktest::MakeTree;
using j2ktest::Obj;
using Bytes = std::vector<std::uint8_t>;

// Builds a SIZ body in marker order: a two-byte Rsiz, each canvas value as four big-endian bytes,
// a two-byte component count, then one byte per comps entry. comps is read in triples of precision
// byte, horizontal and vertical sub-sampling; the count is size / 3, so a partial triple adds
// bytes but no component.
Bytes Siz(int rsiz, std::initializer_list<std::uint32_t> canvas, std::initializer_list<int> comps) {
  Bytes b = {static_cast<std::uint8_t>(rsiz >> 8), static_cast<std::uint8_t>(rsiz)};
  for (std::uint32_t v : canvas)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  const int n = static_cast<int>(comps.size()) / 3;
  b.push_back(static_cast<std::uint8_t>(n >> 8));
  b.push_back(static_cast<std::uint8_t>(n));
  for (int v : comps) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// One marker segment to translate and what should follow. tile -1 addresses the main header, comps
// sets the component count of the tree, taken is the expected return of translate_marker_segment,
// and profile is written to Sprofile before translation.
struct Case {
  const char* name;
  std::uint16_t code;
  Bytes body;
  int tile = -1;
  int tpart = 0;
  int comps = 3;
  bool taken = true;
  std::vector<const char*> lines;      // in the tree's text form after reading
  std::vector<const char*> not_lines;  // must not appear
  const char* error = nullptr;         // error or warning text
  int profile = 2;
};

// Each case gets a fresh tree from MakeTree, so no case sees attributes left by another. When a
// case names an error, only the captured text is checked and the case ends there; taken and the
// text form are checked only after translation succeeds.
void RunCases(const std::vector<Case>& cases) {
  // While this object lives, warnings come back through ErrorText as error text, which is how the
  // profile-0 warning cases are matched.
  j2ktest::ThrowingWarnings warnings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = MakeTree(c.comps, 2);
    // Profile 0 makes tile-header COD and QCD segments produce a warning, so it has to be set
    // before translation.
    root->set("Sprofile", 0, 0, c.profile);
    bool taken = false;
    const std::string err = ErrorText([&] {
      taken = root->translate_marker_segment(c.code, static_cast<int>(c.body.size()),
                                             c.body.data(), c.tile, c.tpart);
    });
    if (c.error) {
      EXPECT_THAT(err, HasSubstr(c.error));
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(taken, c.taken);
    std::string text;
    root->textualize_attributes(text, 0, 1);
    // Lines are matched as substrings of the whole text, so their order and any other attributes
    // do not matter.
    for (const char* line : c.lines) EXPECT_THAT(text, HasSubstr(line));
    for (const char* line : c.not_lines) EXPECT_THAT(text, Not(HasSubstr(line)));
  }
}

TEST(J2kMarkerParams, Siz) {
  j2ktest::ThrowingWarnings warnings;
  struct SizCase {
    const char* name;
    Bytes body;
    std::vector<const char*> lines;
    const char* error;
    int tpart = 0;
  };
  // Canvas in SIZ order: width 61, height 37, origin 0,0, tiles 61 by 37, tile origin 0,0. The
  // text lists pairs vertical first, so this prints Ssize={37,61}.
  const std::vector<std::uint32_t> c1 = {61, 37, 0, 0, 61, 37, 0, 0};
  // Same layout as Siz, but the canvas is taken as a vector so that c1 can be passed.
  auto siz = [](int rsiz, std::vector<std::uint32_t> canvas, std::initializer_list<int> comps) {
    Bytes b = {static_cast<std::uint8_t>(rsiz >> 8), static_cast<std::uint8_t>(rsiz)};
    for (std::uint32_t v : canvas)
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    const int n = static_cast<int>(comps.size()) / 3;
    b.push_back(static_cast<std::uint8_t>(n >> 8));
    b.push_back(static_cast<std::uint8_t>(n));
    for (int v : comps) b.push_back(static_cast<std::uint8_t>(v));
    return b;
  };
  // extra leaves one unread byte after a valid body; cut drops the final sub-sampling byte.
  Bytes extra = siz(0, c1, {7, 1, 1});
  extra.push_back(0);
  Bytes cut = siz(0, c1, {7, 1, 1});
  cut.pop_back();
  // Rsiz 0, 1 and 2 map to profiles 2, 0 and 1, and 3 is refused. A precision byte carries the
  // sign in its top bit and the bit depth minus one in the rest: 0x87 is signed with 8 bits, 0x0F
  // unsigned with 16, and 38 means 39 bits, which is refused.
  const SizCase cases[] = {
      {"Rsiz 0 is profile 2",
       siz(0, c1, {7, 1, 1}),
       {"Sprofile=2\n", "Ssize={37,61}\n", "Scomponents=1\n", "Ssigned=no\n", "Sprecision=8\n",
        "Ssampling={1,1}\n"},
       nullptr},
      {"Rsiz 1 is profile 0", siz(1, c1, {7, 1, 1}), {"Sprofile=0\n"}, nullptr},
      {"Rsiz 2 is profile 1", siz(2, c1, {7, 1, 1}), {"Sprofile=1\n"}, nullptr},
      {"Rsiz 3 refused", siz(3, c1, {7, 1, 1}), {}, "Non-Part1 SIZ marker segment encountered!"},
      {"geometry vertical first",
       siz(0, {100, 50, 10, 5, 32, 16, 2, 1}, {0x87, 2, 1, 0x0F, 1, 2}),
       {"Ssize={50,100}\n", "Sorigin={5,10}\n", "Stiles={16,32}\n", "Stile_origin={1,2}\n",
        "Ssigned=yes,no\n", "Sprecision=8,16\n", "Ssampling={1,2},{2,1}\n"},
       nullptr},
      {"left-over byte", extra, {}, "Malformed SIZ marker segment encountered. The final 1 bytes "
                                    "were not consumed!"},
      {"cut short", cut, {}, "Malformed SIZ marker segment encountered. Marker segment is too small."},
      {"empty", {}, {}, "Malformed SIZ marker segment encountered. Marker segment is too small."},
      {"canvas beyond 2^31-1", siz(0, {0x80000000u, 37, 0, 0, 61, 37, 0, 0}, {7, 1, 1}), {},
       "Canvas coordinates beyond 2^31-1 are not supported."},
      {"39-bit samples", siz(0, c1, {38, 1, 1}), {}, "Illegal image sample bit-depth, 39."},
      {"no components", siz(0, c1, {}), {}, "Illegal number of image components, 0."},
  };
  for (const SizCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SIZ translation needs only a bare siz_params, not a full tree.
    siz_params root;
    bool taken = false;
    const std::string err = ErrorText([&] {
      taken = root.translate_marker_segment(kMarkerSIZ, static_cast<int>(c.body.size()),
                                            c.body.data(), -1, c.tpart);
    });
    if (c.error) {
      EXPECT_THAT(err, HasSubstr(c.error));
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_TRUE(taken);
    std::string text;
    root.textualize_attributes(text);
    for (const char* line : c.lines) EXPECT_THAT(text, HasSubstr(line));
  }
  // A second SIZ is declined.
  siz_params root;
  const Bytes b = siz(0, c1, {7, 1, 1});
  ASSERT_TRUE(root.translate_marker_segment(kMarkerSIZ, static_cast<int>(b.size()), b.data(), -1, 0));
  // The repeat returns false without raising an error, and the root keeps the first SIZ.
  EXPECT_FALSE(root.translate_marker_segment(kMarkerSIZ, static_cast<int>(b.size()), b.data(), -1, 0));
}

// Code-block exponents add 2: 3 and 2 give 32 by 16. Exponents 8 and 2 (1024 by 16) and an
// exponent of 9 are refused, while 6 and 0 (256 by 4) pass. A COC starts with the component index,
// which takes two bytes once there are 300 components (0x0105 = 261), and an index past the last
// component is declined. Transform 0 gives an irreversible W9X7 result.
TEST(J2kMarkerParams, CodAndCoc) {
  // Scod, order, layers (2), mct, levels, xcb, ycb, style, transform [, precincts]
  const Bytes basic = {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01};
  Bytes extra = basic;
  extra.push_back(0);
  // Scod 0x1E sets the SOP, EPH and both alignment flags, 0x01 turns on precincts, and 0x20 is
  // refused. Precinct bytes hold the width exponent in the low nibble and the height exponent in
  // the high nibble; they arrive lowest resolution first, but Cprecincts lists the highest first,
  // so 0xFF gives {32768,32768} first and 0x01 gives {1,2} last. In the tile-header cases,
  // tile-part 0 stores tile attributes and tile-part 1 is declined.
  RunCases({
      {"basic reversible", kMarkerCOD, basic, -1, 0, 3, true,
       {"Cuse_precincts=no\n", "Corder=LRCP\n", "Clayers=1\n", "Cycc=no\n", "Clevels=5\n",
        "Cblk={64,64}\n", "Cmodes=0\n", "Creversible=yes\n", "Ckernels=W5X3\n"}},
      {"flags and order", kMarkerCOD, {0x1E, 0x02, 0x00, 0x07, 0x01, 0x02, 0x03, 0x02, 0x03, 0x00},
       -1, 0, 3, true,
       {"Cuse_sop=yes\n", "Cuse_eph=yes\n", "Calign_blk_last={yes,yes}\n", "Corder=RPCL\n",
        "Clayers=7\n", "Cycc=yes\n", "Cblk={16,32}\n", "Cmodes=BYPASS,RESET\n",
        "Creversible=no\n", "Ckernels=W9X7\n", "Clevels=2\n"}},
      {"transform 2 is irreversible W5X3", kMarkerCOD,
       {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x02}, -1, 0, 3, true,
       {"Creversible=no\n", "Ckernels=W5X3\n"}},
      {"transform 3 refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x03},
       -1, 0, 3, true, {}, {}, "Illegal DWT kernels specification found in COD/COC marker segment."},
      {"precincts, lowest resolution first", kMarkerCOD,
       {0x01, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01, 0x01, 0x22, 0x33, 0x44, 0x55,
        0xFF},
       -1, 0, 3, true,
       {"Cuse_precincts=yes\n",
        "Cprecincts={32768,32768},{32,32},{16,16},{8,8},{4,4},{1,2}\n"}},
      {"precinct bytes missing", kMarkerCOD,
       {0x01, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01, 0x01, 0x22}, -1, 0, 3, true,
       {}, {}, "Malformed COD/COC marker segment encountered. Marker segment is too small."},
      {"Scod bit 5 refused", kMarkerCOD, {0x20, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "Malformed COD marker segment encountered. Invalid \"Scod\" value!"},
      {"order 5 refused", kMarkerCOD, {0x00, 0x05, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "does not match any of the defined translation values"},
      {"style bit 6 refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x40, 0x01},
       -1, 0, 3, true, {}, {}, "incompatible with the flags defined for the field"},
      {"style bit 7 refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x80, 0x01},
       -1, 0, 3, true, {}, {}, "incompatible with the flags defined for the field"},
      {"mct 2 refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x01, 0x02, 0x05, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "with an integer not equal to 0 or 1"},
      {"code-block 2^10 x 2^4 refused", kMarkerCOD,
       {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x08, 0x02, 0x00, 0x01}, -1, 0, 3, true, {}, {},
       "Illegal code-block dimensions"},
      {"code-block exponent 9 refused", kMarkerCOD,
       {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x09, 0x00, 0x00, 0x01}, -1, 0, 3, true, {}, {},
       "Illegal code-block dimensions"},
      {"code-block 256 wide, 4 high", kMarkerCOD,
       {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x06, 0x00, 0x00, 0x01}, -1, 0, 3, true,
       {"Cblk={4,256}\n"}},
      {"33 levels refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x01, 0x00, 0x21, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "Illegal number of DWT levels, 33,"},
      {"0 layers refused", kMarkerCOD, {0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "Illegal number of quality layers, 0,"},
      {"16385 layers refused", kMarkerCOD, {0x00, 0x00, 0x40, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01},
       -1, 0, 3, true, {}, {}, "Illegal number of quality layers, 16385,"},
      {"left-over byte", kMarkerCOD, extra, -1, 0, 3, true, {}, {},
       "Malformed COD/COC marker segment encountered. The final 1 bytes were not consumed!"},
      {"cut in the first part", kMarkerCOD, {0x00, 0x00, 0x00}, -1, 0, 3, true, {}, {},
       "Malformed COD marker segment encountered. Marker segment is too small."},
      {"tile header", kMarkerCOD, basic, 1, 0, 3, true, {"Clevels:T1=5\n"}, {"Clevels=5\n"}},
      {"tile-part 1 declines", kMarkerCOD, basic, 1, 1, 3, false, {}, {"Clevels"}},
      {"profile 0 tile header warns", kMarkerCOD, basic, 1, 0, 3, true, {}, {},
       "COD/COC marker segments may only appear in the main header of a Profile-0 code-stream.  "
       "You should set \"Sprofile\" to 1 or 2.  Problem detected in tile 1.",
       0},
      {"COC for component 1", kMarkerCOC, {0x01, 0x00, 0x03, 0x03, 0x03, 0x00, 0x00}, -1, 0, 3,
       true, {"Clevels:C1=3\n", "Cblk:C1={32,32}\n", "Creversible:C1=no\n"}, {"Clevels:C0", "Clevels:C2"}},
      {"COC for component 3 of 3", kMarkerCOC, {0x03, 0x00, 0x03, 0x03, 0x03, 0x00, 0x00}, -1, 0,
       3, false, {}, {"Clevels"}},
      {"COC with two-byte component", kMarkerCOC, {0x01, 0x05, 0x00, 0x02, 0x04, 0x04, 0x00, 0x01},
       1, 0, 300, true, {"Clevels:T1C261=2\n"}},
      {"COC Scoc 2 refused", kMarkerCOC, {0x01, 0x02, 0x03, 0x03, 0x03, 0x00, 0x00}, -1, 0, 3, true,
       {}, {}, "Malformed COC marker segment. Invalid \"Scoc\" value!"},
      {"COC cut short", kMarkerCOC, {0x01}, -1, 0, 3, true, {}, {},
       "Malformed COC marker segment encountered. Marker segment is too small."},
  });
}

// The first QCD byte holds the guard bits in its top three bits and the style in the low five:
// 0x40 is guard 2, style 0, and 0x21 is guard 1, style 1 (derived). For style 0, each band byte
// carries a range in its top five bits, so 0x48, 0x50 and 0x58 give 9, 10 and 11.
TEST(J2kMarkerParams, QcdAndQcc) {
  // Style 1 and 2 records are 16-bit codes, with a 5-bit exponent e on top and an 11-bit mantissa
  // m below, and the step is 2^-e * (1 + m/2048): 0x0800 gives 0.5, 0x5800 gives 2^-11, about
  // 0.000488, and 0x0C00 gives 0.5 * 1.5 = 0.75. QCC puts the component index first, and index 7
  // of 3 components is declined.
  RunCases({
      {"reversible ranges", kMarkerQCD, {0x40, 0x48, 0x50, 0x50, 0x58}, -1, 0, 3, true,
       {"Qguard=2\n", "Qabs_ranges=9,10,10,11\n"}},
      {"derived: one step", kMarkerQCD, {0x21, 0x00, 0x00}, -1, 0, 3, true,
       {"Qguard=1\n", "Qderived=yes\n", "Qabs_steps=1.000000\n"}},
      {"expounded steps", kMarkerQCD, {0x42, 0x08, 0x00, 0x00, 0x00, 0x58, 0x00}, -1, 0, 3, true,
       {"Qderived=no\n", "Qabs_steps=0.500000,1.000000,0.000488\n"}},
      {"mantissa", kMarkerQCD, {0x22, 0x0C, 0x00}, -1, 0, 3, true, {"Qabs_steps=0.750000\n"}},
      {"style 3 refused", kMarkerQCD, {0x23, 0x00, 0x00}, -1, 0, 3, true, {}, {},
       "Undefined style byte found in QCD/QCC marker segment!"},
      {"odd left-over byte", kMarkerQCD, {0x22, 0x08, 0x00, 0x01}, -1, 0, 3, true, {}, {},
       "Malformed QCD/QCC marker segment encountered. The final 1 bytes were not consumed!"},
      {"no records", kMarkerQCD, {0x22}, -1, 0, 3, true, {}, {},
       "Malformed QCD/QCC marker segment encountered. Marker segment is too small."},
      {"step cut short", kMarkerQCD, {0x22, 0x08}, -1, 0, 3, true, {}, {},
       "Malformed QCD/QCC marker segment encountered. Marker segment is too small."},
      {"QCC component 2", kMarkerQCC, {0x02, 0x40, 0x48}, -1, 0, 3, true, {"Qabs_ranges:C2=9\n"},
       {"Qabs_ranges=", "Qabs_ranges:C1"}},
      {"QCC in tile 0", kMarkerQCC, {0x00, 0x40, 0x48}, 0, 0, 3, true, {"Qabs_ranges:T0C0=9\n"}},
      {"QCC unknown component", kMarkerQCC, {0x07, 0x40, 0x48}, -1, 0, 3, false},
      {"profile 0 tile header warns", kMarkerQCD, {0x40, 0x48}, 0, 0, 3, true, {}, {},
       "QCD/QCC marker segments may only appear in the main header of a Profile-0 code-stream.", 0},
  });
}

// An RGN body is component, Srgn and shift. A POC record is start resolution, start component, a
// two-byte end layer, end resolution, end component and order, with orders numbered LRCP, RLCP,
// RPCL, PCRL, CPRL from 0; an end component of 0 prints as 256, and with 300 components both
// component fields take two bytes (0x0100 = 256, 0x012C = 300).
TEST(J2kMarkerParams, RgnPocCrg) {
  // A CRG needs four bytes per component, two 16-bit offsets divided by 65536 and printed vertical
  // first: 0x8000 and 0x4000 give {0.25,0.5}. With two components, six bytes are too few; with
  // one, five leave a byte over. A CRG in a tile header and the unknown code 0xFF70 are both
  // declined.
  RunCases({
      {"RGN component 1", kMarkerRGN, {0x01, 0x00, 0x05}, -1, 0, 3, true, {"Rshift:C1=5\n"},
       {"Rshift=", "Rshift:C0"}},
      {"RGN Srgn 1 refused", kMarkerRGN, {0x00, 0x01, 0x05}, -1, 0, 3, true, {}, {},
       "Encountered non-Part1 RGN marker segment!"},
      {"RGN left-over", kMarkerRGN, {0x00, 0x00, 0x05, 0x00}, -1, 0, 3, true, {}, {},
       "Malformed RGN marker segment encountered. The final 1 bytes were not consumed!"},
      {"RGN cut short", kMarkerRGN, {0x00, 0x00}, -1, 0, 3, true, {}, {},
       "Malformed RGN marker segment encountered. Marker segment is too small."},
      {"POC two records", kMarkerPOC, {0, 0, 0x00, 0x01, 3, 3, 1, 3, 1, 0x00, 0x02, 6, 0, 4}, -1, 0,
       3, true, {"Porder={0,0,1,3,3,RLCP},{3,1,2,6,256,CPRL}\n"}},
      {"POC two-byte components", kMarkerPOC, {1, 0x01, 0x00, 0x00, 0x03, 4, 0x01, 0x2C, 2}, 0, 3,
       300, true, {"Porder:T0={1,256,3,4,300,RPCL}\n"}},
      {"POC left-over", kMarkerPOC, {0, 0, 0x00, 0x01, 3, 3, 1, 0}, -1, 0, 3, true, {}, {},
       "Malformed POC marker segment encountered. The final 1 bytes were not consumed!"},
      {"POC too small", kMarkerPOC, {0, 0, 0x00}, -1, 0, 3, true, {}, {},
       "Malformed POC marker segment encountered. Marker segment is too small."},
      {"POC order 5 refused", kMarkerPOC, {0, 0, 0x00, 0x01, 3, 3, 5}, -1, 0, 3, true, {}, {},
       "does not match any of the defined translation values"},
      {"CRG", kMarkerCRG, {0x80, 0x00, 0x40, 0x00, 0, 0, 0, 0}, -1, 0, 2, true,
       {"CRGoffset={0.250000,0.500000},{0.000000,0.000000}\n"}},
      {"CRG short", kMarkerCRG, {0x80, 0x00, 0x40, 0x00, 0, 0}, -1, 0, 2, true, {}, {},
       "Malformed CRG marker segment encountered. Marker segment is too small."},
      {"CRG left-over", kMarkerCRG, {0x80, 0x00, 0x40, 0x00, 0}, -1, 0, 1, true, {}, {},
       "Malformed CRG marker segment encountered. The final 1 bytes were not consumed!"},
      {"CRG in a tile header is declined", kMarkerCRG, {0x80, 0x00, 0x40, 0x00}, 0, 0, 1, false},
      {"unknown code", 0xFF70, {1, 2, 3}, -1, 0, 3, false},
  });
}

TEST(J2kMarkerParams, FinalizeFillsDefaults) {
  // Three unsigned 8-bit components, each 61 by 37 with no sub-sampling.
  const Bytes siz_body = Siz(0, {61, 37, 0, 0, 61, 37, 0, 0}, {7, 1, 1, 7, 1, 1, 7, 1, 1});
  auto tree = std::make_unique<siz_params>();
  ASSERT_TRUE(tree->translate_marker_segment(kMarkerSIZ, static_cast<int>(siz_body.size()),
                                             siz_body.data(), -1, 0));
  // SIZ is finalized before the main and tile-0 parameter objects are added to the tree.
  tree->finalize();
  jd_add_main_params(tree.get(), 3);
  jd_add_tile_params(tree.get(), 0, 3);
  // Irreversible, five levels: sixteen bands, but only one step given.
  const Bytes cod = {0x00, 0x00, 0x00, 0x02, 0x01, 0x05, 0x04, 0x04, 0x00, 0x00};
  ASSERT_TRUE(tree->translate_marker_segment(kMarkerCOD, static_cast<int>(cod.size()), cod.data(), -1, 0));
  j2k_params* main_qcd = tree->access_cluster("QCD")->access_relation(-1, -1);
  main_qcd->set("Qabs_steps", 0, 0, 0.3f);
  j2ktest::CountingWarnings warnings;
  // The main header is finalized before tile 0, and the ignored single step must be the only
  // warning across both calls.
  tree->finalize_all(-1);
  tree->finalize_all(0);
  EXPECT_EQ(warnings.count(), 1);
  EXPECT_THAT(warnings.text(), HasSubstr("A single absolute step size (value = 0.300000), which "
                                         "you have provided will be ignored"));
  std::string text;
  tree->textualize_attributes(text, 0, 0);
  for (const char* line : {"Sdims={37,61},{37,61},{37,61}\n", "Stile_origin={0,0}\n",
                           "Stiles={37,61}\n", "Cuse_precincts=no\n", "Qguard=1\n",
                           "Rlevels=4\n", "Clayers=2\n", "Cycc=yes\n", "Cblk={64,64}\n"})
    EXPECT_THAT(text, HasSubstr(line));
  // Finalisation has replaced the single given step with one step per band.
  EXPECT_EQ(main_qcd->num_records("Qabs_steps"), 16);
  float ll = 0, hh1 = 0;
  ASSERT_TRUE(main_qcd->get("Qabs_steps", 0, 0, ll));
  ASSERT_TRUE(main_qcd->get("Qabs_steps", 15, 0, hh1));
  EXPECT_LT(ll, hh1);  // the LL band has the largest synthesis gain
  // Every derived step must round-trip exactly through jd_quantize_step and jd_step_from_code.
  for (int b = 0; b < 16; ++b) {
    float s = 0;
    ASSERT_TRUE(main_qcd->get("Qabs_steps", b, 0, s));
    const jd_step_code q = jd_quantize_step(s);
    EXPECT_EQ(jd_step_from_code(q.exponent, q.mantissa), s) << b;
  }
  // Tile objects inherit and gain nothing of their own.
  EXPECT_EQ(tree->access_cluster("COD")->access_relation(0, 1)->num_records("Clevels"), 0);
  EXPECT_EQ(tree->access_cluster("QCD")->access_relation(0, -1)->num_records("Qabs_steps"), 0);
}

// Each case builds a SIZ body inline with Rsiz 0 and a one-byte component count. Translation has
// to succeed; each error is expected from finalize and carries the common SIZ finalisation prefix.
TEST(J2kMarkerParams, SizFinalizeChecks) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> canvas;
    std::vector<int> comps;
    const char* error;
    const char* line;
  };
  // The first case traces component dims from ceilings: width ceil(11/2) - ceil(3/2) = 6 - 2 = 4
  // and height ceil(9/2) - ceil(2/2) = 5 - 1 = 4. A tile origin of 1 with image origin 0, a zero
  // tile width and a zero sub-sampling factor are each refused.
  const Case cases[] = {
      {"component dims on an offset canvas", {11, 9, 3, 2, 11, 9, 0, 0}, {7, 2, 2}, nullptr,
       "Sdims={4,4}\n"},
      {"tile origin right of the image origin", {61, 37, 0, 0, 30, 30, 1, 0}, {7, 1, 1},
       "Illegal tile origin coordinates.", nullptr},
      {"zero tile size", {61, 37, 0, 0, 0, 30, 0, 0}, {7, 1, 1}, "Illegal tile origin coordinates.",
       nullptr},
      {"zero sub-sampling", {61, 37, 0, 0, 61, 37, 0, 0}, {7, 0, 1},
       "Image component sub-sampling factors must be strictly positive!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siz_params root;
    Bytes b = {0, 0};
    for (std::uint32_t v : c.canvas)
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(c.comps.size() / 3));
    for (int v : c.comps) b.push_back(static_cast<std::uint8_t>(v));
    ASSERT_TRUE(root.translate_marker_segment(kMarkerSIZ, static_cast<int>(b.size()), b.data(), -1, 0));
    const std::string err = ErrorText([&] { root.finalize(); });
    if (c.error) {
      EXPECT_THAT(err, HasSubstr(c.error));
      EXPECT_THAT(err, HasSubstr("Problem trying to finalize SIZ information. "));
    } else {
      ASSERT_EQ(err, "");
      std::string text;
      root.textualize_attributes(text);
      EXPECT_THAT(text, HasSubstr(c.line));
    }
  }
}

TEST(J2kMarkerParams, StepCodes) {
  struct Case {
    float step;
    int exponent, mantissa;
  };
  // Codes follow step = 2^-e * (1 + m/2048): 0.75 is e 1, m 1024, and 1/256 is e 8, m 0. 3.0 keeps
  // e at 0 and saturates m at 2047, 1e-12 saturates e at 31, and 0.999999 rounds to the code for
  // 1.0.
  const Case cases[] = {{1.0f, 0, 0},    {0.5f, 1, 0},   {0.75f, 1, 1024}, {1.0f / 256, 8, 0},
                        {3.0f, 0, 2047}, {1e-12f, 31, 0}, {0.999999f, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const jd_step_code q = jd_quantize_step(c.step);
    EXPECT_EQ(q.exponent, c.exponent);
    EXPECT_EQ(q.mantissa, c.mantissa);
  }
  EXPECT_EQ(jd_step_from_code(0, 0), 1.0f);
  EXPECT_EQ(jd_step_from_code(1, 0), 0.5f);
}

}  // namespace
}  // namespace kv
