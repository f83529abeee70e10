/*
 * Tests the PWC-to-GIF converter by building PWC streams from generated paletted pictures and
 * reading the GIF output back with giflib. Frames are written with the pwc head writer and row
 * codec, or packed rows compressed by zlib for the older variant. They are fed through
 * convertPWC2Gif for every frame or Run for one, with a ConvStream over static buffers. Results
 * are compared by pixel index, placement and colour map. Most refusal tests also require the
 * stream's position and count fields to come back exactly as given. The end-to-end tests drive a
 * Python PIL helper, pwcenc, kvconvert and ImageMagick through the shell, and skip when these are
 * absent.
 */
#include "KvClient/converters/ConverterPWC2Gif.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConvSupport.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kv::pwc::PwcRecord;

// Pixels are palette indices, width times height of them.
struct Picture {
  int width = 0, height = 0, colours = 2;
  Bytes pixels;  // top row first
};

// A linear congruential sequence drives the noise: when bits above 16 of the state are divisible
// by 11, about one pixel in eleven, the pixel takes a random index; the rest follow the band
// pattern (x/3 + y/2 + seed) mod colours. The result has both runs and noise, and the same
// arguments always give the same picture.
Picture MakePicture(int w, int h, int colours, unsigned seed) {
  Picture p{w, h, colours, {}};
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      p.pixels.push_back(static_cast<uint8_t>(((s >> 16) % 11 == 0) ? (s >> 20) % colours : (x / 3 + y / 2 + seed) % colours));
    }
  return p;
}

// Smallest of 1, 4 or 8 bits that holds the colours: 2 gives 1, 5 or 16 give 4, 100 or 256 give 8.
int DepthOf(int colours) { return colours <= 2 ? 1 : colours <= 16 ? 4 : 8; }

// Fixed palette per index, wrapped to a byte by the cast; index 1 gives red 48, green 96, blue
// 242.
uint8_t Red(int i) { return static_cast<uint8_t>(i * 37 + 11); }
uint8_t Green(int i) { return static_cast<uint8_t>(i * 91 + 5); }
uint8_t Blue(int i) { return static_cast<uint8_t>(255 - i * 13); }

struct FrameSpec {
  Picture pic;
  std::vector<PwcRecord> records;
  // Set for the older variant: older magic and zlib-compressed rows instead of coded pixels.
  bool old = false;
};

// One PWC frame: head with palette, then the rows bottom first (coded, or zlib for the older variant).
Bytes MakeFrame(const FrameSpec& f) {
  const int bits = DepthOf(f.pic.colours);
  kv::pwc::PwcFrameHead head;
  head.magic = f.old ? kv::pwc::kPwcOldMagic : kv::pwc::kPwcMagic;
  head.rows = f.pic.height;
  head.width = f.pic.width;
  head.bits = bits;
  head.flags = kv::pwc::kPwcFlagPalette;
  head.records = f.records;
  // Palette entries are stored blue, green, red.
  for (int i = 0; i < f.pic.colours; ++i) head.paletteBgr.push_back({Blue(i), Green(i), Red(i)});
  Bytes out = kv::pwc::WritePwcFrameHead(head, true);
  Bytes ordered;
  // Reverses the row order so ordered holds the bottom row first, as the frame carries it.
  for (int y = f.pic.height - 1; y >= 0; --y)
    ordered.insert(ordered.end(), f.pic.pixels.begin() + y * f.pic.width, f.pic.pixels.begin() + (y + 1) * f.pic.width);
  if (f.old) {
    // Each row is packed into a BmpRowBytes-wide slot; only PackedRowBytes of it are written, so
    // the rest stays zero from the vector's initialisation. The whole block is then compressed at
    // level 9.
    const size_t rowBytes = kv::pwc::BmpRowBytes(f.pic.width, bits);
    Bytes rows(rowBytes * f.pic.height);
    for (int y = 0; y < f.pic.height; ++y)
      kv::pwc::PackRow(std::span<const uint8_t>(ordered).subspan(y * f.pic.width, f.pic.width), bits,
                       std::span<uint8_t>(rows).subspan(y * rowBytes, kv::pwc::PackedRowBytes(f.pic.width, bits)));
    uLongf len = compressBound(rows.size());
    Bytes z(len);
    EXPECT_EQ(compress2(z.data(), &len, rows.data(), rows.size(), 9), Z_OK);
    out.insert(out.end(), z.begin(), z.begin() + len);
  } else {
    // The current variant codes rows through EncodePwcPixels from rows, width, bits and colour
    // count.
    auto coded = kv::pwc::EncodePwcPixels({f.pic.height, f.pic.width, bits, f.pic.colours}, ordered);
    EXPECT_TRUE(coded.ok());
    out.insert(out.end(), coded->begin(), coded->end());
  }
  return out;
}

