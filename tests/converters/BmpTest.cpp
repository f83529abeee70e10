/*
 * Checks the BMP writer's size arithmetic and reader/writer round trips over Windows and OS/2
 * headers and 1-, 2-, 4-, 8- and 24-bit pixels. Hand-built files cover a zero colour count and
 * top-down rows, and patched headers must make the reader throw ConvFatalError. When ImageMagick
 * and PIL are installed, files are also exchanged with them in both directions. ReadBmp runs
 * BmpReader::Read over an in-memory file, and RgbOf flattens its output to RGB triples so that
 * every case can be compared with IndexedImage::Rgb.
 */
#include <gtest/gtest.h>

#include "ConvTestUtil.h"
#include "KvClient/converters/BmpReader.h"
#include "KvClient/converters/BmpWriter.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

// Holds the header info, colour map and pixel rows that BmpReader::Read fills.
struct Decoded {
  BmpInfo info;
  GifColorMap map;
  Array2D<std::uint8_t> rows;
};

// Takes the bytes by value so MemFile can point into a buffer that lives as long as the read does.
Decoded ReadBmp(Bytes bmp) {
  Decoded d;
  MemFile f(bmp.data(), static_cast<std::uint32_t>(bmp.size()));
  d.info = BmpReader::Read(f, d.map, true, d.rows);
  return d;
}

// RGB bytes of what the reader gave, through the colour map up to 8 bits.
Bytes RgbOf(const Decoded& d) {
  // In 24-bit images a row holds three bytes per pixel, copied as they are; otherwise each row
  // byte is an index into the colour map.
  Bytes rgb;
  for (long y = 0; y < d.info.height; ++y)
    for (long x = 0; x < d.info.width; ++x) {
      const std::uint8_t* row = d.rows[static_cast<std::size_t>(y)];
      if (d.info.bits == 24) {
        rgb.insert(rgb.end(), row + 3 * x, row + 3 * x + 3);
      } else {
        const int p = row[x];
        rgb.push_back(static_cast<std::uint8_t>(d.map.red[p]));
        rgb.push_back(static_cast<std::uint8_t>(d.map.green[p]));
        rgb.push_back(static_cast<std::uint8_t>(d.map.blue[p]));
      }
    }
  return rgb;
}

// Stores v little-endian over the four bytes starting at offset at: 0x01020304 becomes 04 03 02
// 01.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Stores the low 16 bits of v little-endian at offset at.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

TEST(BmpWriter, SizesFromHeaderValues) {
  // Rows are padded to whole 32-bit words: 5 pixels at 8 bits make 40 bits, which round up to 64
  // bits, or 8 bytes.
  EXPECT_EQ(BmpWriter::RowLength(3, 8), 4u);
  EXPECT_EQ(BmpWriter::RowLength(5, 8), 8u);
  EXPECT_EQ(BmpWriter::RowLength(1, 1), 4u);
  EXPECT_EQ(BmpWriter::RowLength(33, 1), 8u);
  EXPECT_EQ(BmpWriter::RowLength(3, 24), 12u);
  // Windows entries take 4 bytes and -1 asks for the full 2^bits table, giving 16 × 4 = 64; OS/2
  // entries take 3 bytes, giving 10 × 3 = 30.
  EXPECT_EQ(BmpWriter::ColorMapLength(BmpWriter::kWindows, 4, -1), 64u);
  EXPECT_EQ(BmpWriter::ColorMapLength(BmpWriter::kOs2, 8, 10), 30u);
  EXPECT_EQ(BmpWriter::ColorMapLength(BmpWriter::kWindows, 24, 10), 0u);
  EXPECT_EQ(BmpWriter::HeaderLength(BmpWriter::kWindows, 8, 256), 14u + 40 + 1024);
  // 14-byte file header, 12-byte OS/2 info header, 2 entries × 3 = 6 map bytes, and 2 rows of 8
  // bytes each (5 pixels at 8 bits padded).
  EXPECT_EQ(BmpWriter::FileLength(BmpWriter::kOs2, 5, 2, 8, 2), 14u + 12 + 6 + 16);
  // Header values near 2^32 do not wrap.
  EXPECT_EQ(BmpWriter::FileLength(BmpWriter::kWindows, 0xFFFFFFFFu, 0xFFFFFFFFu, 24, 0),
            54u + 0xFFFFFFFFull * (((0xFFFFFFFFull * 24 + 31) / 32) * 4));
}

