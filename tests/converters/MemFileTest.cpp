/*
 * MemFile serves a caller's fixed buffer as a file-like stream: reads, writes, seeks and formatted
 * output stop at the buffer's end and report failure as -1, nullptr or a short count. Further
 * tests cover the ConvSupport helpers MaxvalToBits and Array2D. BitWriter and BitReader are
 * checked by writing values through one MemFile and reading them back through another over the
 * same bytes.
 */
#include "KvClient/converters/MemFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KvClient/converters/BitReader.h"
#include "KvClient/converters/ConvSupport.h"

TEST(MemFile, EmptyStreamFailsEveryByteOperation) {
  std::uint8_t dummy = 0;
  MemFile f(&dummy, 0);
  EXPECT_EQ(f.GetByte(), -1);
  EXPECT_EQ(f.PutByte(7), -1);
  EXPECT_TRUE(f.AtEnd());
  char line[8];
  EXPECT_EQ(f.ReadLine(line, sizeof line), nullptr);
  EXPECT_EQ(f.UngetByte('x'), -1);
  EXPECT_EQ(f.signature(), 0x6B761402u);
}

TEST(MemFile, WritesAreCutAtTheEnd) {
  std::vector<std::uint8_t> buf(100, 0);
  MemFile f(buf.data(), 100);
  ASSERT_EQ(f.Seek(95, 0), 95);
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Only the 5 items that fit are copied, and the count returned is 5. The position and high_water
  // both reach 100, after which a write returns 0 and PutByte returns -1.
  EXPECT_EQ(f.Write(data, 1, 10), 5u);
  EXPECT_EQ(f.Tell(), 100);
  EXPECT_EQ(f.high_water(), 100u);
  EXPECT_EQ(std::memcmp(buf.data() + 95, data, 5), 0);
  EXPECT_EQ(f.Write(data, 1, 1), 0u);
  EXPECT_EQ(f.PutByte(1), -1);
}

TEST(MemFile, SeekOrigins) {
  std::vector<std::uint8_t> buf(100, 0);
  MemFile f(buf.data(), 100);
  struct Case {
    long offset;
    int origin;
    long expected;
  } cases[] = {{-4, 2, 96}, {10, 0, 10}, {5, 1, 15}, {-20, 1, -1}, {0, 3, -1}, {0, 1, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.origin);
    EXPECT_EQ(f.Seek(c.offset, c.origin), c.expected);
  }
}