// Record of type 44 whose data are 0x2C, then left, top, width and height as 16-bit little-endian;
// Placement(3, 5, 6, 4) gives 2C 03 00 05 00 06 00 04 00.
PwcRecord Placement(int left, int top, int w, int h) {
  PwcRecord r{44, {0x2C}};
  for (int v : {left, top, w, h}) {
    r.data.push_back(static_cast<uint8_t>(v));
    r.data.push_back(static_cast<uint8_t>(v >> 8));
  }
  return r;
}

// Record of type 3: a zero byte, then the size as 32-bit little-endian; 120*90+2000 = 12800 =
// 0x3200 gives 00 00 32 00 00.
PwcRecord WorkBuffer(uint32_t size) {
  return PwcRecord{3, {0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)}};
}

struct Outcome {
  // -1 until the converter has run; gif is filled only on kConvOk.
  int code = -1;
  ConvStream before, after;
  Bytes gif;  // room - avail_out bytes
};

Outcome Convert(Bytes input, uint32_t room = 1 << 20, bool single = false) {
  // The buffers are static and reused, so each call overwrites the previous call's input and
  // output storage.
  static Bytes in;
  static Bytes out;
  in = std::move(input);
  // The added zero keeps data() valid even for empty input; it is excluded from avail_in.
  in.push_back(0);  // never a null buffer
  // Filled with 0xEE, one byte longer than the room the converter is told about.
  out.assign(room + 1, 0xEE);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<uint32_t>(in.size() - 1);
  s.next_out = out.data();
  s.avail_out = room;
  Outcome r;
  r.before = s;
  ConverterPWC2Gif* c = initConverterPWC2Gif(nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  // single selects Run, which handles only the first frame; otherwise convertPWC2Gif takes every
  // frame.
  r.code = single ? c->Run(&s) : convertPWC2Gif(c, &s);
  freeConverterPWC2Gif(c);
  r.after = s;
  // The written GIF is the first room minus avail_out bytes.
  if (r.code == kConvOk) r.gif.assign(out.begin(), out.begin() + (room - s.avail_out));
  return r;
}

// Compares all six position and count fields, so a refusal that touched any of them is caught.
bool SameStream(const ConvStream& a, const ConvStream& b) {
  return a.next_in == b.next_in && a.avail_in == b.avail_in && a.total_in == b.total_in &&
         a.next_out == b.next_out && a.avail_out == b.avail_out && a.total_out == b.total_out;
}

struct GifImage {
  int left, top, width, height;
  Bytes indices;
  Bytes map;  // the colour map in effect, RGB
};

// giflib's reading of the output.
std::vector<GifImage> ReadGif(const Bytes& gif, int* colours = nullptr, std::string* version = nullptr) {
  // giflib pulls input through a callback, and Reader holds the buffer and the read position for
  // it.
  struct Reader {
    const Bytes* b;
    size_t pos;
  } rd{&gif, 0};
  auto input = [](GifFileType* g, GifByteType* buf, int n) -> int {
    auto* r = static_cast<Reader*>(g->UserData);
    // Copies at most what is left, so a read past the end returns fewer bytes rather than
    // overrunning.
    const size_t k = std::min(static_cast<size_t>(n), r->b->size() - r->pos);
    std::copy(r->b->begin() + r->pos, r->b->begin() + r->pos + k, buf);
    r->pos += k;
    return static_cast<int>(k);
  };
  std::vector<GifImage> images;
  int err = 0;
  GifFileType* g = DGifOpen(&rd, input, &err);
  // An open failure, like a slurp failure below, yields an empty vector.
  if (!g) return images;
  if (DGifSlurp(g) == GIF_OK) {
    if (colours && g->SColorMap) *colours = g->SColorMap->ColorCount;
    // The version is the first six bytes, such as "GIF89a".
    if (version) *version = std::string(gif.begin(), gif.begin() + 6);
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& si = g->SavedImages[i];
      // Indices copy width times height raster bytes of each image.
      images.push_back({si.ImageDesc.Left, si.ImageDesc.Top, si.ImageDesc.Width, si.ImageDesc.Height,
                        Bytes(si.RasterBits, si.RasterBits + si.ImageDesc.Width * si.ImageDesc.Height), {}});
      // The map in effect is the image's local map if present, else the global one, flattened to
      // RGB triples.
      if (const ColorMapObject* map = si.ImageDesc.ColorMap ? si.ImageDesc.ColorMap : g->SColorMap)
        for (int c = 0; c < map->ColorCount; ++c)
          images.back().map.insert(images.back().map.end(),
                                   {map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue});
    }
  }
  DGifCloseFile(g, &err);
  return images;
}

