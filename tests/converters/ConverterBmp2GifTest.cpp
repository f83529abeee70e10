/*
 * Tests the BMP-to-GIF stage on frames built as a record section followed by a BMP, run through
 * ConverterBmp2Gif. The resulting GIFs are checked with giflib, and with PIL and giftext when they
 * are installed, and the first image's LZW codes are walked by hand. The cases cover version
 * choice by record labels, screen flags and code size, the graphic control terminator, table
 * clears, and further frames appended over the trailer at their placement. They also cover exact
 * output room, truncation, refused frames and the extension list's limits. Every refused run must
 * return kConvGifStage and leave the stream record as given.
 */
#include "KvClient/converters/ConverterBmp2Gif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ConvTestUtil.h"
#include "KvClient/converters/GifWriter.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

// One record of a frame's section: its label and data, added in order to a GifExtensionList.
struct Rec {
  int label;
  Bytes data;
};

// The section of `records`, then a BMP of the image at the given bit depth and type.
Bytes Frame(const IndexedImage& im, const std::vector<Rec>& records = {}, int bits = 8,
            int type = BmpWriter::kWindows) {
  GifExtensionList list;
  for (const auto& r : records) list.Add(r.label, r.data.data(), r.data.size());
  return MakeFrame(list, MakeBmp(im, type, bits));
}

// RunStage appends output only when the code is 0, so a failed run leaves this empty after the
// expectation fails.
Bytes FirstGif(const IndexedImage& im, const std::vector<Rec>& records = {}, int bits = 8) {
  ConverterBmp2Gif conv(nullptr, nullptr);
  Bytes gif;
  EXPECT_EQ(RunStage(conv, true, Frame(im, records, bits), gif), kConvOk);
  return gif;
}

// Size of a first image's header, screen and colour table.
std::size_t TableEnd(const Bytes& gif) { return 13 + 3 * (std::size_t{2} << (gif[10] & 7)); }

// Compares indices, not colours, so the colour map plays no part here.
void ExpectSameImage(const GifFile& g, int frame, const IndexedImage& im, int left = 0, int top = 0) {
  ASSERT_LT(static_cast<std::size_t>(frame), g.frames.size());
  const GifFrame& f = g.frames[static_cast<std::size_t>(frame)];
  EXPECT_EQ(f.left, left);
  EXPECT_EQ(f.top, top);
  EXPECT_EQ(f.width, im.width);
  EXPECT_EQ(f.height, im.height);
  EXPECT_EQ(f.indices, im.pixels);
}

// Only the image's own map.count entries are checked; a table rounded up to a power of two has
// further entries that are ignored.
void ExpectPalette(const GifFile& g, const GifColorMap& map) {
  for (int i = 0; i < map.count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(static_cast<std::size_t>(3 * i + 2), g.palette.size());
    EXPECT_EQ(g.palette[3 * i], map.red[i]);
    EXPECT_EQ(g.palette[3 * i + 1], map.green[i]);
    EXPECT_EQ(g.palette[3 * i + 2], map.blue[i]);
  }
}