TEST(MemFile, ReadGetUngetAndLines) {
  std::uint8_t text[] = {'a', 'b', '\n', 'c', 'd', 'e'};
  MemFile f(text, sizeof text);
  EXPECT_EQ(f.GetByte(), 'a');
  EXPECT_EQ(f.UngetByte('a'), 'a');
  EXPECT_EQ(f.GetByte(), 'a');
  f.Seek(0, 0);
  char line[16];
  // ReadLine stops before the newline and leaves it in the stream for the next GetByte.
  ASSERT_NE(f.ReadLine(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "ab");
  EXPECT_EQ(f.GetByte(), '\n');
  // A size of 3 takes at most 2 characters plus the terminator, leaving 'e'.
  ASSERT_NE(f.ReadLine(line, 3), nullptr);
  EXPECT_STREQ(line, "cd");
  std::uint8_t rest[8];
  EXPECT_EQ(f.Read(rest, 1, 8), 1u);
  EXPECT_EQ(rest[0], 'e');
  EXPECT_EQ(f.Read(rest, 1, 8), 0u);
}

TEST(MemFile, PrintAndLittleEndianIntegers) {
  std::vector<std::uint8_t> buf(16, 0);
  MemFile f(buf.data(), 16);
  EXPECT_EQ(f.Print("%d-%s", 42, "x"), 4);
  EXPECT_TRUE(f.WriteLe16(0x1234));
  EXPECT_TRUE(f.WriteLe32(0xA1B2C3D4));
  // The integers are stored low byte first: 0x1234 becomes 34 12.
  EXPECT_EQ(std::memcmp(buf.data(), "42-x\x34\x12\xD4\xC3\xB2\xA1", 10), 0);
  f.Seek(4, 0);
  EXPECT_EQ(f.ReadLe16(), 0x1234);
  EXPECT_EQ(f.ReadLe32(), 0xA1B2C3D4L);
  f.Seek(15, 0);
  // At 15 only one byte remains, so ReadLe16 fails. At 14 only two remain, so ReadLe32 fails.
  EXPECT_EQ(f.ReadLe16(), -1);
  f.Seek(14, 0);
  EXPECT_EQ(f.ReadLe32(), -1);
  f.Seek(14, 0);
  // Print stops at the end of the buffer and returns the 2 bytes it wrote.
  EXPECT_EQ(f.Print("%s", "longer than the room"), 2);
}

TEST(ConvSupport, MaxvalToBits) {
  struct Case {
    long maxval;
    int bits;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {15, 4}, {31, 5}, {63, 6}, {127, 7},
               {255, 8}, {256, 9}, {511, 9}, {1023, 10}, {2047, 11}, {4095, 12}, {8191, 13}, {65535, 16}};
  // The result is the bit count needed to hold maxval, with 0 still taking 1 bit: 255 gives 8, 256
  // gives 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxval);
    EXPECT_EQ(ConvSupport::MaxvalToBits(c.maxval), c.bits);
  }
  // The diagnostic stream is cleared for the throwing call and set back to stderr afterwards.
  ConvSupport::SetDiagnosticStream(nullptr);
  EXPECT_THROW(ConvSupport::MaxvalToBits(65536), ConvFatalError);
  ConvSupport::SetDiagnosticStream(stderr);
}

TEST(ConvSupport, ArrayOfRows) {
  // Columns come first, then rows; elements are read as a[row][column] and start at zero.
  Array2D<int> a(3, 2);
  a[1][2] = 5;
  EXPECT_EQ(a.columns(), 3u);
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a[1][2], 5);
  EXPECT_EQ(a[0][0], 0);
}

TEST(BitReader, ReadsMostSignificantBitFirstAndWriterRoundTrips) {
  struct Case {
    int width;
    std::vector<std::uint32_t> values;
  } cases[] = {{1, {1, 0, 1, 1, 0, 0, 1, 0, 1}}, {4, {0xA, 0x5, 0xF}}, {3, {7, 0, 5, 2, 1}},
               {12, {0xABC, 0x123, 0xFFF}}, {8, {0x00, 0xFF, 0x80}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::uint8_t> buf(16, 0);
    MemFile out(buf.data(), 16);
    BitWriter w(out);
    for (auto v : c.values) ASSERT_TRUE(w.Write(c.width, v));
    ASSERT_TRUE(w.Close());
    // The byte count is the total bits rounded up: 3 bits times 5 values is 15 bits, or 2 bytes,
    // so Close must have flushed the partial byte.
    const std::uint32_t bytes = (static_cast<std::uint32_t>(c.width * c.values.size()) + 7) / 8;
    EXPECT_EQ(out.place(), bytes);
    MemFile in(buf.data(), bytes);
    BitReader r(in);
    for (auto v : c.values) EXPECT_EQ(r.Read(c.width), static_cast<long>(v));
    EXPECT_EQ(r.bytes_taken(), bytes);
  }
  // Reading 1, 2 and 5 bits gives 1, 01 and 10100 (0x14). After those 8 bits the next Read returns
  // -1.
  std::uint8_t one = 0xB4;  // 1011 0100
  MemFile in(&one, 1);
  BitReader r(in);
  EXPECT_EQ(r.Read(1), 1);
  EXPECT_EQ(r.Read(2), 1);
  EXPECT_EQ(r.Read(5), 0x14);
  EXPECT_EQ(r.Read(1), -1);
}