class ConverterPWC2GifTest : public testing::Test {
 protected:
  // Diagnostics are silenced for each test and sent back to stderr afterwards.
  void SetUp() override { ConvSupport::SetDiagnosticStream(nullptr); }
  void TearDown() override { ConvSupport::SetDiagnosticStream(stderr); }
};

TEST_F(ConverterPWC2GifTest, OneFrameOfEachDepth) {
  // Counts that are not powers of two (5, 100) and widths 1 to 4 and 61 make packed rows end
  // inside a byte at each depth.
  for (int colours : {2, 16, 5, 256, 100}) {
    for (int w : {1, 2, 3, 4, 61}) {
      SCOPED_TRACE(testing::Message() << colours << " colours, width " << w);
      const Picture pic = MakePicture(w, 7, colours, 3);
      const Bytes stream = MakeFrame({pic, {}});
      const Outcome r = Convert(stream);
      ASSERT_EQ(r.code, kConvOk);
      // The counters must agree: total_out equals the bytes written, next_out has moved that far,
      // all input is consumed, and the GIF ends with the 0x3B trailer.
      EXPECT_EQ(r.after.total_out, r.gif.size());
      EXPECT_EQ(r.after.next_out, r.before.next_out + r.after.total_out);
      EXPECT_EQ(r.after.total_in, stream.size());
      EXPECT_EQ(r.after.avail_in, 0u);
      EXPECT_EQ(r.gif.back(), 0x3B);
      const auto images = ReadGif(r.gif);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_EQ(images[0].width, w);
      EXPECT_EQ(images[0].indices, pic.pixels);
    }
  }
}

TEST_F(ConverterPWC2GifTest, ThreeFramesAppendOverTheTrailer) {
  const Picture a = MakePicture(20, 10, 16, 1), b = MakePicture(6, 4, 16, 2), c = MakePicture(20, 10, 16, 3);
  const Bytes fa = MakeFrame({a, {{1, {}}}});
  // The second frame is smaller, placed at (3, 5), and carries a type-249 record as well.
  const Bytes fb = MakeFrame({b, {Placement(3, 5, 6, 4), {249, {4, 0, 10, 0, 0}}}});
  const Bytes fc = MakeFrame({c, {Placement(0, 0, 20, 10)}});
  Bytes stream = fa;
  stream.insert(stream.end(), fb.begin(), fb.end());
  stream.insert(stream.end(), fc.begin(), fc.end());
  const Outcome r = Convert(stream);
  ASSERT_EQ(r.code, kConvOk);
  // Each further image replaces the trailer before it.
  const Outcome first = Convert(fa);
  ASSERT_EQ(first.code, kConvOk);
  // Everything but the final byte of the one-frame output must reappear at the start of the
  // three-frame output.
  EXPECT_EQ(Bytes(r.gif.begin(), r.gif.begin() + first.gif.size() - 1), Bytes(first.gif.begin(), first.gif.end() - 1));
  EXPECT_EQ(r.before.avail_out - r.after.avail_out, r.after.total_out);
  EXPECT_EQ(r.after.next_out, r.before.next_out + r.after.total_out);
  EXPECT_EQ(r.after.total_in, stream.size());
  EXPECT_EQ(r.gif.back(), 0x3B);
  std::string version;
  const auto images = ReadGif(r.gif, nullptr, &version);
  EXPECT_EQ(version, "GIF89a");
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].indices, a.pixels);
  EXPECT_EQ(images[1].left, 3);
  EXPECT_EQ(images[1].top, 5);
  EXPECT_EQ(images[1].indices, b.pixels);
  EXPECT_EQ(images[2].indices, c.pixels);
}

