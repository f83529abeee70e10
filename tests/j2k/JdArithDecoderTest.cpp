/*
 * Tests the MQ arithmetic decoder and its raw-bit mode against a published codeword, a test
 * encoder and a branch-free variant of the decode. Each test copies the coded bytes into a
 * CodedSegment, passes start a pointer and a length, and decodes symbols through jd_mq_context
 * objects, decode_uniform or get_raw_bit. It then ends with finish, or with finish(true), which
 * reports whether the segment's termination checked out. The decoder may use two bytes past the
 * length it is given, so tests confirm afterwards that those bytes still hold what they held
 * before. Context states and transitions are compared with the test support table kMqTable.
 */
#include "KvClient/converters/j2k/jd_arith_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/MqEncoder.h"

namespace kv {
namespace {

using kvtest::MqContext;
using kvtest::MqEncoder;
using kvtest::RawEncoder;

// A segment in a buffer of exactly its length plus the two bytes the decoder
// borrows, which hold a known pattern.
struct CodedSegment {
  // Copies the codeword and appends the two pattern bytes, so data() exposes them to the decoder
  // while length() leaves them out.
  explicit CodedSegment(const std::vector<std::uint8_t>& b) : bytes(b) {
    bytes.push_back(0xA5);
    bytes.push_back(0x5A);
  }
  std::uint8_t* data() { return bytes.data(); }
  // Leaves out the appended pattern bytes, so a 30-byte codeword gives a 32-byte buffer and a
  // length of 30.
  int length() const { return static_cast<int>(bytes.size()) - 2; }
  // True only when both appended bytes still hold 0xA5 and 0x5A, i.e. the decoder left the
  // borrowed bytes as it found them.
  bool tail_intact() const { return bytes[bytes.size() - 2] == 0xA5 && bytes.back() == 0x5A; }
  std::vector<std::uint8_t> bytes;
};

TEST(JdArithDecoder, DecodesTheStandardTestSequence) {
  // The arithmetic-coder test sequence published with the MQ coder (ITU-T T.88
  // Annex H.2): 256 symbols in one context starting in state 0, and its codeword.
  const std::vector<std::uint8_t> data = {
      0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA,
      0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7, 0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
  const std::vector<std::uint8_t> code = {
      0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20, 0x00, 0x00, 0x41, 0x0D, 0xBB,
      0x86, 0xF4, 0x31, 0x7F, 0xFF, 0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};
  CodedSegment seg(code);
  jd_arith_decoder dec;
  // The last argument is true for every arithmetic-coded segment here and false in the raw-bit
  // tests below.
  dec.start(seg.data(), seg.length(), true);
  jd_mq_context cx;
  // The published sequence uses one context in state 0 with MPS 0.
  cx.init(0, 0);
  for (size_t i = 0; i < data.size() * 8; ++i) {
    // Symbols are taken most significant bit first: symbol 9 is bit 6 of data[1].
    const int want = (data[i / 8] >> (7 - i % 8)) & 1;
    ASSERT_EQ(want, dec.decode(cx)) << "symbol " << i;
  }
  dec.finish();
  // Checked only after finish, which is the point where the borrowed bytes must be back as they
  // were.
  EXPECT_TRUE(seg.tail_intact());

  // The test encoder, written separately from the standard's procedures, makes the
  // same codeword (without the terminating marker bytes the test sequence ends in).
  MqEncoder enc;
  MqContext ecx;
  for (size_t i = 0; i < data.size() * 8; ++i) enc.encode((data[i / 8] >> (7 - i % 8)) & 1, ecx);
  const std::vector<std::uint8_t> mine = enc.flush();
  // The test encoder's output omits the closing marker bytes, so only its prefix is compared.
  ASSERT_LE(mine.size(), code.size());
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), code.begin()));
}

