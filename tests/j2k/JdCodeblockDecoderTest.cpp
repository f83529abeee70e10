#include "KvClient/converters/j2k/jd_codeblock_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/jd_messages.h"
#include "support/CodeblockReference.h"
#include "support/CorpusBlocks.h"

namespace kv {
namespace {

using kvtest::CutStream;

struct CorpusCase {
  const char* stream;
  const char* image;
};

// Single-resolution peer streams: every block, fully decoded, must equal the source
// image minus the level shift. Fussy mode makes every ERTERM and SEGMARK check count.
const CorpusCase kCorpusCases[] = {
    {"cb_plain_g33", "g33x25.pgm"},       {"cb_layers_g33", "g33x25.pgm"},
    {"cb_rows5_g40", "g40x5.pgm"},        {"cb_big_g64", "g64x64.pgm"},
    {"cb_bits16_g33", "g16b33x25.pgm"},   {"cb_modes1_g33", "g33x25.pgm"},
    {"cb_modes2_g33", "g33x25.pgm"},      {"cb_modes4_g33", "g33x25.pgm"},
    {"cb_modes8_g33", "g33x25.pgm"},      {"cb_modes16_g33", "g33x25.pgm"},
    {"cb_modes32_g33", "g33x25.pgm"},     {"cb_modes3_g33", "g33x25.pgm"},
    {"cb_modes5_g33", "g33x25.pgm"},      {"cb_modes17_g33", "g33x25.pgm"},
    {"cb_modes48_g33", "g33x25.pgm"},     {"cb_modes63_g33", "g33x25.pgm"},
    {"cb_sop_eph_g33", "g33x25.pgm"},
};

TEST(JdCodeblockDecoder, PeerBlocksDecodeToTheSourceImage) {
  auto decoder = jd_codeblock_decoder::create();
  ASSERT_TRUE(decoder);
  for (const CorpusCase& c : kCorpusCases) {
    SCOPED_TRACE(c.stream);
    kvtest::Pgm image;
    ASSERT_TRUE(kvtest::ReadPgm(kvtest::CorpusDir() + "/src/" + c.image, image));
    const auto bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + c.stream + ".j2k");
    CutStream cs;
    const std::string why = kvtest::CutBlocks(bytes, 0xFFFF, cs);
    ASSERT_EQ("", why);
    ASSERT_EQ(image.width, cs.width);
    const int shift = 1 << (cs.precision - 1);
    int mismatches = 0;
    for (kvtest::CutBlock& b : cs.blocks) {
      b.record.fussy = true;
      decoder->decode(b.record);
      for (int y = 0; y < b.record.rows; ++y) {
        for (int x = 0; x < b.record.columns; ++x) {
          const int want = image.samples[static_cast<size_t>((b.y0 + y) * image.width + b.x0 + x)] - shift;
          mismatches += kvtest::SampleValue(b.record.sample(y, x), cs.K) != want;
        }
      }
    }
    EXPECT_EQ(0, mismatches);
  }
}

TEST(JdCodeblockDecoder, FewerLayersGiveACoarserImage) {
  auto decoder = jd_codeblock_decoder::create();
  kvtest::Pgm image;
  ASSERT_TRUE(kvtest::ReadPgm(kvtest::CorpusDir() + "/src/g33x25.pgm", image));
  const auto bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/cb_layers_g33.j2k");
  long long previous = -1;
  for (int layers = 3; layers >= 1; --layers) {
    SCOPED_TRACE(layers);
    CutStream cs;
    ASSERT_EQ("", kvtest::CutBlocks(bytes, layers, cs));
    long long error = 0;
    for (kvtest::CutBlock& b : cs.blocks) {
      decoder->decode(b.record);
      for (int y = 0; y < b.record.rows; ++y) {
        for (int x = 0; x < b.record.columns; ++x) {
          const int want = image.samples[static_cast<size_t>((b.y0 + y) * image.width + b.x0 + x)] - 128;
          const int got = kvtest::SampleValue(b.record.sample(y, x), cs.K);
          error += static_cast<long long>(want - got) * (want - got);
        }
      }
    }
    if (layers == 3) {
      EXPECT_EQ(0, error);
    }
    EXPECT_GE(error, previous);
    previous = error;
  }
  EXPECT_GT(previous, 0);
}

// Each mode switch the encoder used must be honoured: decoding the same blocks with
// the switch cleared goes wrong, except ERTERM, which only adds checking.
TEST(JdCodeblockDecoder, EachModeSwitchIsHonoured) {
  struct Case {
    const char* stream;
    int mode;
    bool matters;
  };
  const Case cases[] = {
      {"cb_modes1_g33", kModeBypass, true},  {"cb_modes2_g33", kModeReset, true},
      {"cb_modes4_g33", kModeRestart, true}, {"cb_modes8_g33", kModeCausal, true},
      {"cb_modes32_g33", kModeSegmark, true}, {"cb_modes16_g33", kModeErterm, false},
  };
  auto decoder = jd_codeblock_decoder::create();
  kvtest::Pgm image;
  ASSERT_TRUE(kvtest::ReadPgm(kvtest::CorpusDir() + "/src/g33x25.pgm", image));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    CutStream cs;
    ASSERT_EQ("", kvtest::CutBlocks(kvtest::ReadFile(kvtest::CorpusDir() + "/" + c.stream + ".j2k"), 0xFFFF, cs));
    ASSERT_EQ(c.mode, cs.modes);
    int mismatches = 0;
    for (kvtest::CutBlock& b : cs.blocks) {
      b.record.modes = static_cast<std::uint8_t>(b.record.modes & ~c.mode);
      decoder->decode(b.record);
      for (int y = 0; y < b.record.rows; ++y) {
        for (int x = 0; x < b.record.columns; ++x) {
          const int want = image.samples[static_cast<size_t>((b.y0 + y) * image.width + b.x0 + x)] - 128;
          mismatches += kvtest::SampleValue(b.record.sample(y, x), cs.K) != want;
        }
      }
    }
    EXPECT_EQ(c.matters, mismatches > 0) << mismatches;
  }
}

