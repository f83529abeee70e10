// The marker reader over byte strings, fed in every chunking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "CodestreamTestSupport.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_marker_reader.h"
#include "ParamsTestSupport.h"

namespace kv {
namespace {

using j2ktest::Bytes;
using j2ktest::ChunkPatterns;
using j2ktest::MemorySource;

// One successful read. length is the segment body size: the two-byte length field minus 2, so SIZ
// with field 5 gives 3. It is 0 for markers without a segment, such as SOC.
struct Result {
  std::uint16_t code;
  int length;
  bool operator==(const Result& o) const { return code == o.code && length == o.length; }
};

// Prints the code in hex, then switches back to decimal so the length prints as a count. This lets
// a failing comparison show as, for example, ff51/3.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << std::hex << r.code << std::dec << "/" << r.length;
}

// One input with the two flags passed to read. warnings is the number seen by the counting sink.
// pos_after_failure is the reader position once read has returned false. warning_text, when set,
// must appear in the collected text.
struct Case {
  const char* name;
  Bytes data;
  bool watch_stuffing;
  bool skip_to_marker;
  std::vector<Result> results;  // successful reads, in order, before the first failure
  int warnings;
  std::int64_t pos_after_failure;
  const char* warning_text = nullptr;
};

// The table pins down how each input ends. Length fields below 2 fail with the position just past
// the field (4). A short segment fails after taking everything there is (7). Several bad starts
// ("lone FF", "not a marker", the stuffed code byte, non-terminal EOC) fail with the position left
// at 0.
TEST(JdMarkerReader, Table) {
  const Case cases[] = {
      {"SOC then SIZ segment", {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x05, 1, 2, 3}, false, false,
       {{0xFF4F, 0}, {0xFF51, 3}}, 0, 9},
      {"empty segment", {0xFF, 0x52, 0x00, 0x02}, false, false, {{0xFF52, 0}}, 0, 4},
      {"length 1 is refused", {0xFF, 0x52, 0x00, 0x01, 7}, false, false, {}, 0, 4},
      {"length 0 is refused", {0xFF, 0x52, 0x00, 0x00}, false, false, {}, 0, 4},
      {"short segment", {0xFF, 0x52, 0x00, 0x0A, 1, 2, 3}, false, false, {}, 0, 7},
      {"length cut", {0xFF, 0x52, 0x00}, false, false, {}, 0, 3},
      {"lone FF", {0xFF}, false, false, {}, 0, 0},
      {"not a marker", {0x12, 0xFF, 0x4F}, false, false, {}, 0, 0},
      {"not a marker, searching", {0x12, 0x34, 0xFF, 0x4F}, false, true, {{0xFF4F, 0}}, 0, 4},
      {"FF FF 4F searching", {0xFF, 0xFF, 0x4F}, false, true, {{0xFF4F, 0}}, 0, 3},
      {"FF FF without searching", {0xFF, 0xFF, 0x4F}, false, false, {}, 0, 0},
      {"stuffed code byte", {0xFF, 0x7F}, true, false, {}, 0, 0},
      {"stuffed code byte, searching", {0xFF, 0x7F, 0xFF, 0x93}, true, true, {{0xFF93, 0}}, 0, 4},
      {"terminal EOC", {0xFF, 0xD9}, false, false, {}, 0, 2},
      {"non-terminal EOC", {0xFF, 0xD9, 0x00}, false, false, {}, 1, 0,
       "Disregarding non-terminal EOC marker."},
      {"non-terminal EOC, searching", {0xFF, 0xD9, 0xFF, 0x93}, false, true, {{0xFF93, 0}}, 1, 4},
      {"SOP length 4", {0xFF, 0x91, 0x00, 0x04, 0x00, 0x07}, true, false, {{0xFF91, 2}}, 0, 6},
      {"SOP length 5", {0xFF, 0x91, 0x00, 0x05, 0x00, 0x07, 0x00}, false, false, {}, 1, 0,
       "Skipping over corrupt SOP marker code!"},
      {"SOT length 10",
       {0xFF, 0x90, 0x00, 0x0A, 0, 1, 0, 0, 0, 0, 0, 1}, false, false, {{0xFF90, 8}}, 0, 12},
      {"SOT length 9", {0xFF, 0x90, 0x00, 0x09, 0, 1, 0, 0, 0, 0, 0}, false, false, {}, 1, 0,
       "Skipping over corrupt SOT marker code!"},
      {"reserved FF30 passed over", {0xFF, 0x30, 0xFF, 0x31, 0xFF, 0x52, 0x00, 0x02}, false, false,
       {{0xFF52, 0}}, 1, 8,
       "Encountered one or more marker codes in the range 0xFF30 to 0xFF3F.  These are to be "
       "ignored."},
      {"unknown marker read with its segment", {0xFF, 0x70, 0x00, 0x03, 0xAA}, false, false,
       {{0xFF70, 1}}, 1, 5, "Unrecognized/unimplemented marker code, 0xff70, found in code-stream."},
      {"PLT, PPM, TLM, COM known", {0xFF, 0x58, 0x00, 0x02, 0xFF, 0x60, 0x00, 0x02, 0xFF, 0x55, 0x00,
                                    0x02, 0xFF, 0x64, 0x00, 0x02},
       false, false, {{0xFF58, 0}, {0xFF60, 0}, {0xFF55, 0}, {0xFF64, 0}}, 0, 16},
  };
  // Every case runs under each chunking from ChunkPatterns, so results must not depend on where
  // the source splits the bytes.
  for (const Case& c : cases)
    for (int chunk : ChunkPatterns()) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      MemorySource src(c.data, false, chunk);
      jd_source_reader reader(&src);
      jd_marker_reader markers(&reader);
      j2ktest::CountingWarnings warnings;
      std::vector<Result> got;
      // read returns false at end of data or on the first failure. The loop keeps only the reads
      // before that.
      while (markers.read(c.watch_stuffing, c.skip_to_marker))
        got.push_back({markers.get_code(), markers.get_length()});
      // After the failing read, code and length are expected back at 0, even when earlier reads
      // succeeded.
      EXPECT_EQ(markers.get_code(), 0);
      EXPECT_EQ(markers.get_length(), 0);
      EXPECT_EQ(got, c.results);
      EXPECT_EQ(warnings.count(), c.warnings);
      if (c.warning_text) {
        EXPECT_THAT(warnings.text(), ::testing::HasSubstr(c.warning_text));
      }
      // Shows how far the failing read got. For example, "SOC then SIZ" ends at 9, having consumed
      // all the bytes.
      EXPECT_EQ(reader.get_pos(), c.pos_after_failure);
    }
}