TEST(JdArithDecoder, StateTableFollowsTheStandard) {
  for (int s = 0; s < 47; ++s) {
    for (int mps = 0; mps < 2; ++mps) {
      SCOPED_TRACE(testing::Message() << "state " << s << " mps " << mps);
      jd_mq_context cx;
      cx.init(s, mps);
      // p packs the probability with the MPS in the low bit: qe * 256 + mps, so mps 1 gives one
      // more than mps 0.
      EXPECT_EQ(kvtest::kMqTable[s].qe * 256 + mps, cx.p);
      EXPECT_EQ(s, cx.state());
      const jd_mq_transition* t = jd_arith_decoder::transition(s, mps);
      EXPECT_EQ(kvtest::kMqTable[s].nmps, t->mps.state());
      EXPECT_EQ(mps, t->mps.mps());
      EXPECT_EQ(kvtest::kMqTable[s].nlps, t->lps.state());
      // A set swtch means a less-probable symbol flips the MPS; otherwise the MPS is kept.
      EXPECT_EQ(kvtest::kMqTable[s].swtch ? 1 - mps : mps, t->lps.mps());
    }
  }
  struct Case {
    const char* name;
    int state, mps, lps_state, lps_mps;
  };
  // Hand-picked transitions, checked apart from kMqTable so that an error in the table cannot hide
  // one in the decoder.
  const Case cases[] = {
      {"state 6 LPS stays in 6 and switches", 6, 1, 6, 0},
      {"state 14 LPS stays in 14 and switches", 14, 0, 14, 1},
      {"state 0 LPS goes to 1 and switches", 0, 0, 1, 1},
      {"state 46 never switches", 46, 0, 46, 0},
      {"state 7 LPS to 14 without switch", 7, 1, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const jd_mq_transition* t = jd_arith_decoder::transition(c.state, c.mps);
    EXPECT_EQ(c.lps_state, t->lps.state());
    EXPECT_EQ(c.lps_mps, t->lps.mps());
  }
}

// Random symbols over a few contexts with skewed probabilities, encoded by the test
// encoder and decoded back.
TEST(JdArithDecoder, RoundTripsRandomSymbols) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // From 0 to 1999 symbols, so empty segments come up too.
    const int count = static_cast<int>(rng() % 2000);
    // Percentage chance that a symbol is 1.
    const int skew = static_cast<int>(rng() % 100);
    // Odd rounds use flush_predictable, whose termination finish(true) can verify below.
    const bool predictable = round % 2 == 1;
    std::vector<int> symbols(static_cast<size_t>(count)), ctx(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      symbols[static_cast<size_t>(i)] = static_cast<int>(rng() % 100) < skew ? 1 : 0;
      // Values 0 to 17 index the context arrays; 18 selects the uniform coding instead.
      ctx[static_cast<size_t>(i)] = static_cast<int>(rng() % 19);  // 18 = uniform
    }
    MqEncoder enc;
    MqContext ecx[18];
    // Contexts 0 and 9 start in other states; the decoder's contexts must be started in the same
    // states.
    ecx[0].init(4);
    ecx[9].init(3);
    for (int i = 0; i < count; ++i) {
      const int c = ctx[static_cast<size_t>(i)];
      if (c == 18) {
        enc.encode_uniform(symbols[static_cast<size_t>(i)]);
      } else {
        enc.encode(symbols[static_cast<size_t>(i)], ecx[c]);
      }
    }
    CodedSegment seg(predictable ? enc.flush_predictable() : enc.flush());
    jd_arith_decoder dec;
    jd_mq_context dcx[18];
    // All decoder contexts are set to state 0 first, then the same two as the encoder's are
    // overridden.
    for (auto& c : dcx) c.init(0);
    dcx[0].init(4);
    dcx[9].init(3);
    dec.start(seg.data(), seg.length(), true);
    for (int i = 0; i < count; ++i) {
      const int c = ctx[static_cast<size_t>(i)];
      const int got = c == 18 ? dec.decode_uniform() : dec.decode(dcx[c]);
      ASSERT_EQ(symbols[static_cast<size_t>(i)], got) << "symbol " << i << " of " << count;
    }
    // Decoding on past the end reads no caller byte.
    for (int i = 0; i < 100; ++i) (void)dec.decode(dcx[1]);
    // Only predictable flushes have a termination that finish(true) can judge.
    if (predictable) {
      // (Decoding past the end spoils the check, so re-run it on a fresh pass.)
      dec.finish();
      // Decoding changed the contexts, so both the decoder and the contexts are started over on
      // the same bytes.
      dec.start(seg.data(), seg.length(), true);
      for (auto& c : dcx) c.init(0);
      dcx[0].init(4);
      dcx[9].init(3);
      for (int i = 0; i < count; ++i) {
        const int c = ctx[static_cast<size_t>(i)];
        (void)(c == 18 ? dec.decode_uniform() : dec.decode(dcx[c]));
      }
      // Every symbol has been read exactly once, so the termination check must pass.
      EXPECT_TRUE(dec.finish(true)) << "length " << seg.length();
    } else {
      dec.finish();
    }
    EXPECT_TRUE(seg.tail_intact());
  }
}

