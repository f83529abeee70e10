// The movie converter on containers built here: the container walk, deflated
// chunks, lossless bitmaps from PWC frames, JPEG bitmaps through a stand-in
// JPEG 2000 decoder, and the SWF header's length. libjpeg's decompressor and
// zlib check the bitmaps.
#include <gtest/gtest.h>

#include "SwfTestSupport.h"

using namespace swftest;

namespace {

// This is one mebibyte of output room (1 << 20 = 1048576 bytes), more than any movie built here
// needs, so only the room tests see a short output buffer.
constexpr std::size_t kRoom = 1 << 20;

// Joins the parts in order; it builds expected outputs and containers that carry extra bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

// Writes the byte count into bytes 4..7 as a little-endian word, where the SWF header keeps the
// file length; for example, a 48-byte movie gets 48, 0, 0, 0. Inputs under 8 bytes are returned
// unchanged, matching the converter case with a short output.
Bytes Patched(Bytes swf) {
  if (swf.size() >= 8) {
    const auto n = static_cast<std::uint32_t>(swf.size());
    for (int i = 0; i < 4; ++i) swf[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return swf;
}

// Deterministic filler: byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17, and so on.
Bytes Tail(std::size_t n, std::uint8_t seed) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 7));
  return b;
}

TEST(ConverterKvSwf2Swf, ContainerWalk) {
  const Bytes start = SwfStart();
  const Bytes rest = Tail(40, 3);
  // One byte of the deflated chunk is flipped and its last three bytes are cut, so that zlib must
  // reject it.
  Bytes brokenZlib = Deflate(rest);
  brokenZlib[brokenZlib.size() / 2] ^= 0x55;
  brokenZlib.resize(brokenZlib.size() - 3);
  struct Case {
    const char* name;
    Bytes container;
    int code;
    Bytes output;     // when code is 0
    std::uint32_t in; // total_in when code is 0
  };
  const Bytes twoChunks = Container().Chunk(start).Chunk(rest).End().bytes;
  const Bytes withTrailer = Concat({Container().Chunk(start).End().bytes, Bytes{100, 1, 0}});
  // The expected total_in values follow the layout these cases imply: the magic takes 4 bytes, and
  // each tag has 5 header bytes (a code byte and a 32-bit length) before its body, so magic plus
  // end tag is 9. A value of 0 means total_in is not checked.
  const Case cases[] = {
      {"magic and end tag", Container().End().bytes, kConvOk, {}, 9},
      {"magic only", Container().bytes, kConvOk, {}, 4},
      {"wrong magic", Bytes{'K', 'W', 0, 0, 0, 0, 0, 0, 0}, kConvBadContainer, {}, 0},
      {"short magic", Bytes{'K', 'V', 0}, kConvBadContainer, {}, 0},
      {"empty", Bytes{}, kConvBadContainer, {}, 0},
      {"two chunks and end", twoChunks, kConvOk, Patched(Concat({start, rest})),
       static_cast<std::uint32_t>(twoChunks.size())},
      {"no end tag", Container().Chunk(start).Chunk(rest).bytes, kConvOk, Patched(Concat({start, rest})),
       static_cast<std::uint32_t>(Container().Chunk(start).Chunk(rest).bytes.size())},
      {"tags 6 and 8 and an unknown code give nothing",
       Container().Chunk(start).Tag(6, Tail(9, 1)).Tag(8, Tail(3, 2)).Tag(77, Tail(5, 9)).Chunk(rest).End().bytes,
       kConvOk, Patched(Concat({start, rest})), 0},
      {"input after the end tag is not read", withTrailer, kConvOk, Patched(start),
       static_cast<std::uint32_t>(withTrailer.size() - 3)},
      {"end tag with payload", Container().Chunk(start).Tag(0, Tail(4, 0)).Chunk(rest).bytes, kConvOk,
       Patched(start), 0},
      {"output under 8 bytes keeps its bytes", Container().Chunk(Bytes{'F', 'W', 'S', 6, 9}).End().bytes, kConvOk,
       Bytes{'F', 'W', 'S', 6, 9}, 0},
      {"tag longer than the input", Concat({Container().Chunk(start).bytes, Bytes{100, 50, 0, 0, 0, 1, 2}}),
       kConvBadContainer, {}, 0},
      {"huge tag length", Concat({Container().bytes, Bytes{6, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}}), kConvBadContainer,
       {}, 0},
      {"length word cut", Concat({Container().bytes, Bytes{100, 1, 0}}), kConvBadContainer, {}, 0},
      {"broken zlib chunk", Container().Chunk(start).Tag(100, brokenZlib).End().bytes, kConvBadContainer, {}, 0},
      {"lossless tag without its id", Container().Chunk(start).Tag(20, Bytes{7}).End().bytes, kConvBadContainer,
       {}, 0},
      {"jpeg tag without its id", Container().Chunk(start).Tag(21, Bytes{}).End().bytes, kConvBadContainer, {}, 0},
      {"alpha tag without its size word", Container().Chunk(start).Tag(35, Bytes{1, 0, 9, 0}).End().bytes,
       kConvBadContainer, {}, 0},
      {"code-stream size beyond its tag",
       Container().Chunk(start).Tag(35, Bytes{1, 0, 5, 0, 0, 0, 1, 2, 3, 4}).End().bytes, kConvBadContainer, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Convert(c.container, kRoom);
    ASSERT_EQ(o.code, c.code);
    if (c.code == kConvOk) {
      EXPECT_EQ(o.out, c.output);
      EXPECT_EQ(o.after.total_out, c.output.size());
      // Accounting must agree: the bytes written equal both the drop in avail_out and the advance
      // of next_out. avail_in ends at 0 and next_in moves past the whole input even when bytes
      // after the end tag are left out of total_in.
      EXPECT_EQ(o.before.avail_out - o.after.avail_out, o.after.total_out);
      EXPECT_EQ(o.after.avail_in, 0u);
      EXPECT_EQ(o.after.next_in, o.before.next_in + o.before.avail_in);
      EXPECT_EQ(o.after.next_out, o.before.next_out + o.after.total_out);
      if (c.in) {
        EXPECT_EQ(o.after.total_in, c.in);
      }
    } else {
      EXPECT_EQ(std::memcmp(&o.after, &o.before, sizeof(ConvStream)), 0) << "a failed run hands the record back";
    }
  }
}

struct LosslessCase {
  const char* name;
  int width, height, bits, colours;
  bool palette;
};

// The lossless tag of the output for one PWC frame: header, fields, and the
// inflated table and rows against the picture.
void ExpectLosslessTag(const Bytes& swf, const SwfTag& tag, std::uint32_t id, const Picture& p) {
  ASSERT_EQ(tag.code, 20);
  // A lossless tag body holds a 2-byte id, a format byte, a 2-byte width, a 2-byte height and a
  // table-size byte, 8 bytes in all, before the deflated data.
  ASSERT_GE(tag.length, 8u);
  EXPECT_EQ(Le16(swf, tag.body), id);
  EXPECT_EQ(swf[tag.body + 2], 3) << "colour-mapped format";
  EXPECT_EQ(Le16(swf, tag.body + 3), static_cast<std::uint32_t>(p.width));
  EXPECT_EQ(Le16(swf, tag.body + 5), static_cast<std::uint32_t>(p.height));
  // Without a palette the converter must supply a default table. That is 256 greys for 8 bits, 16
  // greys spaced by 16 from 8 for 4 bits (8, 24, ..., 248), and white then black for 1 bit.
  std::vector<std::array<std::uint8_t, 3>> table = p.rgb;
  if (table.empty()) {
    if (p.bits == 8)
      for (int i = 0; i < 256; ++i) table.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    else if (p.bits == 4)
      for (int i = 0; i < 16; ++i) table.push_back({std::uint8_t(8 + 16 * i), std::uint8_t(8 + 16 * i), std::uint8_t(8 + 16 * i)});
    else
      table = {{255, 255, 255}, {0, 0, 0}};
  }
  // The table-size byte stores the entry count minus one, so 256 entries are stored as 255.
  EXPECT_EQ(swf[tag.body + 7] + 1u, table.size());
  // Each row of indices is padded to a multiple of 4 bytes; a width of 37 gives (37 + 3) / 4 * 4 =
  // 40 bytes per row, 3 of them zero.
  const std::size_t rowBytes = (static_cast<std::size_t>(p.width) + 3) / 4 * 4;
  Bytes expected;
  for (const auto& c : table) expected.insert(expected.end(), c.begin(), c.end());
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) expected.push_back(p.pixels[static_cast<std::size_t>(y) * p.width + x]);
    expected.resize(expected.size() + rowBytes - p.width, 0);
  }
  // The table and rows are compared after inflating, so any valid deflate encoding of them passes.
  EXPECT_EQ(Inflate(swf.data() + tag.body + 8, tag.length - 8, expected.size()), expected);
}

