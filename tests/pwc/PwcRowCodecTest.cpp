/*
 * Round-trips palette pictures through EncodePwcPixels and PwcRowDecoder at 1, 4 and 8 bits, over
 * several colour counts, coding modes and thresholds. FNV-1a hashes pin both the coded bytes and
 * the decoding of random bytes. Pictures come from seeded generators, so every run makes the same
 * pixels. Decoded rows flow through CollectSink, which unpacks each packed row to one index a
 * byte. Further tests cover the short model header, truncation, refused rows, rejected picture
 * shapes and indices, and row packing.
 */
#include "KvClient/converters/pwc/PwcRowCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KvClient/converters/pwc/PwcPaletteModel.h"

namespace kv::pwc {
namespace {

// Collects decoded rows, unpacked to one index a byte.
class CollectSink : public PwcRowSink {
 public:
  explicit CollectSink(const PwcImageInfo& info) : info_(info) {}
  // Fails the test if rows arrive out of order or with a packed size other than PackedRowBytes for
  // the width and depth. Returning false at the refused row is what makes the decoder give up.
  bool PutRow(int row, std::span<const uint8_t> packed) override {
    EXPECT_EQ(row, rows_seen_);
    EXPECT_EQ(packed.size(), PackedRowBytes(info_.width, info_.bits));
    ++rows_seen_;
    const size_t at = pixels.size();
    pixels.resize(at + info_.width);
    UnpackRow(packed, info_.bits, info_.width, std::span<uint8_t>(pixels).subspan(at));
    return refuse_at_ != row;
  }
  void RefuseAt(int row) { refuse_at_ = row; }
  std::vector<uint8_t> pixels;