// Follows the LZW codes of the first image as a decoder does.
struct LzwWalk {
  // Counts every clear code, including the one that opens the data.
  int clears = 0;
  // Data codes only: clear and end codes are not counted.
  int codes = 0;
  // The widest code read, which should be kMaxLzwBits once the table fills.
  int max_width = 0;
  // Whether the end-of-information code was reached.
  bool ended = false;
  // Set false when a sub-block shorter than kMaxBlockBytes is followed by anything but the zero
  // terminator.
  bool blocks_ok = true;
};
// Assumes a global table (see TableEnd) and the image descriptor right after it. It skips the
// 10-byte descriptor, reads the minimum code size and joins the sub-blocks, then reads codes least
// significant bit first, as a decoder does.
LzwWalk WalkCodes(const Bytes& gif) {
  LzwWalk w;
  std::size_t pos = TableEnd(gif);
  // An extension before the image gives an empty walk, so callers use frames without records.
  if (gif[pos] != 0x2C) return w;
  pos += 10;
  const int c = gif[pos++];
  Bytes data;
  while (pos < gif.size() && gif[pos] != 0) {
    const int n = gif[pos];
    if (n != GifWriter::kMaxBlockBytes && gif[pos + 1 + static_cast<std::size_t>(n)] != 0) w.blocks_ok = false;
    data.insert(data.end(), gif.begin() + static_cast<long>(pos) + 1, gif.begin() + static_cast<long>(pos) + 1 + n);
    pos += 1 + static_cast<std::size_t>(n);
  }
  // The clear code is 1 << c, end is one more, and the first free code follows. For c = 8: clear
  // 256, end 257, next 258, width 9.
  const int clear = 1 << c;
  int width = c + 1;
  int next = clear + 2;
  bool first = true;
  std::size_t bit = 0;
  while (bit + static_cast<std::size_t>(width) <= data.size() * 8) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code |= ((data[bit / 8] >> (bit % 8)) & 1) << i;
    w.max_width = std::max(w.max_width, width);
    if (code == clear) {
      ++w.clears;
      width = c + 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (code == clear + 1) {
      w.ended = true;
      break;
    }
    ++w.codes;
    // The first code after a clear adds no entry; each later code adds one, up to kMaxLzwCodes.
    // For c = 2 (width 3, next 6), the third code makes next 8 == 1 << 3, so width becomes 4.
    if (!first && next < GifWriter::kMaxLzwCodes) ++next;
    first = false;
    if (next == (1 << width) && width < GifWriter::kMaxLzwBits) ++width;
  }
  return w;
}

}  // namespace

// As the cases show, label 1 without label 0 selects GIF89a, and a graphic control record alone
// does not.
TEST(ConverterBmp2Gif, VersionByLabels) {
  const Bytes gce = {4, 0, 10, 0, 0};
  struct Case {
    const char* name;
    std::vector<Rec> records;
    const char* version;
  } cases[] = {
      {"no records", {}, "GIF87a"},
      {"label 0", {{0, {1}}}, "GIF87a"},
      {"label 1", {{1, {1}}}, "GIF89a"},
      {"labels 0 and 1", {{0, {1}}, {1, {1}}}, "GIF87a"},
      {"labels 1 and 0", {{1, {1}}, {0, {1}}}, "GIF87a"},
      {"graphic control only", {{249, gce}}, "GIF87a"},
      {"label 1 and graphic control", {{1, {}}, {249, gce}}, "GIF89a"},
      {"labels 2, 3 and 44", {{2, {1}}, {3, {0, 1, 2, 3, 4}}, {44, Placement(0, 0, 4, 4)}}, "GIF87a"},
  };
  const IndexedImage im = MakeImage(6, 4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes gif = FirstGif(im, c.records);
    ASSERT_GE(gif.size(), 6u);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), c.version);
    GifFile g = DecodeWithGiflib(gif);
    ASSERT_TRUE(g.ok);
    ExpectSameImage(g, 0, im);
    // Only ordinary labels are written as extensions.
    std::size_t written = 0;
    for (const auto& r : c.records)
      if (r.label > 3 && r.label != 44 && !r.data.empty()) ++written;
    EXPECT_EQ(g.extensions[0].size(), written);
  }
  GifExtensionList none;
  GifColorMap map;
  map.count = 2;
  // With an empty list and two colours, only a comment or a transparent index asks for GIF89a.
  EXPECT_FALSE(GifWriter::NeedsGif89(map, nullptr, none));
  EXPECT_TRUE(GifWriter::NeedsGif89(map, "comment", none));
  map.transparent = 1;
  EXPECT_TRUE(GifWriter::NeedsGif89(map, nullptr, none));
}