TEST(JdArithDecoder, TerminationCheckRejectsDamage) {
  std::mt19937 rng(7);
  int truncations_caught = 0, truncations = 0, extensions_caught = 0, extensions = 0;
  for (int round = 0; round < 200; ++round) {
    // From 200 to 999 symbols per round.
    const int count = 200 + static_cast<int>(rng() % 800);
    std::vector<int> symbols(static_cast<size_t>(count));
    // About one symbol in three is 1.
    for (auto& s : symbols) s = static_cast<int>(rng() % 3 == 0);
    MqEncoder enc;
    MqContext ecx;
    for (int s : symbols) enc.encode(s, ecx);
    const std::vector<std::uint8_t> good = enc.flush_predictable();
    // Decodes exactly count symbols and returns the termination verdict.
    auto check = [&](std::vector<std::uint8_t> bytes) {
      CodedSegment seg(bytes);
      jd_arith_decoder dec;
      jd_mq_context cx;
      cx.init(0);
      dec.start(seg.data(), seg.length(), true);
      for (int i = 0; i < count; ++i) (void)dec.decode(cx);
      return dec.finish(true);
    };
    ASSERT_TRUE(check(good));
    // Very short codewords are not truncated.
    if (good.size() > 2) {
      ++truncations;
      truncations_caught += !check(std::vector<std::uint8_t>(good.begin(), good.end() - 1));
    }
    std::vector<std::uint8_t> longer = good;
    // Below 0x90, so even after an 0xFF the added byte cannot read as a marker and counts as part
    // of the segment.
    longer.push_back(static_cast<std::uint8_t>(rng() % 0x8F));
    ++extensions;
    extensions_caught += !check(longer);
  }
  // A cut codeword is mostly caught; one that still decodes inside the final
  // interval may pass, as the check looks only at the padding bits it reads.
  EXPECT_GE(truncations_caught * 4, truncations * 3);
  // An added byte must always be caught.
  EXPECT_EQ(extensions, extensions_caught);
}

TEST(JdArithDecoder, EmptySegmentReadsNoRealByte) {
  std::vector<std::uint8_t> two = {0x12, 0x34};  // only the borrowed bytes
  jd_arith_decoder dec;
  // Length 0: the decoder sees only the two borrowed bytes.
  dec.start(two.data(), 0, true);
  jd_mq_context cx;
  cx.init(0);
  for (int i = 0; i < 50; ++i) (void)dec.decode(cx);
  dec.finish();
  // Fifty decodes on an empty segment must still leave the borrowed bytes unchanged after finish.
  EXPECT_EQ(0x12, two[0]);
  EXPECT_EQ(0x34, two[1]);
}

TEST(JdArithDecoder, RawBitsHonourStuffingAndMarkers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* bits;  // the first bits read
  };
  // Once the bytes run out, reads give ones. After 0xFF the next byte gives 7 bits, its top bit
  // dropped. 0xFF followed by 0x90 is a marker, so 0x90 is not read.
  const Case cases[] = {
      {"plain bytes", {0xA5, 0x0F}, "1010010100001111" "11111111"},
      {"FF then 8F gives 7 bits", {0xFF, 0x8F}, "11111111" "0001111" "11111111"},
      {"FF then 90 is a marker", {0xFF, 0x90}, "11111111" "11111111" "11111111"},
      {"empty", {}, "1111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodedSegment seg(c.bytes);
    jd_arith_decoder dec;
    dec.start(seg.data(), seg.length(), false);
    std::string got;
    for (const char* b = c.bits; *b; ++b) got += static_cast<char>('0' + dec.get_raw_bit());
    EXPECT_EQ(c.bits, got);
    dec.finish();
    EXPECT_TRUE(seg.tail_intact());
    // Checks the caller's second byte, or the first pattern byte when there are fewer than two,
    // e.g. 0xA5 at index 0 for the empty case.
    EXPECT_EQ(c.bytes.size() > 1 ? c.bytes[1] : 0xA5, seg.bytes[c.bytes.size() > 1 ? 1 : 0]);
  }
}