// The block of 5 rows: two stripes, the second with one real row; the rows beyond
// the block stay zero.
TEST(JdCodeblockDecoder, FiveRowBlockLeavesMissingRowsZero) {
  auto decoder = jd_codeblock_decoder::create();
  CutStream cs;
  ASSERT_EQ("", kvtest::CutBlocks(kvtest::ReadFile(kvtest::CorpusDir() + "/cb_rows5_g40.j2k"), 0xFFFF, cs));
  ASSERT_EQ(1u, cs.blocks.size());
  jd_codeblock_record& r = cs.blocks[0].record;
  ASSERT_EQ(5, r.rows);
  decoder->decode(r);
  int nonzero_row4 = 0;
  for (int x = 0; x < r.columns; ++x) {
    nonzero_row4 += r.sample(4, x) != 0;
    for (int y = 5; y < 8; ++y) EXPECT_EQ(0, r.sample(y, x)) << y << "," << x;
  }
  EXPECT_GT(nonzero_row4, 0);
}

TEST(JdCodeblockDecoder, SegmentsOfPasses) {
  // One table for the packet-header parser and the block decoder.
  struct Case {
    const char* name;
    int modes;
    std::vector<int> segments;  // passes per segment for 14 passes
    std::vector<bool> raw;
  };
  const Case cases[] = {
      {"default: one segment", 0, {14}, {false}},
      {"BYPASS", kModeBypass, {10, 2, 1, 1}, {false, true, false, true}},
      {"RESTART", kModeRestart, std::vector<int>(14, 1), std::vector<bool>(14, false)},
      {"BYPASS+RESTART",
       kModeBypass | kModeRestart,
       std::vector<int>(14, 1),
       {false, false, false, false, false, false, false, false, false, false, true, true, false, true}},
      {"RESET and CAUSAL do not cut", kModeReset | kModeCausal | kModeErterm | kModeSegmark, {14}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    std::vector<bool> raw;
    for (int pass = 0; pass < 14;) {
      const int n = std::min(jd_segment_max_passes(c.modes, pass), 14 - pass);
      got.push_back(n);
      raw.push_back(jd_segment_is_raw(c.modes, pass));
      pass += n;
    }
    EXPECT_EQ(c.segments, got);
    EXPECT_EQ(c.raw, raw);
  }
}

class ThrowingSink : public jd_message_sink {
 public:
  void put_text(const char* t) override { text += t; }
  void flush(bool end) override {
    if (end) throw 7000;
  }
  std::string text;
};

// Damage past the first bit-planes of SEGMARK/ERTERM blocks: ignored without a policy,
// an error when fussy, concealed when resilient (earlier planes kept, rest zero).
TEST(JdCodeblockDecoder, CorruptSegmentsByPolicy) {
  auto decoder = jd_codeblock_decoder::create();
  for (const char* stream : {"cb_modes32_g33", "cb_modes16_g33", "cb_modes63_g33"}) {
    SCOPED_TRACE(stream);
    CutStream cs;
    ASSERT_EQ("", kvtest::CutBlocks(kvtest::ReadFile(kvtest::CorpusDir() + "/" + stream + ".j2k"), 0xFFFF, cs));
    jd_codeblock_record& clean = cs.blocks[0].record;
    ASSERT_GT(clean.num_passes, 9);
    // Damage six bytes at 40% of the block's bytes: past the first bit-planes.
    int total = 0;
    for (int k = 0; k < clean.num_passes; ++k) total += clean.pass_lengths[static_cast<size_t>(k)];
    const int offset = total * 2 / 5;
    jd_codeblock_record damaged = clean;
    for (int k = 0; k < 6; ++k) damaged.byte_buffer()[offset + k] ^= static_cast<std::uint8_t>(0x5B + 13 * k);

    damaged.fussy = damaged.resilient = false;
    EXPECT_NO_THROW(decoder->decode(damaged));  // ignored

    ThrowingSink errors, warnings;
    install_error_sink(&errors);
    install_warning_sink(&warnings);
    damaged.fussy = true;
    int code = 0;
    try {
      decoder->decode(damaged);
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(7000, code);
    EXPECT_NE(std::string::npos, errors.text.find("Encountered incorrectly terminated codeword segment"));

    // Resilient with a warning sink that returns: decoding goes on and conceals.
    install_error_sink(nullptr);
    install_warning_sink(nullptr);
    damaged.fussy = false;
    damaged.resilient = true;
    decoder->decode(damaged);
    EXPECT_TRUE(damaged.corrupted_seen);
    bool matched = false;
    for (int keep = 0; keep < clean.num_passes && !matched; ++keep) {
      jd_codeblock_record cut = clean;
      cut.num_passes = keep;
      decoder->decode(cut);
      matched = std::equal(cut.samples.begin(), cut.samples.end(), damaged.samples.begin());
      // With SEGMARK the first bit-planes survive; a lone ERTERM segment is lost whole.
      if (matched) {
        EXPECT_EQ((clean.modes & kModeSegmark) != 0, keep > 0);
      }
    }
    EXPECT_TRUE(matched);
  }
}

// A segment cut short (passes left out, as an encoder's rate leaves it) cannot be
// checked: its bytes are those the encoder made for the whole segment, so neither
// its segmentation symbols nor its termination need come out right. Damage that
// fussy mode refuses in a whole block passes in a block cut short, decoded as
// without a policy; where every pass is a segment of its own, each is whole and
// checked.
TEST(JdCodeblockDecoder, SegmentsCutShortAreNotChecked) {
  auto decoder = jd_codeblock_decoder::create();
  struct Case {
    const char* stream;
    int left_out;  // passes
    bool refused;
  };
  const Case kCases[] = {
      {"cb_modes32_g33", 0, true},  {"cb_modes32_g33", 1, false}, {"cb_modes48_g33", 0, true},
      {"cb_modes48_g33", 2, false}, {"cb_modes63_g33", 1, true},
  };
  ThrowingSink errors;
  install_error_sink(&errors);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.stream << ", " << c.left_out << " passes left out");
    CutStream cs;
    ASSERT_EQ("", kvtest::CutBlocks(kvtest::ReadFile(kvtest::CorpusDir() + "/" + c.stream + ".j2k"), 0xFFFF, cs));
    jd_codeblock_record block = cs.blocks[0].record;
    ASSERT_GT(block.num_passes, 9);
    // Six bytes damaged at 40% of the block's bytes, as above.
    int total = 0;
    for (int k = 0; k < block.num_passes; ++k) total += block.pass_lengths[static_cast<size_t>(k)];
    for (int k = 0; k < 6; ++k) block.byte_buffer()[total * 2 / 5 + k] ^= static_cast<std::uint8_t>(0x5B + 13 * k);
    block.num_passes -= c.left_out;
    block.fussy = block.resilient = false;
    jd_codeblock_record unpoliced = block;
    decoder->decode(unpoliced);
    block.fussy = true;
    int code = 0;
    try {
      decoder->decode(block);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.refused ? 7000 : 0);
    if (!c.refused) {
      EXPECT_TRUE(std::equal(unpoliced.samples.begin(), unpoliced.samples.end(), block.samples.begin()));
    }
  }
  install_error_sink(nullptr);
}