TEST(ConverterBmp2Gif, CommentAndTransparencyAreWrittenForGif89) {
  const IndexedImage im = MakeImage(5, 5, 4);
  GifColorMap map = im.map;
  map.transparent = 2;
  GifExtensionList list;
  Bytes out(4096);
  MemFile f(out.data(), 4096);
  // Called directly so that a comment and a transparent index, which no frame record carries here,
  // can be given.
  GifWriter::WriteFirstImage(f, map, "made here", list, Rows(im), im.width, im.height);
  out.resize(f.place());
  EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "GIF89a");
  GifFile g = DecodeWithGiflib(out);
  ASSERT_TRUE(g.ok);
  ExpectSameImage(g, 0, im);
  ASSERT_EQ(g.extensions[0].size(), 2u);
  EXPECT_EQ(g.extensions[0][0].first, 0xFE);
  EXPECT_EQ(std::string(g.extensions[0][0].second.begin(), g.extensions[0][0].second.end()), "made here");
  EXPECT_EQ(g.extensions[0][1].first, 0xF9);
  // The graphic control data holds flags 1 (transparent), a zero delay in two bytes and the
  // transparent index 2.
  EXPECT_EQ(g.extensions[0][1].second, (Bytes{1, 0, 0, 2}));
}

// Flags are 0x80 for a global table, the colour resolution in bits 4 to 6 and the table size in
// bits 0 to 2. For 5 colours the table is 8 = 2 << 2, so 0x80 | 0x20 | 0x02 = 0xA2 and the code
// size is 3. One or two colours still give code size 2.
TEST(ConverterBmp2Gif, ScreenFlagsTableAndCodeSize) {
  struct Case {
    int colors, bits;
    int flags, table, code_size;
  } cases[] = {{1, 1, 0x80, 2, 2}, {2, 1, 0x80, 2, 2},   {3, 4, 0x91, 4, 2},   {4, 4, 0x91, 4, 2},
               {5, 4, 0xA2, 8, 3}, {16, 4, 0xB3, 16, 4}, {17, 8, 0xC4, 32, 5}, {256, 8, 0xF7, 256, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colors);
    const IndexedImage im = MakeImage(9, 7, c.colors);
    Bytes gif = FirstGif(im, {}, c.bits);
    ASSERT_GT(gif.size(), 13u);
    EXPECT_EQ(gif[10], c.flags);
    // The background index and aspect ratio bytes are both 0.
    EXPECT_EQ(gif[11], 0);
    EXPECT_EQ(gif[12], 0);
    // The descriptor follows the 13-byte header and screen and 3 bytes per table entry; the code
    // size is the byte after its 10 bytes.
    const std::size_t descriptor = 13 + 3 * static_cast<std::size_t>(c.table);
    ASSERT_GT(gif.size(), descriptor + 11);
    EXPECT_EQ(gif[descriptor], 0x2C);
    EXPECT_EQ(gif[descriptor + 10], c.code_size);
    EXPECT_EQ(gif.back(), 0x3B);
    GifFile g = DecodeWithGiflib(gif);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.color_count, c.table);
    ExpectPalette(g, im.map);
    ExpectSameImage(g, 0, im);
  }
}

// The record data already begins with its block length 4; the stage writes 0x21 0xF9 before it and
// a zero terminator after it, and the image descriptor follows at once.
TEST(ConverterBmp2Gif, GraphicControlRecordGetsItsTerminator) {
  const IndexedImage im = MakeImage(4, 4, 4);
  Bytes gif = FirstGif(im, {{249, {4, 0x05, 0x34, 0x12, 3}}});
  const std::size_t at = TableEnd(gif);
  const Bytes expected = {0x21, 0xF9, 0x04, 0x05, 0x34, 0x12, 0x03, 0x00, 0x2C};
  ASSERT_GT(gif.size(), at + expected.size());
  EXPECT_EQ(Bytes(gif.begin() + static_cast<long>(at), gif.begin() + static_cast<long>(at + expected.size())), expected);
}