TEST_F(ConverterPWC2GifTest, BytesAfterTheLastFrame) {
  const Bytes frame = MakeFrame({MakePicture(9, 9, 4, 5), {}});
  struct Case {
    size_t extra;
    int code;
  };
  // Up to 4 trailing bytes are ignored and total_in stays at the frame size; 5 are read as another
  // frame head and refused.
  const Case cases[] = {{1, kConvOk}, {4, kConvOk}, {5, kConvPwcHeader}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Bytes stream = frame;
    stream.insert(stream.end(), c.extra, 0x00);
    const Outcome r = Convert(stream);
    EXPECT_EQ(r.code, c.code);
    if (r.code == kConvOk) {
      EXPECT_EQ(r.after.total_in, frame.size());
      EXPECT_EQ(ReadGif(r.gif).size(), 1u);
    } else {
      EXPECT_TRUE(SameStream(r.before, r.after));
    }
  }
}

TEST_F(ConverterPWC2GifTest, WorkBufferRecordMakesRoomForLargerFrames) {
  const Picture small = MakePicture(2, 2, 256, 1), large = MakePicture(120, 90, 256, 2);
  const Bytes second = MakeFrame({large, {Placement(0, 0, 120, 90)}});
  for (bool withRecord : {false, true}) {
    SCOPED_TRACE(withRecord);
    std::vector<PwcRecord> recs{{1, {}}};
    // The second frame holds 10800 pixels; without this 12800-byte work-buffer record in the first
    // frame the run must fail, with it the run succeeds.
    if (withRecord) recs.push_back(WorkBuffer(120 * 90 + 2000));
    Bytes stream = MakeFrame({small, recs});
    stream.insert(stream.end(), second.begin(), second.end());
    const Outcome r = Convert(stream);
    if (!withRecord) {
      // Only the failure and the untouched stream are checked here, not which code is returned.
      EXPECT_NE(r.code, kConvOk);
      EXPECT_TRUE(SameStream(r.before, r.after));
      continue;
    }
    ASSERT_EQ(r.code, kConvOk);
    const auto images = ReadGif(r.gif);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].indices, large.pixels);
  }
}