class QuietSink : public jd_message_sink {
 public:
  void put_text(const char*) override {}
  void flush(bool) override {}
};

// Arbitrary passes and bytes, every mode switch, orientation and policy, odd block
// shapes (partial stripes, single rows and columns): the decoder, with its column
// skipping and its raw and coded pass flavours, must give exactly the samples (and
// the same refusals) as the plain one-sample-at-a-time reference.
TEST(JdCodeblockDecoder, ArbitraryBlocksDecodeLikeThePlainReference) {
  QuietSink quiet;
  install_warning_sink(&quiet);
  auto decoder = jd_codeblock_decoder::create();
  kvtest::CodeblockReference reference;
  std::mt19937 rng(20261213);
  const int shapes[][2] = {{64, 64}, {33, 25}, {5, 40}, {1, 17}, {13, 1}, {2, 2}, {7, 9}, {4, 128}, {30, 3}, {16, 256}};
  int differing = 0, refused = 0;
  for (int n = 0; n < 3000; ++n) {
    jd_codeblock_record r;
    const auto& shape = shapes[n % std::size(shapes)];
    r.rows = shape[0];
    r.columns = shape[1];
    r.modes = static_cast<std::uint8_t>(rng() % 64);
    r.orientation = static_cast<int>(rng() % 4);
    r.K = 1 + static_cast<int>(rng() % 31);
    r.missing_msbs = static_cast<int>(rng() % static_cast<unsigned>(r.K + 2));
    r.num_passes = 1 + static_cast<int>(rng() % 40);
    r.fussy = rng() % 4 == 0;
    r.resilient = !r.fussy && rng() % 3 == 0;
    r.set_max_passes(r.num_passes);
    // Short passes for the few first planes, longer ones later, as coders make them.
    int total = 0;
    for (int k = 0; k < r.num_passes; ++k) {
      const int length = static_cast<int>(rng() % static_cast<unsigned>(8 + 6 * k));
      r.pass_lengths[static_cast<std::size_t>(k)] = length;
      total += length;
    }
    r.set_max_bytes(static_cast<std::size_t>(total));
    // Mostly random bytes, sometimes runs of 0xFF and bytes above 0x8F after them.
    for (int i = 0; i < total; ++i) {
      const unsigned v = rng();
      r.byte_buffer()[i] = static_cast<std::uint8_t>(v % 16 == 0 ? 0xFF : v >> 8);
    }
    jd_codeblock_record want = r;
    bool want_refused = false, got_refused = false;
    try {
      reference.decode(want);
    } catch (const jd_decode_failure&) {
      want_refused = true;
    }
    try {
      decoder->decode(r);
    } catch (const jd_decode_failure&) {
      got_refused = true;
    }
    refused += want_refused;
    const std::size_t words = static_cast<std::size_t>((r.rows + 3) / 4 * 4 * r.columns);
    const bool same = want_refused == got_refused &&
                      (want_refused || std::equal(want.samples.begin(), want.samples.begin() + static_cast<std::ptrdiff_t>(words),
                                                  r.samples.begin()));
    if (!same && ++differing <= 5) {
      ADD_FAILURE() << "case " << n << ": " << r.rows << "x" << r.columns << " modes " << int{r.modes}
                    << " orientation " << r.orientation << " K " << r.K << " missing " << r.missing_msbs << " passes "
                    << r.num_passes;
    }
  }
  install_warning_sink(nullptr);
  EXPECT_EQ(0, differing);
  EXPECT_GT(refused, 0);  // the fussy policy met corrupt segments too
}