// The cases include 1- and 4-bit BMPs whose widths leave part-filled bytes and padded rows (33,
// 255, 1 pixels wide), and seeded noise. PIL's colours are compared with the image's own RGB.
TEST(ConverterBmp2Gif, IndependentDecodersSeeTheSamePixels) {
  const bool pil = HasPil();
  kvtest::TempDir dir("gifsingle");
  struct Case {
    int width, height, colors, bits;
    unsigned seed;
  } cases[] = {{1, 1, 2, 1, 0},    {33, 7, 2, 1, 3},  {10, 10, 16, 4, 0},     {64, 3, 16, 4, 9},
               {5, 40, 100, 8, 0}, {100, 80, 256, 8, 5}, {255, 2, 7, 4, 1}, {300, 1, 256, 8, 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " colours " << c.colors);
    const IndexedImage im = MakeImage(c.width, c.height, c.colors, c.seed);
    Bytes gif = FirstGif(im, {}, c.bits);
    GifFile g = DecodeWithGiflib(gif);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    ExpectPalette(g, im.map);
    ExpectSameImage(g, 0, im);
    if (!pil) continue;
    const auto path = dir.path() / ("single" + std::to_string(n++) + ".gif");
    WriteFile(path, gif);
    PeerImage peer = ReadWithPil(path);
    EXPECT_EQ(peer.width, c.width);
    EXPECT_EQ(peer.rgb, im.Rgb());
  }
  // The skip is reported only after every case has been checked with giflib.
  if (!pil) GTEST_SKIP() << "giflib checked; PIL (/usr/bin/python3, python3-pil) missing";
}

TEST(ConverterBmp2Gif, MoreThan4096StringsClearTheTable) {
  // 24,000 noisy pixels over 256 colours add nearly one entry per code, so the 4096-entry table
  // fills several times and codes reach 12 bits.
  const IndexedImage im = MakeImage(160, 150, 256, 11);
  Bytes gif = FirstGif(im);
  LzwWalk w = WalkCodes(gif);
  EXPECT_TRUE(w.ended);
  EXPECT_TRUE(w.blocks_ok);
  EXPECT_EQ(w.max_width, 12);
  EXPECT_GE(w.clears, 3);  // the first and at least two on the way
  GifFile g = DecodeWithGiflib(gif);
  ASSERT_TRUE(g.ok);
  ExpectSameImage(g, 0, im);

  // Few colours: the table fills from long strings, codes start at 3 bits.
  const IndexedImage two = MakeImage(400, 300, 2, 4);
  Bytes gif2 = FirstGif(two, {}, 1);
  LzwWalk w2 = WalkCodes(gif2);
  EXPECT_TRUE(w2.ended);
  EXPECT_GE(w2.clears, 2);
  GifFile g2 = DecodeWithGiflib(gif2);
  ASSERT_TRUE(g2.ok);
  ExpectSameImage(g2, 0, two);
}