TEST(JdArithDecoder, RawTerminationCheck) {
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // From 0 to 99 bits, so empty raw segments are tested too.
    const int count = static_cast<int>(rng() % 100);
    std::vector<int> bits(static_cast<size_t>(count));
    // Mostly ones, so that 0xFF bytes and their stuffing come up often.
    for (auto& b : bits) b = rng() % 8 != 0;
    RawEncoder enc;
    for (int b : bits) enc.put(b);
    // finish gives the raw bits with their stuffing and termination.
    const std::vector<std::uint8_t> good = enc.finish();
    auto run = [&](const std::vector<std::uint8_t>& bytes, bool* same) {
      CodedSegment seg(bytes);
      jd_arith_decoder dec;
      dec.start(seg.data(), seg.length(), false);
      *same = true;
      // same stays true only if every bit reads back as written.
      for (int b : bits) *same &= dec.get_raw_bit() == b;
      return dec.finish(true);
    };
    bool same = false;
    EXPECT_TRUE(run(good, &same));
    EXPECT_TRUE(same);
    std::vector<std::uint8_t> longer = good;
    // An extra byte past a correct termination must fail the check.
    longer.push_back(0x55);
    EXPECT_FALSE(run(longer, &same));
  }
}

// The branch-free decode gives the same symbols, context states and registers as
// the plain one, on arbitrary bytes (markers and stuffing included) and contexts in
// every state.
TEST(JdArithDecoder, DecodeByMasksMatchesThePlainDecode) {
  std::mt19937 rng(4711);
  for (int round = 0; round < 200; ++round) {
    // From 1 to 300 bytes.
    std::vector<std::uint8_t> bytes(1 + rng() % 300);
    // One byte in eight is 0xFF, so markers and stuffed bytes come up often.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? 0xFF : rng());
    CodedSegment plain_seg(bytes), masks_seg(bytes);
    jd_arith_decoder plain, masks;
    plain.start(plain_seg.data(), plain_seg.length(), true);
    masks.start(masks_seg.data(), masks_seg.length(), true);
    jd_mq_context plain_cx[8], masks_cx[8];
    for (int k = 0; k < 8; ++k) {
      // Contexts start in any state, not only in those that decoding reaches.
      const int state = static_cast<int>(rng() % jd_arith_decoder::kStates);
      const int mps = static_cast<int>(rng() & 1);
      plain_cx[k].init(state, mps);
      masks_cx[k].init(state, mps);
    }
    for (int i = 0; i < 4000; ++i) {
      const auto k = static_cast<std::size_t>(rng() % 8);
      const int want = plain.decode(plain_cx[k]);
      // decode_by_masks works on a copy of the registers, which is written back so both decoders
      // go on from equal states.
      jd_mq_registers r = masks.registers();
      const int got = r.decode_by_masks(masks_cx[k]);
      masks.set_registers(r);
      ASSERT_EQ(want, got) << "round " << round << " symbol " << i;
      ASSERT_EQ(plain_cx[k].p, masks_cx[k].p);
      ASSERT_EQ(plain_cx[k].t, masks_cx[k].t);
      ASSERT_EQ(plain.registers().C, masks.registers().C);
      ASSERT_EQ(plain.registers().A, masks.registers().A);
      ASSERT_EQ(plain.registers().t, masks.registers().t);
    }
    // The two must agree on the termination verdict as well.
    EXPECT_EQ(plain.finish(true), masks.finish(true));
  }
}

}  // namespace
}  // namespace kv