TEST(ConverterKvSwf2Swf, LosslessBitmapsFromPwcFrames) {
  // The widths 37, 13, 29, 9 and 5 need row padding and 16 does not; the one-pixel picture is the
  // smallest possible case.
  const LosslessCase cases[] = {
      {"8 bits with palette", 37, 21, 8, 200, true},
      {"8 bits default greys", 16, 9, 8, 256, false},
      {"4 bits with palette", 13, 7, 4, 11, true},
      {"4 bits default greys", 5, 5, 4, 16, false},
      {"1 bit with palette", 29, 10, 1, 2, true},
      {"1 bit default white and black", 9, 3, 1, 2, false},
      {"one pixel", 1, 1, 8, 1, true},
  };
  for (const LosslessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture p = MakePicture(c.width, c.height, c.bits, c.colours, c.palette, 7);
    const Bytes start = SwfStart();
    const Bytes after = Tail(12, 0x20);
    const Outcome o =
        Convert(Container().Chunk(start).Tag(20, WithId(0x1234, PwcFrame(p))).Chunk(after).End().bytes, kRoom);
    ASSERT_EQ(o.code, kConvOk);
    ASSERT_GE(o.out.size(), start.size() + after.size());
    // The header's length word must be rewritten to the final size, which now includes the added
    // tag.
    EXPECT_EQ(Le32(o.out, 4), o.out.size());
    std::vector<SwfTag> tags;
    // The bytes of the tag stand between the two chunks.
    Bytes movie(o.out.begin() + static_cast<std::ptrdiff_t>(start.size()),
                o.out.end() - static_cast<std::ptrdiff_t>(after.size()));
    ASSERT_TRUE(WalkSwfTags(movie, 0, tags));
    ASSERT_EQ(tags.size(), 1u);
    // Read as a little-endian 16-bit tag header, 0x053F is 20 << 6 | 0x3F: code 20 in the upper
    // ten bits, and 0x3F in the lower six marks a 32-bit length that follows.
    EXPECT_EQ(movie[0], 0x3F);
    EXPECT_EQ(movie[1], 0x05);
    ExpectLosslessTag(movie, tags[0], 0x1234, p);
    // The chunk after the tag must be copied unchanged to the very end of the output.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), o.out.end() - static_cast<std::ptrdiff_t>(after.size())));
  }
}