// Frames appended as the PWC converter does it: each further image overwrites
// the trailer of the one before.
TEST(ConverterBmp2Gif, FurtherImagesArePlacedAndDecodedFrameByFrame) {
  const IndexedImage first = MakeImage(40, 30, 20, 1);
  IndexedImage second = MakeImage(10, 8, 20, 2);
  IndexedImage third = MakeImage(40, 30, 20, 3);
  IndexedImage fourth = MakeImage(7, 21, 20, 4);
  // Further images are written with the first image's table, so all expectations share its map.
  second.map = first.map;
  third.map = first.map;
  fourth.map = first.map;
  // A later BMP's own colour map is not used.
  IndexedImage fourth_bmp = fourth;
  // Only fourth_bmp's own map is changed; the expected indices stay those of fourth.
  for (int i = 0; i < 20; ++i) fourth_bmp.map.red[i] = 1;

  ConverterBmp2Gif conv(nullptr, nullptr);
  Bytes gif;
  ASSERT_EQ(RunStage(conv, true, Frame(first, {{249, {4, 0, 10, 0, 0}}}), gif), kConvOk);
  struct Further {
    const IndexedImage* bmp;
    const IndexedImage* expected;
    std::vector<Rec> records;
    int left, top;
  } further[] = {
      {&second, &second, {{249, {4, 0, 10, 0, 0}}, {44, Placement(5, 7, 10, 8)}}, 5, 7},
      {&third, &third, {{249, {4, 0, 20, 0, 0}}}, 0, 0},
      {&fourth_bmp, &fourth, {{44, Placement(33, 9, 7, 21)}, {1, {}}}, 33, 9},
  };
  for (const auto& f : further) {
    ASSERT_EQ(gif.back(), 0x3B);
    // Dropping the trailer lets the further run's image and its new trailer continue the same GIF,
    // as the PWC converter does.
    gif.pop_back();
    ASSERT_EQ(RunStage(conv, false, Frame(*f.bmp, f.records), gif), kConvOk);
  }
  ASSERT_EQ(gif.back(), 0x3B);

  GifFile g = DecodeWithGiflib(gif);
  ASSERT_TRUE(g.ok);
  // One image for the first run and one for each further run.
  ASSERT_EQ(g.frames.size(), 4u);
  ExpectSameImage(g, 0, first);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    ExpectSameImage(g, i + 1, *further[i].expected, further[i].left, further[i].top);
  }
  // The placement record is used, not written.
  for (const auto& ext : g.extensions)
    for (const auto& e : ext) EXPECT_NE(e.first, 44);

  kvtest::TempDir dir("gifframes");
  const auto path = dir.path() / "frames.gif";
  WriteFile(path, gif);
  // giftext is used only when installed; its text must show each placement and a normal end.
  if (HasProgram("/usr/bin/giftext")) {
    std::string text;
    ASSERT_EQ(RunCommand("/usr/bin/giftext '" + path.string() + "' 2>&1", &text), 0);
    EXPECT_NE(text.find("Left = 0, Top = 0, Width = 40, Height = 30"), std::string::npos) << text;
    EXPECT_NE(text.find("Left = 5, Top = 7, Width = 10, Height = 8"), std::string::npos);
    EXPECT_NE(text.find("Left = 33, Top = 9, Width = 7, Height = 21"), std::string::npos);
    EXPECT_NE(text.find("GIF file terminated normally"), std::string::npos);
  }
  if (!HasPil()) GTEST_SKIP() << "giflib checked; PIL (/usr/bin/python3, python3-pil) missing";
  // PIL's canvas after each frame: the frames painted one over the other.
  std::vector<PeerFrame> frames = GifFramesWithPil(path);
  ASSERT_EQ(frames.size(), 4u);
  // The canvas starts as the first frame, and each further frame is pasted at its placement on the
  // 40-pixel-wide canvas. For the frame at (5,7), row y lands at byte ((7 + y) * 40 + 5) * 3.
  Bytes canvas = first.Rgb();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      const Further& f = further[i - 1];
      const Bytes rgb = f.expected->Rgb();
      for (int y = 0; y < f.expected->height; ++y)
        std::copy(rgb.begin() + y * f.expected->width * 3, rgb.begin() + (y + 1) * f.expected->width * 3,
                  canvas.begin() + ((f.top + y) * first.width + f.left) * 3);
      EXPECT_EQ(frames[static_cast<std::size_t>(i)].left, f.left);
      EXPECT_EQ(frames[static_cast<std::size_t>(i)].top, f.top);
      EXPECT_EQ(frames[static_cast<std::size_t>(i)].width, f.expected->width);
      EXPECT_EQ(frames[static_cast<std::size_t>(i)].height, f.expected->height);
    }
    EXPECT_EQ(frames[static_cast<std::size_t>(i)].canvas, canvas);
  }
}