// Segments of 3, 700, 40000 and 5 bytes read in one pass. A large body followed by a small one
// must still deliver exactly the small one's bytes.
TEST(JdMarkerReader, SegmentBytesAndGrowth) {
  Bytes data;
  for (int len : {3, 700, 40000, 5}) {
    j2ktest::Put16(data, kMarkerCOM);
    // The length field counts its own two bytes; 40002 still fits in 16 bits.
    j2ktest::Put16(data, static_cast<unsigned>(len + 2));
    // Byte i of a segment is (i + len) mod 256, so each segment differs from the bytes left at the
    // same offsets by the previous one.
    for (int i = 0; i < len; ++i) data.push_back(static_cast<std::uint8_t>(i + len));
  }
  for (int chunk : {0, 1, -300}) {
    MemorySource src(data, false, chunk);
    jd_source_reader reader(&src);
    jd_marker_reader markers(&reader);
    for (int len : {3, 700, 40000, 5}) {
      ASSERT_TRUE(markers.read());
      ASSERT_EQ(markers.get_length(), len);
      for (int i = 0; i < len; ++i)
        ASSERT_EQ(markers.get_bytes()[i], static_cast<std::uint8_t>(i + len));
    }
    // Once the last segment is read, the next read fails at end of data.
    EXPECT_FALSE(markers.read());
  }
}

// The non-terminal EOC input from the table, with a sink that throws. The warning's text is
// expected to come out of read.
TEST(JdMarkerReader, WarningSinkThatThrowsEndsTheRead) {
  const Bytes data = {0xFF, 0xD9, 0x00};
  MemorySource src(data, false);
  jd_source_reader reader(&src);
  jd_marker_reader markers(&reader);
  j2ktest::ThrowingWarnings warnings;
  EXPECT_THAT(j2ktest::ErrorText([&] { markers.read(); }),
              ::testing::HasSubstr("Disregarding non-terminal EOC marker."));
}

}  // namespace
}  // namespace kv
