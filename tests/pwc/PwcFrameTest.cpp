/*
 * Checks the frame head writer and reader: the exact bytes of the fixed head, records and palette,
 * the fields read back, kTruncated on short input and kBadMagic on a foreign magic, the rules for
 * damaged heads, the byte only the GIF path carries, and BMP row padding.
 */
#include "KvClient/converters/pwc/PwcFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::pwc {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PwcFrame, HeadLayout) {
  PwcFrameHead head;
  head.rows = 0x0102;
  head.width = 0x0304;
  head.bits = 4;
  head.flags = kPwcFlagPalette;
  // Each record is written as 0x21, its data length and its label, then its data: 3 + 5 bytes for
  // the first and 3 for the empty one, which is the extraSize of 11 read back below.
  head.records = {{249, {4, 1, 10, 0, 3}}, {1, {}}};
  head.paletteBgr = {{1, 2, 3}, {4, 5, 6}};
  const Bytes b = WritePwcFrameHead(head, true);
  const Bytes want = {'4', 'y', 'V', 'a', 0x02, 0x01, 0x04, 0x03, 4, 1, 0, 0, 2, 0, 11, 0,  // fixed head
                      0x21, 5, 249, 4, 1, 10, 0, 3, 0x21, 0, 1,                              // records
                      2, 0, 1, 2, 3, 4, 5, 6};                                              // palette
  EXPECT_EQ(b, want);
  PwcFrameHead back;
  size_t n = 0;
  ASSERT_EQ(ReadPwcFrameHead(b, kPwcMagic, true, back, n), PwcHeadStatus::kOk);
  EXPECT_EQ(n, b.size());
  EXPECT_EQ(back.rows, 0x0102);
  EXPECT_EQ(back.width, 0x0304);
  EXPECT_EQ(back.extraSize, 11);
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[0].data, head.records[0].data);
  EXPECT_EQ(back.declaredColours, 2);
  EXPECT_EQ(back.paletteBgr, head.paletteBgr);
  // Every shorter prefix is cut short, never read past.
  for (size_t k = 0; k < b.size(); ++k) {
    // Every prefix, the empty one included, must report kTruncated.
    const Bytes cut(b.begin(), b.begin() + k);
    EXPECT_EQ(ReadPwcFrameHead(cut, kPwcMagic, true, back, n), PwcHeadStatus::kTruncated) << k;
  }
  EXPECT_EQ(ReadPwcFrameHead(b, kPwcOldMagic, true, back, n), PwcHeadStatus::kBadMagic);
}

TEST(PwcFrame, RecordsStopAtOtherByteAndPaletteCountIsCapped) {
  // After the one record the next byte is not 0x21, so record reading stops there although the
  // fixed head declares five.
  Bytes b = {'4', 'y', 'V', 'a', 1, 0, 1, 0, 8, 1, 0, 0, 5, 0, 0, 0,  // five records declared
             0x21, 1, 7, 9,                                           // one given
             0x2C, 0x01};                                             // palette count 0x012C = 300
  // Exactly 256 BGR triples follow, so n equal to the whole size shows the count of 300 read as
  // 256 and only that many colours consumed.
  for (int i = 0; i < 256 * 3; ++i) b.push_back(static_cast<uint8_t>(i));
  PwcFrameHead head;
  size_t n = 0;
  ASSERT_EQ(ReadPwcFrameHead(b, kPwcMagic, true, head, n), PwcHeadStatus::kOk);
  ASSERT_EQ(head.records.size(), 1u);
  EXPECT_EQ(head.records[0].label, 7);
  EXPECT_EQ(head.declaredColours, 256);
  EXPECT_EQ(n, b.size());
}

TEST(PwcFrame, ColourCountByteOnlyOnTheGifPath) {
  PwcFrameHead head;
  head.rows = head.width = 1;
  head.bits = 8;
  head.declaredColours = 77;
  const Bytes gif = WritePwcFrameHead(head, true);
  const Bytes movie = WritePwcFrameHead(head, false);
  // The GIF path writes the declared colour count as one extra byte, which reads back as 77 with
  // no palette because the palette flag is unset.
  EXPECT_EQ(gif.size(), movie.size() + 1);
  PwcFrameHead back;
  size_t n = 0;
  ASSERT_EQ(ReadPwcFrameHead(gif, kPwcMagic, true, back, n), PwcHeadStatus::kOk);
  EXPECT_EQ(back.declaredColours, 77);
  EXPECT_FALSE(back.hasPalette());
  ASSERT_EQ(ReadPwcFrameHead(movie, kPwcMagic, false, back, n), PwcHeadStatus::kOk);
  EXPECT_EQ(n, movie.size());
}

TEST(PwcFrame, BmpRowBytes) {
  // Rows pad to a multiple of four bytes: 9 pixels at 4 bits take 36 bits, which is 5 bytes,
  // padded to 8.
  EXPECT_EQ(BmpRowBytes(3, 8), 4u);
  EXPECT_EQ(BmpRowBytes(5, 8), 8u);
  EXPECT_EQ(BmpRowBytes(9, 1), 4u);
  EXPECT_EQ(BmpRowBytes(9, 4), 8u);
  EXPECT_EQ(BmpRowBytes(65535, 8), 65536u);
}

}  // namespace
}  // namespace kv::pwc
