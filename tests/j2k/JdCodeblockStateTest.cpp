/*
 * Tests a single code-block's packet-header parser, body reader and record retrieval, along with
 * the tag trees that link the code-blocks of a precinct. Most tests hand-build header bits with
 * BitWriter or read a corpus stream. They feed the bits through jd_span_header_source or
 * PiecewiseSource into a jd_header_in and call parse_packet_header once per layer. They then call
 * read_body with a body source and finally retrieve with a layer limit. A four-bit sentinel
 * written after a header checks that parsing stopped exactly at the header's end, and PoolScope
 * checks that every pool buffer was given back.
 */
#include "KvClient/converters/j2k/jd_codeblock_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/CorpusBlocks.h"

namespace kv {
namespace {

// Packet-header bits with the stuffing rule: after 0xFF, 7 bits in the next byte.
class BitWriter {
 public:
  // Writes one bit per character, skipping spaces so that fields can be grouped for reading; '1'
  // writes 1 and any other character writes 0.
  BitWriter& bits(const std::string& s) {
    for (char c : s) {
      if (c == ' ') continue;
      put(c == '1');
    }
    return *this;
  }
  // Writes the low n bits of v, most significant first: value(5, 3) writes 101.
  BitWriter& value(unsigned v, int n) {
    while (n-- > 0) put((v >> n) & 1);
    return *this;
  }
  // A partial last byte is left-aligned with zero padding, so three bits 101 become 0xA0. The
  // extra zero byte lets a reader fetch past the header's last bit without running out; the fault
  // test removes it on purpose.
  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> out = out_;
    if (count_ > 0) out.push_back(static_cast<std::uint8_t>(cur_ << (room_ - count_)));
    out.push_back(0);  // room for trailing reads
    return out;
  }

 private:
  // Shifts the bit in and emits a byte once room_ bits are held. After an emitted 0xFF the next
  // byte holds only 7 bits, so its top bit stays 0: seven 1 bits after 0xFF become 0x7F.
  void put(bool b) {
    cur_ = (cur_ << 1) | (b ? 1 : 0);
    if (++count_ == room_) {
      out_.push_back(static_cast<std::uint8_t>(cur_));
      room_ = cur_ == 0xFF ? 7 : 8;
      cur_ = 0;
      count_ = 0;
    }
  }
  std::vector<std::uint8_t> out_;
  unsigned cur_ = 0;
  int count_ = 0;
  int room_ = 8;
};

// Body source over a fixed vector; at_ is public so tests can check how many bytes a body read
// consumed.
class SpanBody : public jd_body_source {
 public:
  explicit SpanBody(std::vector<std::uint8_t> d) : d_(std::move(d)) {}
  size_t read(std::uint8_t* out, size_t count) override {
    // Returns fewer bytes than asked once the data runs out, and 0 at the end.
    const size_t k = std::min(count, d_.size() - at_);
    std::copy(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + k), out);
    at_ += k;
    return k;
  }
  size_t at_ = 0;

 private:
  std::vector<std::uint8_t> d_;
};

// Owns a buffer pool for one test and, on destruction, fails the test if any buffer is still in
// use, then releases the pool.
struct PoolScope {
  PoolScope() : pool(jd_buffer_pool::create()) {}
  ~PoolScope() {
    EXPECT_EQ(0u, pool->in_use());
    pool->release();
  }
  jd_buffer_pool* pool;
};

// Read back as 0xB after a header, which holds only if the parser consumed exactly the header's
// bits.
constexpr char kSentinel[] = "1011";

