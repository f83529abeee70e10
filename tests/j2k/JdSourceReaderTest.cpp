// The buffered source reader: putback, blocks, skips, seeks, the position
// limit and the marker watch over packet data, whatever chunks the source
// hands out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_source_reader.h"
#include "ParamsTestSupport.h"

namespace kv {
namespace {

using j2ktest::Bytes;
using j2ktest::ChunkPatterns;
using j2ktest::MemorySource;

// Byte i is (i * 7 + 3) mod 256. Since 7 is odd, any 256 consecutive bytes all differ, so an
// off-by-some position shows up as wrong bytes.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// A seeded random mix of block reads, single gets and double putbacks runs under every chunking.
// The bytes taken must equal the data, and the position must track them exactly.
TEST(JdSourceReader, BytesPutbackAndBlocksAcrossRefills) {
  const Bytes data = Counting(1500);
  for (int chunk : ChunkPatterns()) {
    SCOPED_TRACE(chunk);
    MemorySource src(data, false, chunk);
    jd_source_reader r(&src);
    std::vector<std::uint8_t> got;
    std::mt19937 rng(5);
    std::uint8_t b;
    while (got.size() < data.size()) {
      // Mix single bytes with putback, and blocks.
      if (rng() % 3 == 0) {
        std::uint8_t block[97];
        // Asks for 0 to 96 bytes; read returns how many it delivered, fewer at the end of data.
        const int n = r.read(block, static_cast<int>(rng() % 97));
        got.insert(got.end(), block, block + n);
        continue;
      }
      ASSERT_TRUE(r.get(b));
      // Reads one byte ahead, then puts both back in reverse order and takes b again. This leaves
      // c pending, so putback must hold two bytes even across a refill.
      if (rng() % 4 == 0) {
        std::uint8_t c = 0;
        if (r.get(c)) {
          r.putback(c);
          r.putback(b);
          ASSERT_TRUE(r.get(b));
        }
      }
      got.push_back(b);
      ASSERT_EQ(r.get_pos(), static_cast<std::int64_t>(got.size()));
    }
    EXPECT_EQ(got, data);
    // Without a limit, both exhaustion tests report true at the end of data.
    EXPECT_FALSE(r.get(b));
    EXPECT_TRUE(r.is_exhausted());
    EXPECT_TRUE(r.source_exhausted());
  }
}

TEST(JdSourceReader, SkipSeekAndLimit) {
  const Bytes data = Counting(3000);
  for (bool seekable : {false, true})
    for (int chunk : ChunkPatterns()) {
      SCOPED_TRACE(std::to_string(chunk) + (seekable ? " seekable" : ""));
      MemorySource src(data, seekable, chunk);
      jd_source_reader r(&src);
      std::uint8_t b;
      EXPECT_EQ(r.skip(1000), 1000);
      ASSERT_TRUE(r.get(b));
      EXPECT_EQ(b, data[1000]);
      // The position is 1001, so a limit of 1100 lets 99 bytes through. is_exhausted then reports
      // the limit while source_exhausted stays false.
      r.set_limit(1100);
      std::uint8_t block[200];
      EXPECT_EQ(r.read(block, 200), 99);  // stops at the limit
      EXPECT_FALSE(r.get(b));
      EXPECT_TRUE(r.is_exhausted());
      EXPECT_FALSE(r.source_exhausted());
      r.clear_limit();
      ASSERT_TRUE(r.get(b));
      EXPECT_EQ(b, data[1100]);
      if (seekable) {
        // Position 10 has left the buffer, so the seek must go back to the source itself.
        r.seek(10);  // backwards, outside the buffer
        ASSERT_TRUE(r.get(b));
        EXPECT_EQ(b, data[10]);
        r.seek(2999);
        ASSERT_TRUE(r.get(b));
        EXPECT_EQ(b, data[2999]);
        EXPECT_FALSE(r.get(b));
        r.seek(2000);
        r.set_limit(1500);  // a limit behind the position reads nothing
        EXPECT_FALSE(r.get(b));
        r.clear_limit();
        ASSERT_TRUE(r.get(b));
        EXPECT_EQ(b, data[2000]);
      } else {
        // skip returns the bytes actually skipped: from 1101 to 3000 is 1899.
        EXPECT_EQ(r.skip(5000), 1899);  // up to the end
        EXPECT_THAT(j2ktest::ErrorText([&] { r.seek(10); }),
                    ::testing::HasSubstr("does not appear to support seeking"));
      }
    }
}

// Watched reads hand out bytes until a status other than ok. FF 7F and FF 8F are data. Strict mode
// stops at FF 90, FF 91 and FF A0; loose mode treats FF A0 as data and stops at SOP and SOT only
// when their lengths fit (SOP with length 5 is data). The FF before a marker is delivered, yet the
// position stays on it, for example at 1 for "SOP strict".
TEST(JdSourceReader, WatchedPacketData) {
  struct Case {
    const char* name;
    Bytes data;
    bool strict;
    Bytes expect_bytes;        // delivered before the status
    jd_read_status status;     // after them
    std::uint16_t marker;      // for status marker
    std::int64_t pos_after;    // reader position afterwards
  };
  const Case cases[] = {
      {"plain", {1, 2, 3}, true, {1, 2, 3}, jd_read_status::end, 0, 3},
      {"stuffed FF 7F", {0xFF, 0x7F, 5}, true, {0xFF, 0x7F, 5}, jd_read_status::end, 0, 3},
      {"FF 8F is data", {0xFF, 0x8F}, true, {0xFF, 0x8F}, jd_read_status::end, 0, 2},
      {"SOP strict", {9, 0xFF, 0x91, 0, 4, 0, 1}, true, {9, 0xFF}, jd_read_status::marker, 0xFF91, 1},
      {"FF 90 strict", {0xFF, 0x90}, true, {0xFF}, jd_read_status::marker, 0xFF90, 0},
      {"FF A0 strict", {0xFF, 0xA0}, true, {0xFF}, jd_read_status::marker, 0xFFA0, 0},
      {"FF A0 loose is data", {0xFF, 0xA0}, false, {0xFF, 0xA0}, jd_read_status::end, 0, 2},
      {"SOP loose", {0xFF, 0x91, 0, 4}, false, {0xFF}, jd_read_status::marker, 0xFF91, 0},
      {"SOP with length 5, loose", {0xFF, 0x91, 0, 5}, false, {0xFF, 0x91, 0, 5},
       jd_read_status::end, 0, 4},
      {"SOT loose", {7, 0xFF, 0x90, 0, 10}, false, {7, 0xFF}, jd_read_status::marker, 0xFF90, 1},
      {"FF at the end", {3, 0xFF}, true, {3, 0xFF}, jd_read_status::end, 0, 2},
  };
  for (const Case& c : cases)
    for (int chunk : ChunkPatterns())
      for (bool block : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) +
                     (block ? " block" : " bytes"));
        MemorySource src(c.data, false, chunk);
        jd_source_reader r(&src);
        r.start_watching(c.strict);
        Bytes got;
        jd_read_status st;
        if (block) {
          std::uint8_t buf[16];
          int n = 0;
          // Fills at most 16 bytes, sets n to the count, and returns the status that ended the
          // read.
          st = r.read_watched(buf, 16, n);
          got.assign(buf, buf + n);
        } else {
          std::uint8_t b;
          while ((st = r.get_watched(b)) == jd_read_status::ok) got.push_back(b);
        }
        EXPECT_EQ(got, c.expect_bytes);
        EXPECT_EQ(st, c.status);
        if (st == jd_read_status::marker) {
          EXPECT_EQ(r.watched_marker(), c.marker);
        }
        EXPECT_EQ(r.get_pos(), c.pos_after);
        // Watching ends before the next case starts over on a new source.
        r.end_watching();
      }
}

// end_watching returns true when the last watched byte delivered was FF. After the second byte it
// is true; a fresh watch that takes only 00 gives false.
TEST(JdSourceReader, EndWatchingReportsAFinalFF) {
  const Bytes data = {1, 0xFF, 0x00};
  MemorySource src(data, false);
  jd_source_reader r(&src);
  r.start_watching(true);
  std::uint8_t b;
  ASSERT_EQ(r.get_watched(b), jd_read_status::ok);
  ASSERT_EQ(r.get_watched(b), jd_read_status::ok);
  EXPECT_TRUE(r.end_watching());
  r.start_watching(true);
  ASSERT_EQ(r.get_watched(b), jd_read_status::ok);
  EXPECT_FALSE(r.end_watching());
}

}  // namespace
}  // namespace kv