// A bitmap that cannot be converted is dropped; the next tag starts where it would have.
TEST(ConverterKvSwf2Swf, FailedBitmapsAreDroppedWithoutATrace) {
  const Picture p = MakePicture(20, 10, 8, 30, true, 3);
  Bytes cut = PwcFrame(p);
  // Cutting 6 bytes leaves a frame shorter than it declares, and flipping the low bit of the first
  // byte spoils its magic.
  cut.resize(cut.size() - 6);
  Bytes badMagic = PwcFrame(p);
  badMagic[0] ^= 1;
  Bytes emptyPalette = PwcFrame(MakePicture(4, 4, 8, 1, true, 0));
  emptyPalette[16] = emptyPalette[17] = 0;  // the palette count
  const Bytes start = SwfStart();
  const Bytes after = Tail(10, 0x50);
  struct Case {
    const char* name;
    int code;
    Bytes payload;
  };
  const Case cases[] = {
      {"pwc frame cut short", 20, WithId(1, cut)},
      {"pwc frame with a wrong magic", 20, WithId(1, badMagic)},
      {"pwc frame with an empty palette", 20, WithId(1, emptyPalette)},
      {"pwc frame of zero bytes", 20, WithId(1, {})},
      {"jpeg decoder error", 21, WithId(2, Bytes{'E', 1, 2, 3})},
      {"jpeg decoder throws", 21, WithId(2, Bytes{'X'})},
      {"jpeg of zero bytes", 21, WithId(2, {})},
      {"alpha jpeg decoder error", 35, Concat({WithId(3, Bytes{3, 0, 0, 0, 'E', 0, 0}), Tail(5, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenRaw is passed as the decoder for tags 21 and 35; going by the case names, a stream
    // starting with 'E' makes it report an error and 'X' makes it throw.
    const Outcome o = Convert(Container().Chunk(start).Tag(c.code, c.payload).Chunk(after).End().bytes, kRoom, OpenRaw);
    ASSERT_EQ(o.code, kConvOk);
    // A failed bitmap adds no bytes at all, so the output is exactly the two chunks with the
    // length patched.
    EXPECT_EQ(o.out, Patched(Concat({start, after})));
  }
}

// Without a JPEG 2000 decoder in the build the JPEG bitmaps are dropped, the rest converted.
TEST(ConverterKvSwf2Swf, JpegBitmapsWithTheEnginesJpeg2000Converter) {
  const Bytes start = SwfStart();
  const Picture p = MakePicture(6, 6, 8, 10, true, 1);
  const Bytes container =
      Container().Chunk(start).Tag(21, WithId(2, RawImage(8, 8, 3, 0))).Tag(20, WithId(4, PwcFrame(p))).End().bytes;
  // No decoder is passed here, so the JPEG tag is left to the engine's own converter.
  const Outcome o = Convert(container, kRoom);
  ASSERT_EQ(o.code, kConvOk);
  std::vector<SwfTag> tags;
  ASSERT_TRUE(WalkSwfTags(o.out, start.size(), tags));
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back().code, 20);
  // When the engine has no JPEG 2000 converter, only the lossless tag may remain; otherwise the
  // test checks only that the lossless tag comes last.
  ConverterJ2k2Jpeg* j2k = initConverterJ2k2Jpeg(nullptr, nullptr);
  if (!j2k) {
    EXPECT_EQ(tags.size(), 1u);
  }
  freeConverterJ2k2Jpeg(j2k);
}

// The raw image keeps its width, height and component count in bytes 3, 4 and 5 and its samples
// from byte 6 on; the JPEG must decode to the same size and shape.
void ExpectJpegOf(const Bytes& jpeg, const Bytes& raw) {
  Decoded d;
  ASSERT_TRUE(DecodeJpeg(jpeg, d));
  ASSERT_EQ(d.width, raw[3]);
  ASSERT_EQ(d.height, raw[4]);
  ASSERT_EQ(d.components, raw[5]);
  ASSERT_EQ(d.pixels.size() + 6, raw.size());
  double err = 0;
  for (std::size_t i = 0; i < d.pixels.size(); ++i) err += std::abs(int(d.pixels[i]) - int(raw[6 + i]));
  // A mean absolute error under 6 per sample allows for lossy JPEG coding but catches a wrong or
  // shifted image.
  EXPECT_LT(err / static_cast<double>(d.pixels.size()), 6.0);
}

TEST(ConverterKvSwf2Swf, JpegBitmapsAndAlpha) {
  const Bytes start = SwfStart();
  const Bytes colour = RawImage(24, 16, 3, 5);
  const Bytes grey = RawImage(9, 17, 1, 9);
  // The alpha data is 9 * 17 = 153 deflated bytes, one for each pixel of the grey image.
  const Bytes alpha = Deflate(Tail(9 * 17, 0x80));
  Bytes alphaPayload = WithId(0x0203, {});
  // The tag 35 payload is built as a 2-byte id, a 32-bit size of the image stream, the stream, and
  // then the alpha data.
  Put32(alphaPayload, static_cast<std::uint32_t>(grey.size()));
  Append(alphaPayload, grey);
  Append(alphaPayload, alpha);
  const Bytes after = Tail(6, 1);
  const Outcome o = Convert(
      Container().Chunk(start).Tag(21, WithId(0x0102, colour)).Tag(35, alphaPayload).Chunk(after).End().bytes, kRoom,
      OpenRaw);
  ASSERT_EQ(o.code, kConvOk);
  EXPECT_EQ(Le32(o.out, 4), o.out.size());
  // Only the after chunk follows the bitmaps, so cutting it off leaves the start chunk and the two
  // tags.
  Bytes movie(o.out.begin(), o.out.end() - static_cast<std::ptrdiff_t>(after.size()));
  std::vector<SwfTag> tags;
  ASSERT_TRUE(WalkSwfTags(movie, start.size(), tags));
  ASSERT_EQ(tags.size(), 2u);

  // 0x7F, 0x05 is the long tag header for code 21 (0x057F = 21 << 6 | 0x3F).
  EXPECT_EQ(movie[start.size()], 0x7F);
  EXPECT_EQ(movie[start.size() + 1], 0x05);
  ASSERT_EQ(tags[0].code, 21);
  EXPECT_EQ(Le16(movie, tags[0].body), 0x0102u);
  const Bytes jpeg(movie.begin() + static_cast<std::ptrdiff_t>(tags[0].body + 2),
                   movie.begin() + static_cast<std::ptrdiff_t>(tags[0].body + tags[0].length));
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  ExpectJpegOf(jpeg, colour);

  const std::size_t t35 = tags[0].body + tags[0].length;
  // 0xFF, 0x08 is the long tag header for code 35 (0x08FF = 35 << 6 | 0x3F).
  EXPECT_EQ(movie[t35], 0xFF);
  EXPECT_EQ(movie[t35 + 1], 0x08);
  ASSERT_EQ(tags[1].code, 35);
  EXPECT_EQ(Le16(movie, tags[1].body), 0x0203u);
  const std::uint32_t jpegSize = Le32(movie, tags[1].body + 2);
  // The extra 6 bytes are the 2-byte id and the 4-byte size word; the alpha data must keep its
  // original length and is checked byte for byte at the end of the movie.
  ASSERT_EQ(tags[1].length, jpegSize + 6 + alpha.size());
  const Bytes jpeg3(movie.begin() + static_cast<std::ptrdiff_t>(tags[1].body + 6),
                    movie.begin() + static_cast<std::ptrdiff_t>(tags[1].body + 6 + jpegSize));
  // A tables-only stream (SOI, tables, EOI), then the image without tables.
  std::size_t eoi = 0;
  // The search starts at index 2 to skip the leading SOI marker (0xFF 0xD8) and stops at the first
  // EOI marker (0xFF 0xD9).
  for (std::size_t i = 2; i + 1 < jpeg3.size() && !eoi; ++i)
    if (jpeg3[i] == 0xFF && jpeg3[i + 1] == 0xD9) eoi = i;
  ASSERT_GT(eoi, 0u);
  ASSERT_GE(jpeg3.size(), eoi + 4);
  EXPECT_EQ(jpeg3[eoi + 2], 0xFF);
  EXPECT_EQ(jpeg3[eoi + 3], 0xD8);
  const Bytes tablesPart(jpeg3.begin(), jpeg3.begin() + static_cast<std::ptrdiff_t>(eoi));
  // 0xFF 0xC0 is the baseline frame-header marker, which must not appear in a part that should
  // carry only tables.
  for (std::size_t i = 0; i + 1 < tablesPart.size(); ++i)
    EXPECT_FALSE(tablesPart[i] == 0xFF && tablesPart[i + 1] == 0xC0) << "no frame header in the tables stream";
  // The whole stream, tables first and image second, is handed to the JPEG decoder as one.
  ExpectJpegOf(jpeg3, grey);
  EXPECT_TRUE(std::equal(alpha.begin(), alpha.end(), movie.end() - static_cast<std::ptrdiff_t>(alpha.size())));
}

// A movie of every kind of tag, for the truncation and room tests.
Bytes FullContainer() {
  const Picture p = MakePicture(11, 7, 4, 9, true, 2);
  Bytes alphaPayload = WithId(9, {});
  const Bytes grey = RawImage(5, 4, 1, 2);
  Put32(alphaPayload, static_cast<std::uint32_t>(grey.size()));
  Append(alphaPayload, grey);
  Append(alphaPayload, Deflate(Tail(20, 1)));
  // The movie covers each converted code (20, 21 and 35), a tag that produces nothing (8), and
  // chunks before and after them.
  return Container()
      .Chunk(SwfStart())
      .Tag(20, WithId(1, PwcFrame(p)))
      .Tag(8, Tail(4, 4))
      .Tag(21, WithId(2, RawImage(6, 5, 3, 1)))
      .Tag(35, alphaPayload)
      .Chunk(Tail(30, 2))
      .End()
      .bytes;
}

// Every prefix of a movie converts or fails cleanly, never reading past its end.
TEST(ConverterKvSwf2Swf, EveryPrefixEndsCleanly) {
  const Bytes full = FullContainer();
  // The whole container must convert, so any failure of a prefix can come only from the cut.
  const Outcome whole = Convert(full, kRoom, OpenRaw);
  ASSERT_EQ(whole.code, kConvOk);
  // n runs from 0 up to one byte short of the full container.
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Outcome o = Convert(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), kRoom, OpenRaw);
    ASSERT_TRUE(o.code == kConvOk || o.code == kConvBadContainer) << o.code;
    if (o.code == kConvOk) {
      // A prefix may only produce less output than the whole, and total_out must match what was
      // written.
      EXPECT_LE(o.out.size(), whole.out.size());
      EXPECT_EQ(o.after.total_out, o.out.size());
    } else {
      EXPECT_EQ(std::memcmp(&o.after, &o.before, sizeof(ConvStream)), 0);
    }
  }
}

// With every output room from none to enough: a clean result, never a write past the room.
TEST(ConverterKvSwf2Swf, EveryOutputRoomEndsCleanly) {
  const Bytes full = FullContainer();
  const Outcome whole = Convert(full, kRoom, OpenRaw);
  ASSERT_EQ(whole.code, kConvOk);
  // The room grows one byte at a time, from 0 to exactly the full output size.
  for (std::size_t room = 0; room <= whole.out.size(); ++room) {
    SCOPED_TRACE(room);
    const Outcome o = Convert(full, room, OpenRaw);
    ASSERT_TRUE(o.code == kConvOk || o.code == kConvBadContainer) << o.code;
    if (o.code == kConvOk) {
      EXPECT_LE(o.out.size(), room);
      ASSERT_GE(o.out.size(), 8u);
      EXPECT_EQ(Le32(o.out, 4), o.out.size());
    }
  }
  // With exactly the room the full output needs, the result must be byte-identical to the one made
  // with a mebibyte of room.
  EXPECT_EQ(Convert(full, whole.out.size(), OpenRaw).out, whole.out);
}

// Bytes flipped at random: clean results only.
TEST(ConverterKvSwf2Swf, CorruptContainersEndCleanly) {
  const Bytes full = FullContainer();
  // The fixed seed makes the 400 rounds the same on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    Bytes b = full;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Positions start at 4, so the container magic in the first four bytes stays intact and the
    // walk always gets past the magic check.
    for (int i = 0; i < flips; ++i) b[4 + rng() % (b.size() - 4)] = static_cast<std::uint8_t>(rng());
    const Outcome o = Convert(b, 4096, OpenRaw);
    ASSERT_TRUE(o.code == kConvOk || o.code == kConvBadContainer) << o.code;
  }
}