TEST(JdCodeblockState, FirstIncludedInLayerTwo) {
  PoolScope p;
  jd_codeblock_state node[1];
  jd_codeblock_state* leaf = build_tag_tree(1, 1, node);
  ASSERT_EQ(nullptr, leaf->parent);  // a 1 x 1 tree is a lone root
  BitWriter w;
  w.bits("0");                    // layer 0: inclusion > 0
  w.bits("0");                    // layer 1: > 1
  w.bits("1");                    // layer 2: = 2
  w.bits("001");                  // missing MSBs = 2
  w.bits("0").bits("0").value(5, 3);  // one pass, Lblock 3, length 5
  w.bits(kSentinel);
  const auto bytes = w.bytes();
  jd_span_header_source src(bytes.data(), bytes.size());
  jd_header_in in(&src);
  EXPECT_EQ(0, leaf->parse_packet_header(in, 0, p.pool));
  EXPECT_EQ(0, leaf->parse_packet_header(in, 1, p.pool));
  // The earlier calls return 0 because the block was not yet included; the first including packet
  // returns its body length.
  EXPECT_EQ(5, leaf->parse_packet_header(in, 2, p.pool));
  EXPECT_EQ(0xBu, in.get_bits(4));
  EXPECT_EQ(2, leaf->msbs_value);
  EXPECT_EQ(1, leaf->total_passes);
  SpanBody body({1, 2, 3, 4, 5, 6});
  // Takes exactly the five body bytes named in the header, leaving the sixth.
  leaf->read_body(body, p.pool);
  EXPECT_EQ(5u, body.at_);
  jd_codeblock_record r;
  // Limit 3 keeps layers 0 to 2, so the pass contributed in layer 2 is included.
  leaf->retrieve(r, 3);
  EXPECT_EQ(1, r.num_passes);
  EXPECT_EQ(2, r.missing_msbs);
  EXPECT_EQ(5, r.pass_lengths[0]);
  // The last pass of a layer carries 0xFFFF minus the layer index, here 0xFFFF - 2.
  EXPECT_EQ(0xFFFF - 2, r.pass_slopes[0]);
  EXPECT_EQ(0, memcmp(r.byte_buffer(), "\1\2\3\4\5", 5));
  leaf->retrieve(r, 2);  // layer 2 is beyond the limit
  EXPECT_EQ(0, r.num_passes);
  leaf->release(p.pool);
}