TEST(JdCodeblockDecoder, MissingPlanesOfThirtyOrMoreGiveNoPasses) {
  auto decoder = jd_codeblock_decoder::create();
  for (int missing : {30, 31, 74, 200}) {
    SCOPED_TRACE(missing);
    jd_codeblock_record r;
    r.rows = r.columns = 8;
    r.K = 10;
    r.missing_msbs = missing;
    r.num_passes = 5;
    r.set_max_passes(5);
    r.set_max_bytes(20);
    for (int k = 0; k < 5; ++k) r.pass_lengths[static_cast<size_t>(k)] = 4;
    for (int k = 0; k < 20; ++k) r.byte_buffer()[k] = static_cast<std::uint8_t>(k * 37);
    decoder->decode(r);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) EXPECT_EQ(0, r.sample(y, x));
    }
  }
}

TEST(JdCodeblockDecoder, RefusesOversizedBlocks) {
  auto decoder = jd_codeblock_decoder::create();
  jd_codeblock_record r;
  r.rows = 128;
  r.columns = 64;
  EXPECT_THROW(decoder->decode(r), jd_decode_failure);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Blocks of real coders pay for their passes alone: the padding their segments'
// terminations let the decoder meet costs nothing, in every mode switch and with
// layers left out.
TEST(JdCodeblockDecoder, PeerBlocksPayForTheirPassesAlone) {
  struct PassMeter : jd_work_meter {
    std::uint64_t charged = 0;
    bool charge(std::uint64_t work) override {
      charged += work;
      return true;
    }
  };
  auto decoder = jd_codeblock_decoder::create();
  for (const CorpusCase& c : kCorpusCases) {
    for (int layers : {0xFFFF, 1}) {
      SCOPED_TRACE(testing::Message() << c.stream << ", " << layers << " layers");
      const auto bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + c.stream + ".j2k");
      CutStream cs;
      ASSERT_EQ("", kvtest::CutBlocks(bytes, layers, cs));
      PassMeter meter;
      decoder->set_work_meter(&meter);
      std::uint64_t passes_work = 0;
      for (kvtest::CutBlock& b : cs.blocks) {
        decoder->decode(b.record);
        passes_work += static_cast<std::uint64_t>(b.record.num_passes) * b.record.rows * b.record.columns;
      }
      EXPECT_EQ(meter.charged, passes_work);
    }
  }
  decoder->set_work_meter(nullptr);
}