TEST(ConverterKvSwf2Swf, EngineFunctions) {
  // A null converter is refused, whether or not a stream is given, and the stream is left
  // untouched.
  EXPECT_EQ(convertKvSwf2Swf(nullptr, nullptr), kConvNoConverter);
  ConvStream s;
  // These 9 bytes match the magic-and-end-tag container: the 4-byte magic, then an end tag of code
  // 0 with a zero length.
  std::uint8_t in[9] = {'K', 'V', 0, 0, 0, 0, 0, 0, 0};
  s.next_in = in;
  s.avail_in = 9;
  const ConvStream given = s;
  EXPECT_EQ(convertKvSwf2Swf(nullptr, &s), kConvNoConverter);
  EXPECT_EQ(std::memcmp(&s, &given, sizeof s), 0);
  // Freeing a null converter must be accepted.
  freeConverterKvSwf2Swf(nullptr);

  ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->param(), 1);
  const std::int32_t defaults[6] = {1, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(c->options().words, defaults, sizeof defaults), 0);
  // No output room at all: a movie of no bytes is still a movie.
  EXPECT_EQ(convertKvSwf2Swf(c, &s), kConvOk);
  // All 9 input bytes still count as read, although nothing was written.
  EXPECT_EQ(s.total_out, 0u);
  EXPECT_EQ(s.total_in, 9u);
  freeConverterKvSwf2Swf(c);
}

}  // namespace

// The bitmaps of one movie share one sample budget of the container's size: ten
// tags of 90 bytes, each declaring an 8192x8192 colour image, are all dropped
// before any decoding (unbounded, the container cost half a minute).
TEST(ConverterKvSwf2Swf, BitmapsBeyondTheMoviesSampleBudgetAreDropped) {
  // The size is asserted first, because the budget result depends on this exact file.
  const Bytes code_stream = ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/malformed/declared-large-88b.j2k");
  ASSERT_EQ(code_stream.size(), 88u);
  const Bytes start = SwfStart();
  Container c;
  c.Chunk(start);
  for (int id = 1; id <= 10; ++id) c.Tag(21, WithId(id, code_stream));
  const Outcome o = Convert(c.End().bytes, kRoom);
  ASSERT_EQ(o.code, kConvOk);
  std::vector<SwfTag> tags;
  ASSERT_TRUE(WalkSwfTags(o.out, start.size(), tags));
  // All ten tags are dropped, so no tag follows the start chunk.
  EXPECT_TRUE(tags.empty()) << "no bitmap tag was written";
}