// The cases include partial colour tables and widths that leave row padding, such as 33 pixels at
// 1 bit.
TEST(BmpReader, ReadsWhatTheWriterWrote) {
  struct Case {
    int type, bits, colors, width, height;
  } cases[] = {
      {BmpWriter::kWindows, 1, 2, 1, 1},  {BmpWriter::kWindows, 1, 2, 33, 7},  {BmpWriter::kWindows, 4, 16, 3, 5},
      {BmpWriter::kWindows, 4, 11, 9, 4}, {BmpWriter::kWindows, 8, 200, 3, 3}, {BmpWriter::kWindows, 8, 256, 5, 9},
      {BmpWriter::kWindows, 2, 4, 7, 3},  {BmpWriter::kOs2, 1, 2, 17, 2},      {BmpWriter::kOs2, 4, 16, 5, 5},
      {BmpWriter::kOs2, 8, 99, 31, 6},    {BmpWriter::kWindows, 24, 50, 6, 4}, {BmpWriter::kOs2, 24, 50, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " bits " << c.bits << " " << c.width << "x" << c.height);
    IndexedImage im = MakeImage(c.width, c.height, c.colors);
    Bytes bmp;
    // The 24-bit writer takes an RGB array, so the image is expanded first. The buffer gets 4
    // bytes per pixel plus 100 of headroom and is cut back to what was written.
    if (c.bits == 24) {
      // A true-colour picture of the image's colours.
      Array2D<std::uint8_t> rgb(static_cast<std::size_t>(c.width) * 3, static_cast<std::size_t>(c.height));
      Bytes src = im.Rgb();
      for (int y = 0; y < c.height; ++y)
        std::copy(src.begin() + y * c.width * 3, src.begin() + (y + 1) * c.width * 3, rgb[static_cast<std::size_t>(y)]);
      bmp.resize(static_cast<std::size_t>(c.width * c.height) * 4 + 100);
      MemFile f(bmp.data(), static_cast<std::uint32_t>(bmp.size()));
      BmpWriter::Write(f, c.type, 24, im.map, rgb, c.width, c.height);
      bmp.resize(f.place());
    } else {
      bmp = MakeBmp(im, c.type, c.bits);
    }
    // Expected map entries: none above 8 bits, the full 2^bits table for OS/2, and the used colour
    // count for Windows.
    const long entries = c.bits > 8 ? 0 : c.type == BmpWriter::kOs2 ? (1L << c.bits) : c.colors;
    EXPECT_EQ(bmp.size(), BmpWriter::FileLength(c.type, static_cast<std::uint64_t>(c.width),
                                                static_cast<std::uint64_t>(c.height), c.bits, entries));
    Decoded d = ReadBmp(bmp);
    EXPECT_EQ(d.info.type, c.type);
    EXPECT_EQ(d.info.width, c.width);
    EXPECT_EQ(d.info.height, c.height);
    EXPECT_EQ(d.info.bits, c.bits);
    // Indices can only be compared for paletted images; the RGB check below covers both kinds.
    if (c.bits <= 8) {
      // OS/2 headers have no colour count: the whole 2^bits table is announced.
      EXPECT_EQ(d.map.count, c.type == BmpWriter::kOs2 ? (1 << c.bits) : c.colors);
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) ASSERT_EQ(d.rows[static_cast<std::size_t>(y)][x], im.at(x, y));
    }
    EXPECT_EQ(RgbOf(d), im.Rgb());
  }
}

TEST(BmpReader, ColorsUsedZeroMeansTheWholeTable) {
  IndexedImage im = MakeImage(4, 2, 16);
  Bytes bmp(200, 0);
  MemFile f(bmp.data(), 200);
  // The pixels start after a 64-byte map (16 entries × 4), and two rows of 4 bytes follow them.
  BmpWriter::WriteFileHeader(f, 14 + 40 + 64 + 8, 14 + 40 + 64);
  BmpWriter::WriteInfoHeaderWindows(f, 4, 2, 4, 0);
  BmpWriter::WriteColorMap(f, BmpWriter::kWindows, im.map);
  // Rows go bottom row first, two 4-bit pixels per byte with the left pixel in the high nibble,
  // and 2 zero bytes pad each 2-byte row to 4.
  for (int y = 1; y >= 0; --y) {
    f.PutByte(im.at(0, y) << 4 | im.at(1, y));
    f.PutByte(im.at(2, y) << 4 | im.at(3, y));
    f.WriteLe16(0);
  }
  bmp.resize(f.place());
  Decoded d = ReadBmp(bmp);
  // A colour count of 0 in the header is read as the full 2^4 = 16 entry table.
  EXPECT_EQ(d.info.colors, 16);
  EXPECT_EQ(d.map.count, 16);
  EXPECT_EQ(RgbOf(d), im.Rgb());
}