// A block of rows x columns announcing `passes` passes with `bytes` bytes in one
// segment (0x8F bytes: no marker, half of them ones).
jd_codeblock_record AnnouncedBlock(int rows, int columns, int passes, int bytes) {
  jd_codeblock_record r;
  r.rows = rows;
  r.columns = columns;
  r.K = 30;
  r.num_passes = passes;
  r.set_max_passes(passes);
  for (int k = 0; k < passes; ++k) r.pass_lengths[static_cast<std::size_t>(k)] = k == 0 ? bytes : 0;
  r.set_max_bytes(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i) r.byte_buffer()[i] = 0x8F;
  return r;
}

struct CountingMeter : jd_work_meter {
  std::uint64_t charged = 0;
  std::uint64_t limit = UINT64_MAX;
  bool charge(std::uint64_t work) override {
    if (work > limit - charged) return false;
    charged += work;
    return true;
  }
};

TEST(JdCodeblockDecoder, PassesAreBoundByTheBlocksBytes) {
  struct Case {
    std::size_t bytes;
    int samples;
    int passes;
  };
  const Case kCases[] = {
      {0, 4096, 1}, {1, 4096, 9}, {10, 4096, 81}, {0, 64, 64}, {0, 1, 255}, {3, 4, 255}, {255, 4096, 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.samples << " samples");
    EXPECT_EQ(jd_codeblock_decoder::passes_for_bytes(c.bytes, c.samples), c.passes);
  }
}

// Every block announcing the most passes with a byte or none behind them decodes as
// if it announced the passes its bytes can carry; what runs is charged.
TEST(JdCodeblockDecoder, PassesWithoutBytesBehindThemAreLeftOut) {
  struct Case {
    const char* name;
    int rows, columns, announced, bytes;
    int decoded_like;  // the passes whose decode it must equal
  };
  const Case kCases[] = {
      {"no bytes: one pass of a full block", 64, 64, 88, 0, 1},
      {"one byte: nine passes of a full block, mostly from the padding", 64, 64, 88, 1, 9},
      {"a small block carries more passes", 4, 4, 40, 2, 40},
  };
  auto decoder = jd_codeblock_decoder::create();
  auto plain = jd_codeblock_decoder::create();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingMeter meter;
    decoder->set_work_meter(&meter);
    jd_codeblock_record announced = AnnouncedBlock(c.rows, c.columns, c.announced, c.bytes);
    decoder->decode(announced);
    jd_codeblock_record fewer = AnnouncedBlock(c.rows, c.columns, c.decoded_like, c.bytes);
    plain->decode(fewer);
    const std::size_t words = static_cast<std::size_t>((c.rows + 3) / 4 * 4 * c.columns);
    EXPECT_TRUE(std::equal(fewer.samples.begin(), fewer.samples.begin() + static_cast<std::ptrdiff_t>(words),
                           announced.samples.begin()));
    EXPECT_GE(meter.charged, static_cast<std::uint64_t>(c.decoded_like) * c.rows * c.columns);
    if (c.bytes == 1 && c.announced > c.decoded_like) {
      // The passes went on in the padding: each byte of it past a segment's
      // termination costs what a byte of the block buys.
      EXPECT_GE(meter.charged, static_cast<std::uint64_t>(c.decoded_like) * c.rows * c.columns +
                                   jd_codeblock_decoder::kPaddingWork);
    }
  }
  // A refused charge ends the decode.
  CountingMeter poor;
  poor.limit = 100;
  decoder->set_work_meter(&poor);
  jd_codeblock_record block = AnnouncedBlock(64, 64, 3, 20);
  EXPECT_THROW(decoder->decode(block), jd_decode_failure);
}

}  // namespace
}  // namespace kv