TEST_F(ConverterPWC2GifTest, RefusalsLeaveTheStreamAsGiven) {
  const Bytes good = MakeFrame({MakePicture(8, 8, 16, 1), {}});
  // Copies good with bytes overwritten from offset at; the cases patch offset 0 for the magic, 4
  // for rows, 6 for width, 8 for bits and 16 for a colour count.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    Bytes b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  // A head without palette: the colour-count byte in place of the palette.
  kv::pwc::PwcFrameHead noPal;
  // This head lacks the palette flag but declares 4 colours; 40 filler bytes follow in place of
  // pixel data.
  noPal.rows = noPal.width = 4;
  noPal.bits = 8;
  noPal.declaredColours = 4;
  Bytes noPalette = kv::pwc::WritePwcFrameHead(noPal, true);
  noPalette.insert(noPalette.end(), 40, 0x55);
  struct Case {
    const char* name;
    Bytes stream;
    int code;
  };
  const Case cases[] = {
      {"neither magic", patched(0, {'G', 'I', 'F', '8'}), kConvPwcHeader},
      {"empty", {}, kConvPwcHeader},
      {"three bytes", Bytes(good.begin(), good.begin() + 3), kConvPwcHeader},
      {"2 bits", patched(8, {2}), kConvPwcFrame},
      {"24 bits", patched(8, {24}), kConvPwcFrame},
      {"no rows", patched(4, {0, 0}), kConvPwcFrame},
      {"no width", patched(6, {0, 0}), kConvPwcFrame},
      {"huge", patched(4, {0xFF, 0xFF, 0xFF, 0xFF}), kConvNoMemory},
      {"no palette", noPalette, kConvPwcFrame},
      {"work buffer of 4 GB asked", MakeFrame({MakePicture(8, 8, 16, 1), {WorkBuffer(0xFFFFFFFF)}}), kConvNoMemory},
      {"17 colours at 4 bits", patched(16, {17}), kConvPwcFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Convert(c.stream);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(SameStream(r.before, r.after));
    // Run alone only has to fail; its code and stream are not pinned.
    const Outcome single = Convert(c.stream, 1 << 20, true);
    EXPECT_NE(single.code, kConvOk);
  }
}

TEST_F(ConverterPWC2GifTest, PaletteBeyondTheDepthIsRefused) {
  // 16 colours declared at 1 bit per pixel.
  Picture pic = MakePicture(5, 5, 2, 1);
  Bytes stream = MakeFrame({pic, {}});
  kv::pwc::PwcFrameHead head;
  size_t n = 0;
  // Reads the head back, and n receives its length, so the pixel bytes after it can be reattached
  // unchanged.
  ASSERT_EQ(kv::pwc::ReadPwcFrameHead(stream, kv::pwc::kPwcMagic, true, head, n), kv::pwc::PwcHeadStatus::kOk);
  // Pads the palette to 16 entries while bits stays 1.
  for (int i = 2; i < 16; ++i) head.paletteBgr.push_back({1, 2, 3});
  Bytes bad = kv::pwc::WritePwcFrameHead(head, true);
  bad.insert(bad.end(), stream.begin() + n, stream.end());
  const Outcome r = Convert(bad);
  EXPECT_EQ(r.code, kConvPwcFrame);
  EXPECT_TRUE(SameStream(r.before, r.after));
}

TEST_F(ConverterPWC2GifTest, EveryCutOfAFrameFails) {
  for (int colours : {2, 16, 256}) {
    const Bytes stream = MakeFrame({MakePicture(11, 6, colours, 9), {{1, {}}}});
    for (size_t n = 0; n < stream.size(); ++n) {
      SCOPED_TRACE(testing::Message() << colours << " colours, cut at " << n);
      const Outcome r = Convert(Bytes(stream.begin(), stream.begin() + n));
      // Prefixes shorter than 4 bytes, the empty one included, fail as an unrecognised header;
      // every longer cut fails as an ended frame.
      EXPECT_EQ(r.code, n < 4 ? kConvPwcHeader : kConvFrameEnded);
      EXPECT_TRUE(SameStream(r.before, r.after));
    }
  }
}

TEST_F(ConverterPWC2GifTest, OutputRoomTooSmall) {
  const Bytes stream = MakeFrame({MakePicture(40, 30, 256, 4), {}});
  const Outcome full = Convert(stream);
  ASSERT_EQ(full.code, kConvOk);
  // One byte too little room fails with kConvGifStage and leaves the stream untouched, while
  // exactly the needed room succeeds and leaves avail_out at 0.
  const Outcome r = Convert(stream, static_cast<uint32_t>(full.gif.size() - 1));
  EXPECT_EQ(r.code, kConvGifStage);
  EXPECT_TRUE(SameStream(r.before, r.after));
  const Outcome exact = Convert(stream, static_cast<uint32_t>(full.gif.size()));
  EXPECT_EQ(exact.code, kConvOk);
  EXPECT_EQ(exact.after.avail_out, 0u);
}

TEST_F(ConverterPWC2GifTest, FurtherImageWithoutRoomFailsTheRun) {
  const Bytes fa = MakeFrame({MakePicture(30, 30, 256, 1), {}});
  const Bytes fb = MakeFrame({MakePicture(30, 30, 256, 2), {Placement(0, 0, 30, 30)}});
  Bytes two = fa;
  two.insert(two.end(), fb.begin(), fb.end());
  const Outcome one = Convert(fa);
  ASSERT_EQ(one.code, kConvOk);
  // Room for the first image and a little more, not for the second.
  const Outcome r = Convert(two, static_cast<uint32_t>(one.gif.size() + 20));
  EXPECT_EQ(r.code, kConvGifStage);
  EXPECT_TRUE(SameStream(r.before, r.after));
}

TEST_F(ConverterPWC2GifTest, OlderVariant) {
  const Picture a = MakePicture(13, 7, 16, 1), b = MakePicture(13, 7, 16, 2);
  const Bytes fa = MakeFrame({a, {}, true});
  const Bytes fb = MakeFrame({b, {Placement(0, 0, 13, 7)}, true});
  Bytes two = fa;
  two.insert(two.end(), fb.begin(), fb.end());
  const Outcome r = Convert(two);
  ASSERT_EQ(r.code, kConvOk);
  EXPECT_EQ(r.after.total_in, two.size());
  const auto images = ReadGif(r.gif);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].indices, a.pixels);
  EXPECT_EQ(images[1].indices, b.pixels);
  // Any failure of the older variant is reported as an unrecognised stream.
  Bytes broken = fa;
  // Flips a byte near the end of the compressed rows; it is checked alongside an older frame
  // followed by a current-magic frame and an older frame cut by 5 bytes.
  broken[broken.size() - 3] ^= 0x5A;
  Bytes mixed = fa;
  const Bytes current = MakeFrame({b, {}});
  mixed.insert(mixed.end(), current.begin(), current.end());
  for (const Bytes& s : {broken, mixed, Bytes(fa.begin(), fa.end() - 5)}) {
    const Outcome f = Convert(s);
    EXPECT_EQ(f.code, kConvPwcHeader);
    EXPECT_TRUE(SameStream(f.before, f.after));
  }
}