// A sizing run gives the exact size of a first and a further output. Every smaller room must then
// fail untouched, and the exact room must succeed and fill it completely.
TEST(ConverterBmp2Gif, OutputRoomTooSmallLeavesTheJobUnchanged) {
  const IndexedImage im = MakeImage(23, 9, 9, 6);
  Bytes frame = Frame(im, {{249, {4, 0, 10, 0, 0}}});
  ConverterBmp2Gif sizing(nullptr, nullptr);
  Bytes gif;
  ASSERT_EQ(RunStage(sizing, true, frame, gif), kConvOk);
  Bytes further_gif;
  ASSERT_EQ(RunStage(sizing, false, frame, further_gif), kConvOk);
  // Diagnostics are silenced while the expected failures run, and restored below.
  ConvSupport::SetDiagnosticStream(nullptr);
  for (int first = 1; first >= 0; --first) {
    const std::size_t size = first ? gif.size() : further_gif.size();
    for (std::size_t room = 0; room <= size; ++room) {
      SCOPED_TRACE(testing::Message() << (first ? "first" : "further") << " room " << room);
      ConverterBmp2Gif conv(nullptr, nullptr);
      Bytes ignored;
      if (!first) {
        // A further run needs a first image from the same converter.
        ASSERT_EQ(RunStage(conv, true, frame, ignored), kConvOk);
      }
      Bytes in = frame;
      // One spare byte keeps a valid pointer even when the room given is 0.
      Bytes out(room + 1);
      ConvStream s{in.data(), static_cast<std::uint32_t>(in.size()), 0, out.data(), static_cast<std::uint32_t>(room), 0};
      const ConvStream given = s;
      const int code = first ? conv.Run(&s) : conv.RunFurther(&s);
      if (room < size) {
        ASSERT_EQ(code, kConvGifStage);
        EXPECT_EQ(std::memcmp(&s, &given, sizeof s), 0);
      } else {
        ASSERT_EQ(code, kConvOk);
        EXPECT_EQ(s.total_out, size);
        EXPECT_EQ(s.avail_out, 0u);
        EXPECT_EQ(room - s.avail_out, s.total_out);
        EXPECT_EQ(s.next_in, in.data() + in.size());
        EXPECT_EQ(s.avail_in, 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(size)), first ? gif : further_gif);
      }
    }
  }
  ConvSupport::SetDiagnosticStream(stderr);
}

// The stage gets the whole body at once: every shorter input is refused cleanly.
TEST(ConverterBmp2Gif, EveryTruncationIsRefused) {
  const IndexedImage im = MakeImage(7, 5, 6);
  const Bytes frame = Frame(im, {{249, {4, 0, 10, 0, 0}}, {1, {2, 3}}});
  ConvSupport::SetDiagnosticStream(nullptr);
  // Every prefix, down to an empty one, fails even with 4096 bytes of room.
  for (std::size_t len = 0; len < frame.size(); ++len) {
    SCOPED_TRACE(len);
    ConverterBmp2Gif conv(nullptr, nullptr);
    Bytes out;
    EXPECT_EQ(RunStage(conv, true, Bytes(frame.begin(), frame.begin() + static_cast<long>(len)), out, 4096),
              kConvGifStage);
  }
  ConvSupport::SetDiagnosticStream(stderr);
  ConverterBmp2Gif conv(nullptr, nullptr);
  Bytes out;
  EXPECT_EQ(RunStage(conv, true, frame, out), kConvOk);
}

