/*
 * Checks the adaptive binary range coder against fixed byte vectors, on fresh and closed models,
 * on input that runs dry, and over a long random round trip. The two helpers code a bit string
 * with two models taken in turn, so the encoder and the decoder must walk the same model sequence.
 * The decoder also reports how many bytes it consumed, and each test expects that count to equal
 * the encoded length.
 */
#include "KvClient/converters/pwc/PwcRangeCoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::pwc {
namespace {

// Codes `bits` with two models used in turn, as the vectors below were worked out.
std::vector<uint8_t> EncodeAlternating(const std::string& bits, int threshold) {
  std::vector<uint8_t> out;
  RangeEncoder enc(out, threshold);
  BitModel m[2];
  for (size_t i = 0; i < bits.size(); ++i) enc.EncodeBit(m[i % 2], bits[i] == '1');
  enc.Flush();
  return out;
}

std::string DecodeAlternating(const std::vector<uint8_t>& bytes, size_t count, int threshold, size_t* consumed) {
  SpanByteSource src(bytes);
  RangeDecoder dec(src, threshold);
  BitModel m[2];
  std::string bits;
  for (size_t i = 0; i < count; ++i) bits += dec.DecodeBit(m[i % 2]) ? '1' : '0';
  *consumed = src.consumed();
  return bits;
}

TEST(PwcRangeCoder, KnownVectors) {
  struct Case {
    const char* bits;
    int threshold;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // 1 under (1,2): low = 0x7FFF + 1; then 0 under (1,3): high = 0xAA7F; flush low = 0x8000.
      {"10", 7, {0x80, 0x00}},
      {"1101001110001011110000101011101100100001111010100101100111", 7,
       {0xC8, 0xA1, 0x01, 0x5E, 0xC6, 0x82, 0x79, 0xD6, 0x56}},
      {"1101001110001011110000101011101100100001111010100101100111", 3,
       {0xC8, 0xA1, 0x00, 0x42, 0xB1, 0xC3, 0x06, 0xA8, 0x27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // The same bits under thresholds 7 and 3 share only their first two bytes, so the threshold
    // given to the coder changes the output.
    EXPECT_EQ(EncodeAlternating(c.bits, c.threshold), c.bytes);
    size_t consumed = 0;
    EXPECT_EQ(DecodeAlternating(c.bytes, std::string(c.bits).size(), c.threshold, &consumed), c.bits);
    EXPECT_EQ(consumed, c.bytes.size());
  }
}

TEST(PwcRangeCoder, FreshModelSplitsInHalf) {
  // After start low = 0, high = 0xFFFF: the first bit is 1 exactly when
  // code > 128 * 0xFFFF >> 8 = 0x7FFF.
  const struct {
    uint8_t b0, b1;
    bool bit;
  } cases[] = {{0x00, 0x00, false}, {0x7F, 0xFF, false}, {0x80, 0x00, true}, {0xFF, 0xFF, true}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes{c.b0, c.b1};
    SpanByteSource src(bytes);
    RangeDecoder dec(src, 7);
    BitModel m;
    EXPECT_EQ(dec.DecodeBit(m), c.bit) << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(src.consumed(), 2u);  // the first decode reads two bytes
  }
}

TEST(PwcRangeCoder, DryInputThrowsInsteadOfReadingOn) {
  const std::vector<uint8_t> one{0x12};
  SpanByteSource src(one);
  RangeDecoder dec(src, 7);
  BitModel m;
  // A single byte cannot fill the two-byte code that the first decode needs, so the decoder throws
  // rather than reading past the input.
  EXPECT_THROW(dec.DecodeBit(m), PwcCodecError);
}

TEST(PwcRangeCoder, ClosedModelRefusesOneAndAlwaysDecodesZero) {
  std::vector<uint8_t> out;
  RangeEncoder enc(out, 7);
  BitModel closed{1, 1};
  // A (1,1) model leaves the 1 branch no share of the range, so the encoder throws on a 1.
  EXPECT_THROW(enc.EncodeBit(closed, true), PwcCodecError);
  // Whatever the bytes, a (1,1) model gives 0.
  for (int v : {0x00, 0x7F, 0xFF}) {
    const std::vector<uint8_t> bytes(8, static_cast<uint8_t>(v));
    SpanByteSource src(bytes);
    RangeDecoder dec(src, 7);
    BitModel m{1, 1};
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(dec.DecodeBit(m));
  }
}

TEST(PwcRangeCoder, LongRandomRoundTripConsumesExactly) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int threshold : {1, 7, 30, 255}) {
    SCOPED_TRACE(threshold);
    std::string bits;
    // Roughly one bit in seven is 1, so the models become skewed and are updated many times over
    // the 20000 bits at each threshold.
    for (int i = 0; i < 20000; ++i) bits += ((next() >> 16) % 7 == 0) ? '1' : '0';
    const std::vector<uint8_t> bytes = EncodeAlternating(bits, threshold);
    size_t consumed = 0;
    EXPECT_EQ(DecodeAlternating(bytes, bits.size(), threshold, &consumed), bits);
    // A consumed count equal to the byte count shows that Flush writes no byte the decoder leaves
    // unread.
    EXPECT_EQ(consumed, bytes.size());
  }
}

}  // namespace
}  // namespace kv::pwc