TEST(JdCodeblockState, PassCountsLengthsAndSegments) {
  struct Case {
    const char* name;
    int modes;
    int passes;
    std::string pass_code;
    std::vector<int> lengths;  // one per segment
    std::vector<int> widths;   // bits of each length (Lblock 3)
  };
  // Pass counts use a variable-length code: 0 is one pass, 10 is two, 11 plus two bits is 3 to 5,
  // 11 11 plus five bits is 6 to 36, and 1111 11111 plus seven bits is 37 to 164. Each length
  // takes Lblock plus floor(log2 of the segment's passes) bits, so 36 passes give 3 + 5 = 8 bits.
  const Case cases[] = {
      {"1 pass", 0, 1, "0", {7}, {3}},
      {"2 passes", 0, 2, "10", {9}, {4}},
      {"5 passes", 0, 5, "11 10", {20}, {5}},
      {"6 passes", 0, 6, "11 11 00000", {30}, {5}},
      {"36 passes", 0, 36, "11 11 11110", {100}, {8}},
      {"37 passes", 0, 37, "1111 11111 0000000", {200}, {8}},
      {"164 passes", 0, 164, "1111 11111 1111111", {255}, {10}},
      {"BYPASS 14 passes", kModeBypass, 14, "1111 01000", {30, 6, 5, 2}, {6, 4, 3, 3}},
      {"RESTART 3 passes", kModeRestart, 3, "11 00", {1, 2, 3}, {3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolScope p;
    jd_codeblock_state leaf[1];
    build_tag_tree(1, 1, leaf);
    leaf->modes = static_cast<std::uint8_t>(c.modes);
    BitWriter w;
    w.bits("1").bits("1");  // included in layer 0; no missing MSBs
    // The trailing 0 leaves Lblock at 3.
    w.bits(c.pass_code).bits("0");
    int sum = 0;
    for (size_t s = 0; s < c.lengths.size(); ++s) {
      w.value(static_cast<unsigned>(c.lengths[s]), c.widths[s]);
      sum += c.lengths[s];
    }
    w.bits(kSentinel);
    const auto bytes = w.bytes();
    jd_span_header_source src(bytes.data(), bytes.size());
    jd_header_in in(&src);
    EXPECT_EQ(sum, leaf->parse_packet_header(in, 0, p.pool));
    EXPECT_EQ(0xBu, in.get_bits(4));
    EXPECT_EQ(c.passes, leaf->total_passes);
    std::vector<std::uint8_t> data(static_cast<size_t>(sum));
    // Since 7 is odd, k * 7 + 1 is distinct modulo 256 for up to 256 bytes, so a misplaced segment
    // shows up in the comparison.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + 1);
    SpanBody body(data);
    leaf->read_body(body, p.pool);
    jd_codeblock_record r;
    leaf->retrieve(r, 1);
    ASSERT_EQ(c.passes, r.num_passes);
    // Each segment's length sits on its first pass.
    int pass = 0;
    for (int len : c.lengths) {
      EXPECT_EQ(len, r.pass_lengths[static_cast<size_t>(pass)]) << "pass " << pass;
      // Moves to the next segment's first pass. A segment holds at most jd_segment_max_passes
      // passes from here, cut short by the passes left, so for the bypass case the lengths fall on
      // segments of 10, 2, 1 and 1 passes, matching widths 6, 4, 3 and 3.
      pass += std::min(jd_segment_max_passes(c.modes, pass), c.passes - pass);
    }
    EXPECT_EQ(0, memcmp(data.data(), r.byte_buffer(), data.size()));
    leaf->release(p.pool);
  }
}

TEST(JdCodeblockState, LayersAcrossBufferEdges) {
  PoolScope p;
  jd_codeblock_state leaf[1];
  build_tag_tree(1, 1, leaf);
  // The four layers give 92 bytes of data, two passes per layer, which retrieve must join in
  // order.
  const int lengths[] = {20, 30, 15, 27};
  std::vector<std::uint8_t> all;
  for (int layer = 0; layer < 4; ++layer) {
    BitWriter w;
    // Layer 0: inclusion and missing MSBs 0, Lblock raised to 5; later: included.
    w.bits(layer == 0 ? "1 1" : "1");
    // 10 codes two passes. In layer 0, 11 0 raises Lblock by two to 5, so each length takes 5 +
    // floor(log2 2) = 6 bits, and the later layers keep that width.
    w.bits("10").bits(layer == 0 ? "11 0" : "0").value(static_cast<unsigned>(lengths[layer]), 6);
    const auto bytes = w.bytes();
    jd_span_header_source src(bytes.data(), bytes.size());
    jd_header_in in(&src);
    ASSERT_EQ(lengths[layer], leaf->parse_packet_header(in, layer, p.pool));
    std::vector<std::uint8_t> data(static_cast<size_t>(lengths[layer]));
    // Each byte holds its offset in the whole block, modulo 256, so the joined bytes can be
    // compared with all.
    for (auto& d : data) d = static_cast<std::uint8_t>(all.size() + (&d - data.data()));
    all.insert(all.end(), data.begin(), data.end());
    SpanBody body(data);
    leaf->read_body(body, p.pool);
  }
  // Each limit keeps only the layers below it: limit 2 gives four passes and 20 + 30 = 50 bytes.
  for (int limit = 0; limit <= 4; ++limit) {
    SCOPED_TRACE(limit);
    jd_codeblock_record r;
    leaf->retrieve(r, limit);
    EXPECT_EQ(2 * limit, r.num_passes);
    int bytes = 0;
    for (int l = 0; l < limit; ++l) {
      bytes += lengths[l];
      EXPECT_EQ(lengths[l], r.pass_lengths[static_cast<size_t>(2 * l)]);
      EXPECT_EQ(0, r.pass_lengths[static_cast<size_t>(2 * l + 1)]);
      // Within a layer the length sits on the first pass and the slope on the last, 0xFFFF minus
      // the layer; the first pass has slope 0.
      EXPECT_EQ(0, r.pass_slopes[static_cast<size_t>(2 * l)]);
      EXPECT_EQ(0xFFFF - l, r.pass_slopes[static_cast<size_t>(2 * l + 1)]);
    }
    EXPECT_EQ(0, memcmp(all.data(), r.byte_buffer(), static_cast<size_t>(bytes)));
  }
  leaf->release(p.pool);
}

TEST(JdCodeblockState, FaultsThrowTheirCodes) {
  struct Case {
    const char* name;
    int layer_of_packet;
    std::string bits;
    int code;  // 0: the reader itself runs out
  };
  // In the first case, thirteen 1 bits and a 0 raise Lblock to 16, and the 16-bit length 0x8000 is
  // rejected with 0x0D. A 1 as the first inclusion bit of layer 1's packet throws 0x15.
  // Seventy-five zeros in the missing-MSBs tree throw 0x4A.
  const Case cases[] = {
      {"length 0x8000", 0, "1 1 0 1111111111111 0 1000000000000000", 0x0D},
      {"inclusion below the layer", 1, "1", 0x15},
      {"75 missing MSBs", 0, "1 " + std::string(75, '0'), 0x4A},
      {"header data ends", 0, "1 1 0 1111", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolScope p;
    jd_codeblock_state leaf[1];
    build_tag_tree(1, 1, leaf);
    BitWriter w;
    w.bits(c.bits);
    auto bytes = w.bytes();
    // When the reader should run out, the padding byte is dropped and the source offers only the
    // first byte, so the bits after the Lblock run are never available.
    if (c.code == 0) bytes.pop_back();
    jd_span_header_source src(bytes.data(), c.code == 0 ? 1 : bytes.size());
    jd_header_in in(&src);
    int got = -1;
    // Format faults arrive as int codes, while an exhausted reader throws a pointer to itself.
    try {
      leaf->parse_packet_header(in, c.layer_of_packet, p.pool);
    } catch (int code) {
      got = code;
    } catch (jd_header_in* reader) {
      EXPECT_EQ(&in, reader);
      got = 0;
    }
    EXPECT_EQ(c.code, got);
    leaf->release(p.pool);
  }
}

TEST(JdCodeblockState, UnwantedBlockConsumesHeaderAndBody) {
  PoolScope p;
  jd_codeblock_state leaf[1];
  build_tag_tree(1, 1, leaf);
  // A block that is not wanted must still have its header parsed and its body skipped, so that
  // later blocks stay in step with the stream.
  leaf->stored_passes = jd_codeblock_state::kNotWanted;
  BitWriter v;
  v.bits("1 1 0 111 0").value(40, 6).bits(kSentinel);  // one pass, Lblock 6
  const auto bytes = v.bytes();
  jd_span_header_source src(bytes.data(), bytes.size());
  jd_header_in in(&src);
  EXPECT_EQ(40, leaf->parse_packet_header(in, 0, p.pool));
  EXPECT_EQ(0xBu, in.get_bits(4));
  SpanBody body(std::vector<std::uint8_t>(50, 9));
  // Consumes the forty body bytes without taking any pool buffer, so this test needs no release.
  leaf->read_body(body, p.pool);
  EXPECT_EQ(40u, body.at_);
  EXPECT_EQ(nullptr, leaf->first_buf);
  EXPECT_EQ(0u, p.pool->in_use());
  jd_codeblock_record r;
  leaf->retrieve(r, 10);
  EXPECT_EQ(0, r.num_passes);
}

TEST(JdCodeblockState, TagTreeShapeAndSharedInnerNodes) {
  struct Case {
    int h, w;
    size_t nodes;
  };
  // The node count sums every level, halving both sides rounded up until 1 x 1, so 3 x 5 gives 15
  // + 6 + 2 + 1 = 24; an empty grid has no nodes and no leaves.
  const Case cases[] = {{1, 1, 1}, {1, 2, 3}, {3, 5, 15 + 6 + 2 + 1}, {4, 4, 16 + 4 + 1}, {0, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w);
    EXPECT_EQ(c.nodes, jd_tag_tree_nodes(c.h, c.w));
    std::vector<jd_codeblock_state> n(c.nodes);
    jd_codeblock_state* leaves = build_tag_tree(c.h, c.w, n.data());
    if (c.nodes == 0) {
      EXPECT_EQ(nullptr, leaves);
      continue;
    }
    // Every node but the last has a parent, so the root is stored last.
    for (size_t i = 0; i + 1 < c.nodes; ++i) EXPECT_NE(nullptr, n[i].parent) << i;
    EXPECT_EQ(nullptr, n.back().parent);
  }
  // Two blocks under one parent: the first's inclusion in layer 0 resolves the
  // parent, the second then needs only its own bit.
  PoolScope p;
  std::vector<jd_codeblock_state> n(jd_tag_tree_nodes(1, 2));
  jd_codeblock_state* leaves = build_tag_tree(1, 2, n.data());
  BitWriter w;
  // Block 0: inclusion root and leaf, missing MSBs root and leaf, one pass, length 0;
  // block 1: one inclusion bit.
  w.bits("1 1 1 1 0 0 000").bits("0").bits(kSentinel);
  const auto bytes = w.bytes();
  jd_span_header_source src(bytes.data(), bytes.size());
  jd_header_in in(&src);
  EXPECT_EQ(0, leaves[0].parse_packet_header(in, 0, p.pool));
  EXPECT_EQ(0, leaves[1].parse_packet_header(in, 0, p.pool));  // one bit: not in layer 0
  EXPECT_EQ(0xBu, in.get_bits(4));
  // Block 1 was never included, so only block 0 is released.
  leaves[0].release(p.pool);
}

TEST(JdCodeblockState, HeaderReaderHonoursStuffing) {
  const std::uint8_t bytes[] = {0xFF, 0x7F, 0x80};
  jd_span_header_source src(bytes, sizeof bytes);
  jd_header_in in(&src);
  EXPECT_EQ(0xFFu, in.get_bits(8));
  EXPECT_EQ(0x7Fu, in.get_bits(7));  // 7 bits after 0xFF
  EXPECT_EQ(1u, in.get_bits(1));
  // After finish, with all three bytes taken, a further read throws the reader itself.
  in.finish();
  EXPECT_THROW(in.get_bit(), jd_header_in*);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Header and body bytes arriving in pieces (as packed headers split over marker
// segments do): the same blocks come out wherever the data is cut.
class PiecewiseSource : public jd_header_source, public jd_body_source {
 public:
  // Keeps a reference to data, which must outlive the source. Header and body reads share one
  // position, so they take bytes in stream order.
  PiecewiseSource(const std::vector<std::uint8_t>& data, std::vector<size_t> cuts) : data_(data), cuts_(cuts) {}
  // Header bytes ignore the cuts and come one at a time until the data ends.
  bool get_byte(std::uint8_t& b) override {
    if (at_ >= data_.size()) return false;
    b = data_[at_++];
    return true;
  }
  size_t read(std::uint8_t* out, size_t count) override {
    // Never across a cut in one call: the caller asks again for the rest.
    size_t end = data_.size();
    for (size_t c : cuts_) {
      if (c > at_) end = std::min(end, c);
    }
    const size_t k = std::min(count, end - at_);
    std::copy(data_.begin() + static_cast<long>(at_), data_.begin() + static_cast<long>(at_ + k), out);
    at_ += k;
    return k;
  }

 private:
  const std::vector<std::uint8_t>& data_;
  std::vector<size_t> cuts_;
  size_t at_ = 0;
};

// Parses three layers of a 2 x 3 precinct; returns every block's record contents.
std::vector<std::vector<int>> ParsePrecinct(const std::vector<std::uint8_t>& packets, std::vector<size_t> cuts) {
  jd_buffer_pool* pool = jd_buffer_pool::create();
  std::vector<jd_codeblock_state> nodes(jd_tag_tree_nodes(2, 3));
  jd_codeblock_state* leaves = build_tag_tree(2, 3, nodes.data());
  PiecewiseSource src(packets, cuts);
  for (int layer = 0; layer < 3; ++layer) {
    jd_header_in in(&src);
    // A first bit of 0 marks a packet with no contributions, so no block header is parsed for that
    // layer.
    if (in.get_bit()) {
      for (int k = 0; k < 6; ++k) leaves[k].parse_packet_header(in, layer, pool);
    }
    in.finish();
    for (int k = 0; k < 6; ++k) {
      // A body read that stops at a cut is resumed, as a reader of split data would.
      while (leaves[k].pending_bytes > 0) {
        const auto before = leaves[k].chain_bytes;
        const auto want = leaves[k].pending_bytes;
        leaves[k].read_body(src, pool);
        const auto got = leaves[k].chain_bytes - before;
        // When the read stopped short at a cut, the remainder is set for the next call; a call
        // that takes nothing ends the loop so it cannot spin.
        if (got < want) leaves[k].pending_bytes = static_cast<std::uint16_t>(want - got);
        if (got == 0) break;
      }
    }
  }
  std::vector<std::vector<int>> out;
  jd_codeblock_record r;
  for (int k = 0; k < 6; ++k) {
    leaves[k].retrieve(r, 3);
    // Flattens each block to passes, missing MSBs, pass lengths and data bytes, so whole runs can
    // be compared with ==.
    std::vector<int> v = {r.num_passes, r.missing_msbs};
    int bytes = 0;
    for (int p = 0; p < r.num_passes; ++p) {
      v.push_back(r.pass_lengths[static_cast<size_t>(p)]);
      bytes += r.pass_lengths[static_cast<size_t>(p)];
    }
    v.insert(v.end(), r.byte_buffer(), r.byte_buffer() + bytes);
    out.push_back(v);
    leaves[k].release(pool);
  }
  pool->release();
  return out;
}

TEST(JdCodeblockState, SameBlocksWhereverTheDataIsCut) {
  const auto stream = kvtest::ReadFile(kvtest::CorpusDir() + "/cb_layers_g33.j2k");
  // Scans for the 0xFF 0x93 start-of-data marker; the packets are the bytes after it, minus the
  // last two.
  size_t sod = 0;
  while (sod + 1 < stream.size() && !(stream[sod] == 0xFF && stream[sod + 1] == 0x93)) ++sod;
  ASSERT_LT(sod + 2, stream.size());
  const std::vector<std::uint8_t> packets(stream.begin() + static_cast<long>(sod + 2), stream.end() - 2);
  const auto whole = ParsePrecinct(packets, {});
  ASSERT_EQ(6u, whole.size());
  EXPECT_GT(whole[0][0], 3);  // passes over three layers
  // Tries every single cut position, then 50 rounds of random cuts 1 to 40 bytes apart from a
  // fixed seed.
  for (size_t cut = 1; cut < packets.size(); ++cut) {
    ASSERT_EQ(whole, ParsePrecinct(packets, {cut})) << "cut at " << cut;
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = rng() % 40; at < packets.size(); at += 1 + rng() % 40) cuts.push_back(at);
    ASSERT_EQ(whole, ParsePrecinct(packets, cuts)) << "round " << round;
  }
}

}  // namespace
}  // namespace kv