TEST_F(ConverterPWC2GifTest, SingleFrameRunTakesTheFirstFrameOnly) {
  const Picture a = MakePicture(10, 10, 256, 1);
  Bytes stream = MakeFrame({a, {}});
  const size_t firstBytes = stream.size();
  const Bytes more = MakeFrame({MakePicture(10, 10, 256, 2), {}});
  stream.insert(stream.end(), more.begin(), more.end());
  const Outcome r = Convert(stream, 1 << 20, true);
  ASSERT_EQ(r.code, kConvOk);
  // Run stops after the first frame, so total_in counts only that frame's bytes.
  EXPECT_EQ(r.after.total_in, firstBytes);
  EXPECT_EQ(r.after.avail_in, 0u);
  EXPECT_EQ(r.after.next_out, r.before.next_out + r.after.total_out);
  const auto images = ReadGif(r.gif);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].indices, a.pixels);
}

// Flat pictures come in a few bytes whatever their size, and cost their pixels as
// any other picture does: they convert, one frame or many. What one run decodes is
// bounded whatever its bytes: a frame declaring more pixels than are left of it is
// refused before it is decoded, the stream left as given.
TEST_F(ConverterPWC2GifTest, FramesCostTheirPixelsWhateverTheirBytes) {
  // Every pixel is index 1 of two colours.
  const auto flat = [](int w, int h) { return Picture{w, h, 2, Bytes(static_cast<size_t>(w) * h, 1)}; };
  // n identical flat frames, each placed over the whole picture.
  const auto frames = [&](int n, int w, int h) {
    Bytes stream;
    for (int i = 0; i < n; ++i) {
      const Bytes f = MakeFrame({flat(w, h), {Placement(0, 0, w, h)}});
      stream.insert(stream.end(), f.begin(), f.end());
    }
    return stream;
  };
  // A small flat frame, then one whose head declares 16400x16400 pixels (its rows
  // are the small frame's): more than any run may decode.
  Bytes beyond = frames(2, 10, 10);
  // Both frames are the same size, so the second starts halfway; rows at +4 and width at +6 become
  // 16400 little-endian (0x10, 0x40), 268,960,000 pixels declared.
  const size_t second = beyond.size() / 2;
  for (size_t at : {second + 4, second + 6}) {
    beyond[at] = 16400 & 0xFF;
    beyond[at + 1] = 16400 >> 8;
  }
  struct Case {
    const char* name;
    Bytes stream;
    int frames;  // in the GIF; 0: refused
  };
  const Case kCases[] = {
      {"one flat 1000x1000", frames(1, 1000, 1000), 1},
      {"one flat 2000x1500", frames(1, 2000, 1500), 1},
      {"five flat 1000x1000", frames(5, 1000, 1000), 5},
      {"twenty flat 100x100", frames(20, 100, 100), 20},
      {"a frame beyond what a run may decode", beyond, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // 4 MiB of output room, enough for the 2000x1500 case.
    const Outcome r = Convert(c.stream, 1 << 22);
    if (c.frames == 0) {
      EXPECT_EQ(r.code, kConvPwcFrame);
      EXPECT_TRUE(SameStream(r.before, r.after));
      continue;
    }
    ASSERT_EQ(r.code, kConvOk);
    // Checks that flat frames stay below 100 bytes each, even at 2000x1500.
    EXPECT_LT(c.stream.size(), 100u * static_cast<size_t>(c.frames)) << "flat frames come in a few bytes";
    const auto images = ReadGif(r.gif);
    ASSERT_EQ(images.size(), static_cast<size_t>(c.frames));
    for (const GifImage& image : images) {
      EXPECT_TRUE(std::all_of(image.indices.begin(), image.indices.end(), [](uint8_t v) { return v == 1; }));
    }
  }
}

TEST_F(ConverterPWC2GifTest, NullConverterOrStream) {
  ConvStream s;
  // A null converter gives kConvNoConverter; a default stream with no buffers gives
  // kConvPwcHeader, and freeing null is accepted.
  EXPECT_EQ(convertPWC2Gif(nullptr, &s), kConvNoConverter);
  ConverterPWC2Gif* c = initConverterPWC2Gif(nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->param(), 1);
  EXPECT_EQ(convertPWC2Gif(c, &s), kConvPwcHeader);  // no buffers
  freeConverterPWC2Gif(c);
  freeConverterPWC2Gif(nullptr);
}

// ---- end to end: PIL makes a GIF, pwcenc codes it, kvconvert turns it back, PIL compares ----

std::string Tool(const char* name) { return std::string(KV_BINARY_DIR) + "/bin/" + name; }
// Runs the Python helper beside this test through /usr/bin/python3.
std::string PeerCmd() { return std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/pwc/pwcpeer.py"; }

// Runs cmd through the shell, gathers all of its standard output, and returns the exit status, or
// -1 when popen fails or the child did not exit normally.
int Sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True only when python3 imports PIL and both built tools are executable.
bool HavePeers() {
  return Sh("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0 && access(Tool("pwcenc").c_str(), X_OK) == 0 &&
         access(Tool("kvconvert").c_str(), X_OK) == 0;
}

// The helper prints one whitespace-separated token per frame, and the tokens are compared as
// strings.
std::vector<std::string> PilFrames(const std::string& path) {
  std::string out;
  EXPECT_EQ(Sh(PeerCmd() + " frames '" + path + "'", &out), 0);
  std::vector<std::string> frames;
  std::istringstream ss(out);
  for (std::string line; ss >> line;) frames.push_back(line);
  return frames;
}

// Each case makes a GIF with the helper, codes it with pwcenc using the case's options, converts
// it back with kvconvert, and compares frames as the helper sees them.
TEST(PwcEndToEnd, GifThroughPwcAndBackAsPilSeesIt) {
  if (!HavePeers()) GTEST_SKIP() << "needs /usr/bin/python3 with PIL, pwcenc and kvconvert";
  kvtest::TempDir dir("pwc-e2e");
  struct Case {
    const char* name;
    int w, h, colours, frames;
    bool transparent;
    const char* encOptions;
  };
  const Case cases[] = {
      {"256 colours", 37, 23, 256, 1, false, ""},
      {"two colours", 64, 40, 2, 1, false, ""},
      {"one pixel", 1, 1, 2, 1, false, ""},
      {"wide", 1000, 3, 200, 1, false, ""},
      {"16 colours animated", 30, 20, 16, 3, false, ""},
      {"5 colours animated, transparent", 17, 9, 5, 4, true, ""},
      {"bi-level animated", 33, 21, 2, 3, false, ""},
      {"integer only", 40, 30, 64, 2, false, "--mode 1 --threshold 20"},
      {"older variant", 25, 15, 16, 2, false, "--old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.str() + "/src.gif", pwc = dir.str() + "/x.pwc", out = dir.str() + "/out.gif";
    ASSERT_EQ(Sh(PeerCmd() + " make " + src + " " + std::to_string(c.w) + " " + std::to_string(c.h) + " " +
                 std::to_string(c.colours) + " " + std::to_string(c.frames) + " 7" + (c.transparent ? " t" : "")),
              0);
    ASSERT_EQ(Sh(Tool("pwcenc") + " " + c.encOptions + " " + src + " " + pwc), 0);
    ASSERT_EQ(Sh(Tool("kvconvert") + " pwc2gif " + pwc + " " + out), 0);
    const auto want = PilFrames(src);
    const auto got = PilFrames(out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
  }
}

// Dithered photographs, as ImageMagick makes GIFs of them (64 to 256 colours):
// many near colours side by side, long recent-colour lists. Coded by pwcenc and
// turned back by kvconvert, every pixel and the colour map are what giflib reads
// in the original.
TEST(PwcEndToEnd, DitheredPhotosThroughPwc) {
  const std::string photos = "/usr/share/backgrounds/mate/nature/";
  // Skips unless the tools, ImageMagick's convert and the photo files are all present.
  if (access(Tool("pwcenc").c_str(), X_OK) != 0 || access(Tool("kvconvert").c_str(), X_OK) != 0 ||
      Sh("command -v convert >/dev/null") != 0 || access((photos + "Dune.jpg").c_str(), R_OK) != 0)
    GTEST_SKIP() << "needs ImageMagick's convert, mate-backgrounds, pwcenc and kvconvert";
  kvtest::TempDir dir("pwc-photos");
  std::vector<std::string> names;
  std::string jobs;
  for (const char* photo : {"Aqua", "Dune", "Garden", "LadyBird"})
    for (const char* colours : {"64", "128", "256"}) {
      names.push_back(std::string(photo) + colours);
      jobs += photos + photo + ".jpg " + colours + " " + dir.str() + "/" + names.back() + ".gif\n";
    }
  // Each job line has three fields, photo, colour count and output, and xargs runs four
  // conversions at a time.
  ASSERT_EQ(Sh("printf '" + jobs + "' | xargs -P 4 -n 3 sh -c " +
               "'convert \"$0\" -resize 640x -dither FloydSteinberg -colors \"$1\" \"$2\"'"),
            0);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string src = dir.str() + "/" + name + ".gif", pwc = dir.str() + "/x.pwc", out = dir.str() + "/out.gif";
    ASSERT_EQ(Sh(Tool("pwcenc") + " " + src + " " + pwc), 0);
    ASSERT_EQ(Sh(Tool("kvconvert") + " pwc2gif " + pwc + " " + out), 0);
    const auto read = [](const std::string& path) {
      std::ifstream f(path, std::ios::binary);
      return ReadGif(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    };
    const std::vector<GifImage> want = read(src), got = read(out);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].width, want[0].width);
    EXPECT_EQ(got[0].height, want[0].height);
    // Requires more than 32 colours in the source map, so the long maps are really exercised.
    EXPECT_GT(want[0].map.size(), 3u * 32);
    EXPECT_EQ(got[0].map, want[0].map);
    EXPECT_TRUE(got[0].indices == want[0].indices) << "pixels differ";
  }
}

// A 45x31, 256-colour GIF is saved by PIL as BMP, coded from the BMP by pwcenc, and converted
// back, and its frames must match the BMP's.
TEST(PwcEndToEnd, PaletteBmpThroughPwc) {
  if (!HavePeers()) GTEST_SKIP() << "needs /usr/bin/python3 with PIL, pwcenc and kvconvert";
  kvtest::TempDir dir("pwc-bmp");
  const std::string src = dir.str() + "/src.gif", bmp = dir.str() + "/src.bmp", pwc = dir.str() + "/x.pwc",
                    out = dir.str() + "/out.gif";
  ASSERT_EQ(Sh(PeerCmd() + " make " + src + " 45 31 256 1 3"), 0);
  ASSERT_EQ(Sh("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').save('" + bmp + "')\""), 0);
  ASSERT_EQ(Sh(Tool("pwcenc") + " " + bmp + " " + pwc), 0);
  ASSERT_EQ(Sh(Tool("kvconvert") + " pwc2gif " + pwc + " " + out), 0);
  EXPECT_EQ(PilFrames(out), PilFrames(bmp));
}

}  // namespace