TEST(BmpReader, TopDownWindowsBmp) {
  IndexedImage im = MakeImage(5, 4, 7);
  Bytes bmp = MakeBmp(im, BmpWriter::kWindows, 8);
  // Negate the height and store the rows top first.
  Put32(bmp, 22, static_cast<std::uint32_t>(-4));
  // 5 pixels at 8 bits pad to 8 bytes, so the last 32 bytes of the file are the 4 rows.
  const std::size_t off = bmp.size() - 4 * 8;
  Bytes rows(bmp.begin() + static_cast<long>(off), bmp.end());
  // Reverses the row order so the stored pixels match the negated height.
  for (int r = 0; r < 4; ++r) std::copy(rows.begin() + (3 - r) * 8, rows.begin() + (4 - r) * 8, bmp.begin() + static_cast<long>(off) + r * 8);
  Decoded d = ReadBmp(bmp);
  EXPECT_TRUE(d.info.top_down);
  EXPECT_EQ(RgbOf(d), im.Rgb());
}

TEST(BmpReader, RefusesBadHeadersCleanly) {
  // Each case copies this valid 4×3 8-bit Windows file and patches one header field, or cuts the
  // file short.
  const Bytes good = MakeBmp(MakeImage(4, 3, 10), BmpWriter::kWindows, 8);
  struct Case {
    const char* name;
    void (*patch)(Bytes&);
  } cases[] = {
      {"not a BMP", [](Bytes& b) { b[0] = 'X'; }},
      {"unknown info header", [](Bytes& b) { Put32(b, 14, 41); }},
      {"V5 info header", [](Bytes& b) { Put32(b, 14, 124); }},
      {"two planes", [](Bytes& b) { Put16(b, 26, 2); }},
      {"compressed", [](Bytes& b) { Put32(b, 30, 1); }},
      {"16 bits", [](Bytes& b) { Put16(b, 28, 16); }},
      {"32 bits", [](Bytes& b) { Put16(b, 28, 32); }},
      {"0 bits", [](Bytes& b) { Put16(b, 28, 0); }},
      {"pixel offset points back", [](Bytes& b) { Put32(b, 10, 20); }},
      {"pixel offset past the end", [](Bytes& b) { Put32(b, 10, 0xFFFFFFF0u); }},
      {"pixels cut short", [](Bytes& b) { b.pop_back(); }},
      {"headers cut short", [](Bytes& b) { b.resize(30); }},
      {"zero width", [](Bytes& b) { Put32(b, 18, 0); }},
      {"negative width", [](Bytes& b) { Put32(b, 18, static_cast<std::uint32_t>(-3)); }},
      {"zero height", [](Bytes& b) { Put32(b, 22, 0); }},
      {"width past GIF's range", [](Bytes& b) { Put32(b, 18, 70000); }},
      {"most negative height", [](Bytes& b) { Put32(b, 22, 0x80000000u); }},
      {"too many pixels", [](Bytes& b) { Put32(b, 18, 65535); Put32(b, 22, 65535); }},
      {"huge colour count", [](Bytes& b) { Put32(b, 46, 0xFFFFFFFFu); }},
  };
  // The refused reads run with the diagnostic stream turned off, and stderr is restored
  // afterwards.
  ConvSupport::SetDiagnosticStream(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    c.patch(bad);
    EXPECT_THROW(ReadBmp(bad), ConvFatalError);
  }
  ConvSupport::SetDiagnosticStream(stderr);
  // The unpatched file must still read, which shows that each throw comes from its patch.
  EXPECT_NO_THROW(ReadBmp(good));
}