 private:
  PwcImageInfo info_;
  int rows_seen_ = 0;
  // -1 matches no row, so by default every row is accepted.
  int refuse_at_ = -1;
};

struct Decoded {
  // Result of DecodeAllRows: -1 on failure and at least 1 after a good decode in these tests; it
  // stays 0 if Create fails.
  int64_t bits = 0;
  size_t consumed = 0;
  std::vector<uint8_t> pixels;
};

// These tests expect Create to succeed even on empty or short input, so a failure from truncated
// data shows only in the result of DecodeAllRows.
Decoded Decode(const PwcImageInfo& info, const std::vector<uint8_t>& bytes) {
  SpanByteSource src(bytes);
  CollectSink sink(info);
  auto dec = PwcRowDecoder::Create(info, src, sink);
  EXPECT_TRUE(dec.ok());
  if (!dec.ok()) return {};
  Decoded d;
  d.bits = (*dec)->DecodeAllRows();
  d.consumed = src.consumed();
  d.pixels = std::move(sink.pixels);
  return d;
}

// Linear congruential step on the shared seed, returning bits 16 to 31 of the new state, so
// results range over 0..65535.
uint32_t Lcg(uint32_t& s) { return (s = s * 1103515245u + 12345u) >> 16; }

// Picture generators: value at (x, y) for a palette of `colours`.
using Gen = std::function<uint8_t(int x, int y, int colours, uint32_t& seed)>;

// Every pixel takes the last colour, for example index 1 with 2 colours.
const Gen kFlat = [](int, int, int colours, uint32_t&) { return static_cast<uint8_t>(colours - 1); };
const Gen kStripes = [](int x, int y, int colours, uint32_t&) {
  // Diagonal stripes three pixels wide that shift one step every two rows.
  return static_cast<uint8_t>(((x / 3) + (y / 2)) % colours);
};
const Gen kNoise = [](int, int, int colours, uint32_t& s) { return static_cast<uint8_t>(Lcg(s) % colours); };
// Flat areas with shapes and a little noise, like a web graphic.
const Gen kGraphic = [](int x, int y, int colours, uint32_t& s) {
  // About one pixel in 97 is random, and the seed advances once more for it, so the sequence
  // depends on the pixel order Make uses.
  if (Lcg(s) % 97 == 0) return static_cast<uint8_t>(Lcg(s) % colours);
  const int cx = x - 20, cy = y - 10;
  // A disc of radius about 12 around (20, 10) gets colour 1, then columns with x % 17 < 3 get
  // colour 2, and the rest form bands eight rows high. The % colours keeps each index legal with
  // only 2 colours.
  if (cx * cx + cy * cy < 150) return static_cast<uint8_t>(1 % colours);
  if (x % 17 < 3) return static_cast<uint8_t>(2 % colours);
  return static_cast<uint8_t>((y / 8) % colours);
};

// Bands of five rows of runs (lengths 3..11, colours hashed), every other band
// slanted by a pixel a row, with a little noise: long run mode stretches,
// same-as-above rows and recent colours.
const Gen kRepeats = [](int x, int y, int colours, uint32_t& s) {
  const uint32_t band = static_cast<uint32_t>(y / 5);
  const uint32_t shifted = static_cast<uint32_t>(x) + ((band & 1) ? static_cast<uint32_t>(y) : 0);
  // The run length of each band is 3 plus a hashed value from 0 to 8, so 3..11. Odd bands add y to
  // x, which slants their runs by one pixel a row.
  const uint32_t run = shifted / (3 + band * 2654435761u % 9);
  const uint32_t h = (band * 40503u + run * 2246822519u) ^ (run >> 3);
  // About one pixel in 23 is random noise.
  if (Lcg(s) % 23 == 0) return static_cast<uint8_t>(Lcg(s) % colours);
  return static_cast<uint8_t>((h >> 7) % static_cast<uint32_t>(colours));
};

// A smooth colour field with a little grain, dithered (ordered 4x4) onto an
// L x L x L palette in shuffled order, like a dithered photograph: neighbours
// take many near colours, so the recent-colour lists grow long and recycle.
const Gen kDithered = [](int x, int y, int colours, uint32_t& s) {
  int levels = 1;
  while ((levels + 1) * (levels + 1) * (levels + 1) <= colours) ++levels;
  static constexpr int kBayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
  const int threshold = kBayer[(y & 3) * 4 + (x & 3)];
  // A triangle wave of period 512 that rises 0..255 and falls back, so each channel stays within
  // 0..255 before the grain is added.
  const auto tri = [](int v) { return v % 512 < 256 ? v % 512 : 511 - v % 512; };
  const int field[3] = {tri(x * 3 + y), tri(x + y * 2 + x * y / 64), tri((x * x + y * y) / 50)};
  int index = 0;
  for (int v : field) {
    v = std::clamp(v + static_cast<int>(Lcg(s) % 17) - 8, 0, 255);
    // Each channel is jittered by -8..8, clamped, and rounded to one of L levels with the Bayer
    // value as threshold. For L = 6, v = 128 and threshold 8: (10240 + 2040) / 4080 = 3.
    index = index * levels + std::min((v * (levels - 1) * 16 + threshold * 255) / (255 * 16), levels - 1);
  }
  // Multiplying by 97 and adding 13 modulo L*L*L shuffles the palette order. For these sizes 97
  // shares no factor with L*L*L, so distinct indices stay distinct.
  return static_cast<uint8_t>((index * 97 + 13) % (levels * levels * levels));
};

std::vector<uint8_t> Make(int w, int h, int colours, const Gen& g) {
  std::vector<uint8_t> px;
  // The seed depends only on size and colours, so equal arguments always yield equal pixels, which
  // the fixed hashes below rely on.
  uint32_t seed = static_cast<uint32_t>(w * 131 + h * 7 + colours);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px.push_back(g(x, y, colours, seed));
  return px;
}

TEST(PwcRowCodec, RoundTripTable) {
  struct Case {
    const char* name;
    const Gen* gen;
  };
  const Case gens[] = {{"flat", &kFlat}, {"stripes", &kStripes}, {"noise", &kNoise}, {"graphic", &kGraphic},
                      {"repeats", &kRepeats}, {"dithered", &kDithered}};
  const int widths[] = {1, 2, 3, 4, 5, 17, 1000};
  struct Depth {
    int bits, colours;
    uint8_t mode;
  };
  // Colours 0 declares no count, and the picture then uses all 1 << bits indices. Non-zero modes
  // run only at 8 bits with 40 colours.
  const Depth depths[] = {{1, 2, 0},  {4, 16, 0}, {4, 5, 0},  {4, 0, 0},  {8, 256, 0}, {8, 7, 0}, {8, 0, 0},
                          {8, 40, 1}, {8, 40, 2}, {8, 40, 4}, {8, 40, 6}, {8, 40, 7}};
  for (const Depth& d : depths)
    for (const Case& g : gens)
      for (int w : widths) {
        const int h = w == 1000 ? 9 : 23;
        const int colours = d.colours < 2 ? (1 << d.bits) : d.colours;
        SCOPED_TRACE(testing::Message() << g.name << " " << w << "x" << h << " bits " << d.bits << " colours "
                                        << d.colours << " mode " << int(d.mode));
        const PwcImageInfo info{h, w, d.bits, d.colours};
        const std::vector<uint8_t> px = Make(w, h, colours, *g.gen);
        auto coded = EncodePwcPixels(info, px, PwcEncodeOptions{d.mode, 7});
        ASSERT_TRUE(coded.ok()) << coded.error().message();
        const Decoded out = Decode(info, *coded);
        EXPECT_GE(out.bits, 1);
        // The decoder must stop on the last coded byte, neither short of it nor beyond it.
        EXPECT_EQ(out.consumed, coded->size());
        ASSERT_EQ(out.pixels, px);
      }
}

TEST(PwcRowCodec, ThresholdsRoundTrip) {
  for (int t : {1, 2, 7, 60, 255}) {
    SCOPED_TRACE(t);
    for (int bits : {1, 4, 8}) {
      const PwcImageInfo info{30, 41, bits, 1 << bits};
      const std::vector<uint8_t> px = Make(41, 30, 1 << bits, kGraphic);
      auto coded = EncodePwcPixels(info, px, PwcEncodeOptions{0, t});
      ASSERT_TRUE(coded.ok());
      // Byte 1 of the coded stream carries the threshold, the same place where the random-byte
      // test below writes it.
      EXPECT_EQ((*coded)[1], t);
      const Decoded out = Decode(info, *coded);
      EXPECT_EQ(out.consumed, coded->size());
      EXPECT_EQ(out.pixels, px);
    }
  }
}

TEST(PwcRowCodec, FlatAndGraphicImagesCompress) {
  const PwcImageInfo info{200, 300, 8, 256};
  auto flat = EncodePwcPixels(info, Make(300, 200, 256, kFlat));
  ASSERT_TRUE(flat.ok());
  // 60000 identical pixels must fit under 100 bytes at both 8 bits and 1 bit. The graphic must
  // take under 15000 bytes, which is below two bits a pixel.
  EXPECT_LT(flat->size(), 100u);
  const PwcImageInfo bi{200, 300, 1, 2};
  auto flatBi = EncodePwcPixels(bi, Make(300, 200, 2, kFlat));
  ASSERT_TRUE(flatBi.ok());
  EXPECT_LT(flatBi->size(), 100u);
  auto graphic = EncodePwcPixels(PwcImageInfo{200, 300, 8, 16}, Make(300, 200, 16, kGraphic));
  ASSERT_TRUE(graphic.ok());
  EXPECT_LT(graphic->size(), 300u * 200u / 4);
}

TEST(PwcRowCodec, ModelHeaderDefaultsWhenShort) {
  // Fewer than four bytes: flags 0 and threshold 7, and then the rows fail.
  const std::vector<uint8_t> bytes{0x05, 0x03};
  SpanByteSource src(bytes);
  const PwcImageInfo info{2, 2, 8, 4};
  CollectSink sink(info);
  auto dec = PwcRowDecoder::Create(info, src, sink);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ((*dec)->mode(), 0);
  EXPECT_EQ((*dec)->threshold(), 7);
  EXPECT_EQ((*dec)->DecodeAllRows(), -1);
}

TEST(PwcRowCodec, EveryTruncationFailsCleanly) {
  for (int bits : {1, 4, 8}) {
    SCOPED_TRACE(bits);
    const PwcImageInfo info{12, 13, bits, 1 << bits};
    const std::vector<uint8_t> px = Make(13, 12, 1 << bits, kNoise);
    auto coded = EncodePwcPixels(info, px);
    ASSERT_TRUE(coded.ok());
    for (size_t n = 0; n < coded->size(); ++n) {
      const std::vector<uint8_t> cut(coded->begin(), coded->begin() + n);
      // Every proper prefix, the empty one included, must fail with -1 rather than yield rows from
      // missing bytes.
      EXPECT_EQ(Decode(info, cut).bits, -1) << "cut at " << n;
    }
  }
}

TEST(PwcRowCodec, RefusedRowFailsTheDecode) {
  const PwcImageInfo info{5, 5, 8, 8};
  auto coded = EncodePwcPixels(info, Make(5, 5, 8, kStripes));
  ASSERT_TRUE(coded.ok());
  SpanByteSource src(*coded);
  CollectSink sink(info);
  // PutRow returns false for row 2, and the decoder must then report -1 instead of going on.
  sink.RefuseAt(2);
  auto dec = PwcRowDecoder::Create(info, src, sink);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ((*dec)->DecodeAllRows(), -1);
}

TEST(PwcRowCodec, RefusesBadPictures) {
  struct Case {
    const char* name;
    PwcImageInfo info;
  };
  const Case cases[] = {
      {"2 bits", {4, 4, 2, 4}},        {"24 bits", {4, 4, 24, 0}},       {"0 bits", {4, 4, 0, 0}},
      {"3 colours in 1 bit", {4, 4, 1, 3}}, {"17 colours in 4 bits", {4, 4, 4, 17}},
      {"257 colours", {4, 4, 8, 257}}, {"negative colours", {4, 4, 8, -1}}, {"no rows", {0, 4, 8, 4}},
      {"no width", {4, 0, 8, 4}},      {"width above 16 bits", {4, 70000, 8, 4}},
      {"too many pixels", {65535, 65535, 8, 4}},
  };
  const std::vector<uint8_t> bytes(64, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CheckImageInfo(c.info));
    SpanByteSource src(bytes);
    CollectSink sink(c.info);
    EXPECT_FALSE(PwcRowDecoder::Create(c.info, src, sink).ok());
    // Create refuses each shape before reading a single byte, and the encoder refuses the same
    // shapes.
    EXPECT_EQ(src.consumed(), 0u);
    EXPECT_FALSE(EncodePwcPixels(c.info, bytes).ok());
  }
}

TEST(PwcRowCodec, EncoderRefusesIndicesBeyondTheColours) {
  struct Case {
    PwcImageInfo info;
    uint8_t bad;
  };
  // Each bad index is the first value out of range: it equals the colour count, or 16 when the
  // 4-bit picture declares no count.
  const Case cases[] = {{{2, 2, 1, 2}, 2}, {{2, 2, 4, 16}, 16}, {{2, 2, 4, 0}, 16}, {{2, 2, 8, 10}, 10}};
  for (const Case& c : cases) {
    std::vector<uint8_t> px(4, 0);
    px[3] = c.bad;
    EXPECT_FALSE(EncodePwcPixels(c.info, px).ok()) << int(c.bad);
    EXPECT_FALSE(EncodePwcPixels(c.info, px, PwcEncodeOptions{0, 0}).ok());  // threshold 0 refused
  }
}

TEST(PwcRowCodec, SixteenColoursWithoutCountRefusesLargeDecodedValue) {
  // With no declared count a 4-bit picture codes ranks up to 255 on its last
  // chain; a value above 15 from damaged data fails the decode instead of
  // indexing past the 16-colour tables.
  const PwcImageInfo info{1, 1, 4, 0};
  int failed = 0;
  uint32_t seed = 7;
  for (int trial = 0; trial < 300; ++trial) {
    // The four header bytes set mode 0 and threshold 7, and eight random bytes follow for the one
    // pixel.
    std::vector<uint8_t> bytes{0, 7, 0, 0};
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(Lcg(seed)));
    const Decoded d = Decode(info, bytes);
    if (d.bits < 0) {
      ++failed;
      continue;
    }
    for (uint8_t p : d.pixels) EXPECT_LT(p, 16);
  }
  // At least one of the 300 random streams must hit the refusal.
  EXPECT_GT(failed, 0);
}