TEST(ConverterBmp2Gif, RefusesFramesItCannotWriteFaithfully) {
  const IndexedImage im = MakeImage(6, 4, 4);
  IndexedImage wide_index = im;
  // Index 9 lies outside the 4-entry map.
  wide_index.pixels[5] = 9;  // outside the 4-entry table
  struct Case {
    const char* name;
    bool first_before;
    Bytes frame;
  } cases[] = {
      {"24-bit pixels", false, Frame(im, {}, 24)},
      {"index outside the colour table", false, Frame(wide_index)},
      {"further image without a first", false, Frame(im)},
      {"placement record too short", true, Frame(im, {{44, {0, 1, 0, 1, 0, 6}}})},
      {"placement width differs", true, Frame(im, {{44, Placement(0, 0, 5, 4)}})},
      {"placement height differs", true, Frame(im, {{44, Placement(2, 2, 6, 40)}})},
  };
  ConvSupport::SetDiagnosticStream(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConverterBmp2Gif conv(nullptr, nullptr);
    Bytes out;
    // Chosen by the case's name: the "further" case calls RunFurther on a converter that has no
    // first image.
    const bool first = std::string(c.name).find("further") == std::string::npos && !c.first_before;
    if (c.first_before) {
      ASSERT_EQ(RunStage(conv, true, Frame(im), out), kConvOk);
    }
    Bytes frame = c.frame;
    Bytes buf(4096);
    ConvStream s{frame.data(), static_cast<std::uint32_t>(frame.size()), 0, buf.data(), 4096, 0};
    const ConvStream given = s;
    EXPECT_EQ(first ? conv.Run(&s) : conv.RunFurther(&s), kConvGifStage);
    // The failure is also kept in the converter's status.
    EXPECT_EQ(conv.status(), kConvGifStage);
    EXPECT_EQ(std::memcmp(&s, &given, sizeof s), 0);
  }
  ConvSupport::SetDiagnosticStream(stderr);
}

TEST(ConverterBmp2Gif, FullExtensionListDropsRecordsAndStillConverts) {
  const IndexedImage im = MakeImage(5, 3, 4);
  // 300 comment records in the section; the list keeps 255.
  Bytes section = {44, 1, 0, 0};
  for (int i = 0; i < 300; ++i) {
    const Bytes rec = {0x21, 2, 0xFE, 1, static_cast<std::uint8_t>('a' + i % 26)};
    section.insert(section.end(), rec.begin(), rec.end());
  }
  Bytes frame = section;
  const Bytes bmp = MakeBmp(im, BmpWriter::kWindows, 8);
  frame.insert(frame.end(), bmp.begin(), bmp.end());
  ConverterBmp2Gif conv(nullptr, nullptr);
  Bytes gif;
  ConvSupport::SetDiagnosticStream(nullptr);
  ASSERT_EQ(RunStage(conv, true, frame, gif), kConvOk);
  ConvSupport::SetDiagnosticStream(stderr);
  // The list holds kSlots records, and all of them are written as extensions.
  EXPECT_EQ(conv.extensions().size(), GifExtensionList::kSlots);
  GifFile g = DecodeWithGiflib(gif);
  ASSERT_TRUE(g.ok);
  ExpectSameImage(g, 0, im);
  EXPECT_EQ(g.extensions[0].size(), static_cast<std::size_t>(GifExtensionList::kSlots));
}

TEST(ConverterBmp2Gif, SectionEndsAtTheFirstByteThatIsNoRecord) {
  const IndexedImage im = MakeImage(5, 3, 4);
  // The count says 5 but one record follows, and the next byte begins the BMP, which ends the
  // section.
  Bytes frame = {5, 0, 0, 0, 0x21, 2, 0xFE, 1, 'x'};  // announces five records, holds one
  const Bytes bmp = MakeBmp(im, BmpWriter::kWindows, 8);
  frame.insert(frame.end(), bmp.begin(), bmp.end());
  ConverterBmp2Gif conv(nullptr, nullptr);
  Bytes gif;
  ASSERT_EQ(RunStage(conv, true, frame, gif), kConvOk);
  EXPECT_EQ(conv.extensions().size(), 1);
  GifFile g = DecodeWithGiflib(gif);
  ASSERT_TRUE(g.ok);
  ExpectSameImage(g, 0, im);
}