// BMPs written by ImageMagick and PIL read as those tools read them.
TEST(BmpReader, ReadsBmpsOfOtherWriters) {
  const bool magick = HasProgram("/usr/bin/convert");
  const bool pil = HasPil();
  // The test is skipped unless both tools are present.
  if (!magick || !pil) GTEST_SKIP() << "needs ImageMagick (/usr/bin/convert) and PIL (/usr/bin/python3, python3-pil)";
  kvtest::TempDir dir("bmppeers");
  struct Case {
    const char* name;
    int colors;
    bool imagemagick;
    const char* how;  // convert's output prefix and options, or PIL's mode
    int type;
    bool exact;  // the writer keeps the colours
  } cases[] = {
      {"IM Windows palette", 12, true, "-type Palette BMP3:", BmpWriter::kWindows, true},
      {"IM Windows two colours", 2, true, "-type Palette BMP3:", BmpWriter::kWindows, true},
      {"IM Windows true colour", 40, true, "-type TrueColor BMP3:", BmpWriter::kWindows, true},
      {"IM OS/2 palette", 12, true, "-type Palette BMP2:", BmpWriter::kOs2, true},
      {"IM OS/2 true colour", 40, true, "-type TrueColor BMP2:", BmpWriter::kOs2, true},
      {"PIL palette", 12, false, "P", BmpWriter::kWindows, true},
      {"PIL grey", 12, false, "L", BmpWriter::kWindows, false},
      {"PIL bilevel", 12, false, "1", BmpWriter::kWindows, false},
      {"PIL true colour", 40, false, "RGB", BmpWriter::kWindows, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedImage im = MakeImage(23, 11, c.colors);
    const auto ppm = dir.path() / ("in" + std::to_string(n) + ".ppm");
    const auto bmp = dir.path() / ("out" + std::to_string(n++) + ".bmp");
    WritePpm(ppm, im);
    // ImageMagick picks its format from the BMP2:/BMP3: prefix on the output path; the PIL route
    // passes the mode as a separate argument. All paths are single-quoted.
    const std::string cmd = c.imagemagick
                                ? "/usr/bin/convert '" + ppm.string() + "' " + c.how + "'" + bmp.string() + "'"
                                : Peer() + " to-bmp '" + ppm.string() + "' " + c.how + " '" + bmp.string() + "'";
    ASSERT_EQ(RunCommand(cmd + " 2>&1"), 0) << cmd;
    Bytes file = ReadFile(bmp);
    ASSERT_GT(file.size(), 30u);
    // Byte 14 is the low byte of the info header size: 12 for OS/2 and 40 for Windows.
    EXPECT_EQ(file[14], c.type == BmpWriter::kOs2 ? 12 : 40);
    Decoded d = ReadBmp(file);
    EXPECT_EQ(d.info.type, c.type);
    EXPECT_EQ(d.info.width, 23);
    EXPECT_EQ(d.info.height, 11);
    PeerImage peer = ReadWithPil(bmp);
    // The reader must always agree with PIL's reading of the same file.
    EXPECT_EQ(RgbOf(d), peer.rgb);
    // The grey and bilevel PIL modes change the colours, so only the exact cases are compared with
    // the source image.
    if (c.exact) {
      EXPECT_EQ(RgbOf(d), im.Rgb());
    }
  }
}

// PIL reads the BMPs we write.
TEST(BmpWriter, OtherReadersReadOurBmps) {
  if (!HasPil()) GTEST_SKIP() << "needs PIL (/usr/bin/python3, python3-pil)";
  kvtest::TempDir dir("bmpours");
  struct Case {
    int type, bits, colors, width, height;
  } cases[] = {{BmpWriter::kWindows, 1, 2, 19, 5}, {BmpWriter::kWindows, 4, 13, 7, 6},
               {BmpWriter::kWindows, 8, 256, 33, 9}, {BmpWriter::kOs2, 8, 77, 10, 4}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " bits " << c.bits);
    IndexedImage im = MakeImage(c.width, c.height, c.colors, 7);
    const auto path = dir.path() / ("ours" + std::to_string(n++) + ".bmp");
    WriteFile(path, MakeBmp(im, c.type, c.bits));
    // PIL's width, height and RGB pixels must match what was written.
    PeerImage peer = ReadWithPil(path);
    EXPECT_EQ(peer.width, c.width);
    EXPECT_EQ(peer.height, c.height);
    EXPECT_EQ(peer.rgb, im.Rgb());
  }
}