uint64_t Fnv1a(std::span<const uint8_t> bytes, uint64_t h = 14695981039346656037ull) {
  // 64-bit FNV-1a. Passing the previous hash as h chains several spans into one value.
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The coded bytes of a varied set of pictures, as stored files hold them: any
// change to the models or the coder shows here, even when it round-trips.
TEST(PwcRowCodec, CodedBytesStayPut) {
  struct Case {
    int bits, colours;
    uint8_t mode;
    int threshold;
    const Gen* gen;
    int w, h;
    uint64_t fnv;
  };
  const Case cases[] = {
      {1, 2, 0, 7, &kGraphic, 61, 40, 0x9436c7252cc9944eull},
      {1, 2, 0, 7, &kRepeats, 100, 30, 0xed2fb8ddf2fc5eb6ull},
      {1, 2, 0, 60, &kNoise, 9, 9, 0xfe2ed3139ba0f155ull},
      {4, 16, 0, 7, &kGraphic, 61, 40, 0x4370991375114a62ull},
      {4, 16, 0, 7, &kRepeats, 203, 31, 0xd35582c131c0689eull},
      {4, 5, 0, 3, &kRepeats, 77, 20, 0x92aff570745f9364ull},
      {4, 0, 0, 7, &kNoise, 33, 12, 0x3f1211421bf91557ull},
      {8, 256, 0, 7, &kGraphic, 61, 40, 0x6d14aa09bfff2cc0ull},
      {8, 256, 0, 7, &kRepeats, 203, 31, 0xaaa4786e941a60deull},
      {8, 256, 0, 7, &kNoise, 50, 20, 0x8ac1aab6a31bdaefull},
      {8, 40, 2, 7, &kRepeats, 95, 25, 0xf8fe98122f7e7864ull},
      {8, 40, 4, 60, &kRepeats, 95, 25, 0x321ac3905767ae01ull},
      {8, 40, 6, 1, &kGraphic, 95, 25, 0xa340097606baf0b7ull},
      {8, 40, 1, 7, &kGraphic, 45, 15, 0x70041d1f9c17a340ull},
      {8, 0, 0, 7, &kStripes, 64, 16, 0x4eb76dd7c4aa3db3ull},
      {8, 256, 0, 7, &kDithered, 160, 120, 0xe8e342686bb5525bull},
      {8, 64, 0, 7, &kDithered, 160, 120, 0x899e96bb3bbe16aeull},
      {8, 256, 6, 20, &kDithered, 97, 60, 0x3e473064be2404dfull},
      {4, 16, 0, 7, &kDithered, 130, 50, 0x22255d917572a169ull},
  };
  for (const Case& c : cases) {
    const int colours = c.colours < 2 ? (1 << c.bits) : c.colours;
    const PwcImageInfo info{c.h, c.w, c.bits, c.colours};
    const std::vector<uint8_t> px = Make(c.w, c.h, colours, *c.gen);
    auto coded = EncodePwcPixels(info, px, PwcEncodeOptions{c.mode, c.threshold});
    ASSERT_TRUE(coded.ok());
    // The actual hash is printed in hex, so a mismatch shows the new value.
    EXPECT_EQ(Fnv1a(*coded), c.fnv) << "bits " << c.bits << " colours " << c.colours << " mode " << int(c.mode)
                                    << " " << c.w << "x" << c.h << ": 0x" << std::hex << Fnv1a(*coded);
    // A matching hash alone does not show that the bytes still decode, so each case also
    // round-trips.
    EXPECT_EQ(Decode(info, *coded).pixels, px);
  }
}

// Damaged data: what the decoder makes of random bytes (rows it hands out and
// where it stops) stays as it was.
TEST(PwcRowCodec, RandomBytesDecodeAsBefore) {
  struct Case {
    int bits, colours;
    uint8_t mode;
    uint64_t fnv;
    bool large = false;  // 64x64 pictures from 4000 bytes: long recent-colour lists that recycle
  };
  const Case cases[] = {
      {1, 2, 0, 0xaa053cfa90f2ce4cull},
      {4, 16, 0, 0x133b469b969abee3ull},
      {4, 0, 0, 0xea823dca8d4ad849ull},
      {8, 256, 0, 0xd50cd98859eb05c8ull},
      {8, 9, 0, 0x1506422aecac55e8ull},
      {8, 256, 1, 0xcb8e4b57ffb27ed8ull},
      {8, 256, 2, 0x557c745408907b99ull},
      {8, 256, 4, 0xbbaf889b91de37fcull},
      {8, 256, 0, 0xceb30e656b4c6b50ull, true},
      {8, 256, 4, 0x531ed5565a0f6c5bull, true},
      {4, 16, 0, 0x1189fe2ff6725086ull, true},
  };
  for (const Case& c : cases) {
    uint32_t seed = static_cast<uint32_t>(c.bits * 1000 + c.colours * 10 + c.mode);
    uint64_t h = 14695981039346656037ull;
    for (int trial = 0; trial < (c.large ? 8 : 40); ++trial) {
      // Header bytes: the mode, then threshold 2 on every third trial and 7 otherwise, then two
      // zeros.
      std::vector<uint8_t> bytes{c.mode, static_cast<uint8_t>(trial % 3 == 0 ? 2 : 7), 0, 0};
      for (int i = 0; i < (c.large ? 4000 : 60 + trial * 5); ++i) bytes.push_back(static_cast<uint8_t>(Lcg(seed)));
      const PwcImageInfo info = c.large ? PwcImageInfo{64, 64, c.bits, c.colours}
                                        : PwcImageInfo{16, 19 + trial % 5, c.bits, c.colours};
      const Decoded d = Decode(info, bytes);
      const int64_t outcome[2] = {d.bits, static_cast<int64_t>(d.consumed)};
      // The result and the byte count are hashed as the raw in-memory bytes of two int64 values,
      // then the pixels handed out. Where the decoder stops therefore counts as much as what it
      // yields.
      h = Fnv1a(std::span(reinterpret_cast<const uint8_t*>(outcome), sizeof outcome), h);
      h = Fnv1a(d.pixels, h);
    }
    EXPECT_EQ(h, c.fnv) << "bits " << c.bits << " colours " << c.colours << " mode " << int(c.mode) << ": 0x"
                        << std::hex << h;
  }
}

TEST(PwcRowCodec, PackedRows) {
  const std::vector<uint8_t> px{1, 0, 1, 1, 0, 0, 0, 1, 1};
  std::vector<uint8_t> out(PackedRowBytes(9, 1));
  PackRow(px, 1, out);
  // Pixels pack most significant bit first: 1,0,1,1,0,0,0,1 gives 0xB1, and the ninth pixel, a 1,
  // fills the top bit of 0x80 with the rest left zero.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xB1, 0x80}));
  const std::vector<uint8_t> nib{0xA, 0x3, 0xF};
  std::vector<uint8_t> o4(PackedRowBytes(3, 4));
  PackRow(nib, 4, o4);
  // At 4 bits the first pixel takes the high nibble: A,3 gives 0xA3 and F alone gives 0xF0.
  EXPECT_EQ(o4, (std::vector<uint8_t>{0xA3, 0xF0}));
  std::vector<uint8_t> back(3);
  UnpackRow(o4, 4, 3, back);
  EXPECT_EQ(back, nib);
}

// Every width around the byte boundaries: unpacking gives the pixels back and
// the bits after the last pixel are 0, whatever the output held before.
TEST(PwcRowCodec, PackedRowsOfEveryWidth) {
  uint32_t s = 7;
  for (int bits : {1, 4, 8}) {
    for (int width = 1; width <= 35; ++width) {
      std::vector<uint8_t> px(static_cast<size_t>(width));
      for (uint8_t& p : px) {
        s = s * 1103515245u + 12345u;
        p = static_cast<uint8_t>((s >> 16) & ((1u << bits) - 1));
      }
      // The buffer starts as 0xFF, so the padding check below fails unless PackRow clears the
      // spare bits.
      std::vector<uint8_t> out(PackedRowBytes(width, bits), 0xFF);
      PackRow(px, bits, out);
      std::vector<uint8_t> back(px.size());
      UnpackRow(out, bits, width, back);
      EXPECT_EQ(back, px) << bits << " bits, width " << width;
      // Spare bits after the last pixel: width 9 at 1 bit leaves 7, checked with mask 0x7F; at 8
      // bits there are none and the mask is 0.
      const int spare = static_cast<int>(out.size()) * 8 - width * bits;
      EXPECT_EQ(out.back() & ((1 << spare) - 1), 0) << bits << " bits, width " << width;
    }
  }
}

}  // namespace
}  // namespace kv::pwc
