#include "support/CorpusBlocks.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "KvClient/converters/j2k/jd_buffer_pool.h"
#include "KvClient/converters/j2k/jd_codeblock_state.h"

namespace kvtest {

std::string CorpusDir() { return std::string(KV_SOURCE_DIR) + "/tests/data/j2k/corpus"; }

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ReadPgm(const std::string& path, Pgm& out) {
  const std::vector<std::uint8_t> b = ReadFile(path);
  std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
  std::istringstream in(head);
  std::string magic;
  in >> magic >> out.width >> out.height >> out.maxval;
  if (magic != "P5" || !in) return false;
  size_t at = static_cast<size_t>(in.tellg()) + 1;
  const int bytes = out.maxval > 255 ? 2 : 1;
  out.samples.clear();
  for (int i = 0; i < out.width * out.height; ++i) {
    if (at + static_cast<size_t>(bytes) > b.size()) return false;
    out.samples.push_back(bytes == 2 ? b[at] << 8 | b[at + 1] : b[at]);
    at += static_cast<size_t>(bytes);
  }
  return true;
}

namespace {

class SpanBody : public kv::jd_body_source {
 public:
  SpanBody(const std::uint8_t* d, size_t n, size_t* at) : d_(d), n_(n), at_(at) {}
  size_t read(std::uint8_t* out, size_t count) override {
    const size_t k = std::min(count, n_ - *at_);
    std::copy(d_ + *at_, d_ + *at_ + k, out);
    *at_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  size_t n_;
  size_t* at_;
};

int U16(const std::vector<std::uint8_t>& b, size_t i) { return b[i] << 8 | b[i + 1]; }
long U32(const std::vector<std::uint8_t>& b, size_t i) {
  return static_cast<long>(static_cast<unsigned long>(U16(b, i)) << 16 | static_cast<unsigned long>(U16(b, i + 2)));
}

}  // namespace

std::string CutBlocks(const std::vector<std::uint8_t>& b, int layer_limit, CutStream& out) {
  if (b.size() < 4 || U16(b, 0) != 0xFF4F) return "no SOC";
  size_t i = 2;
  int cbw = 0, cbh = 0, guard = 0, exponent = -1, levels = -1;
  bool sop = false, eph = false;
  while (i + 4 <= b.size() && U16(b, i) != 0xFF90) {
    const int marker = U16(b, i);
    const size_t len = static_cast<size_t>(U16(b, i + 2));
    const size_t p = i + 4;
    if (marker == 0xFF51) {
      out.width = static_cast<int>(U32(b, p + 2) - U32(b, p + 10));
      out.height = static_cast<int>(U32(b, p + 6) - U32(b, p + 14));
      if (U32(b, p + 10) || U32(b, p + 14)) return "image offset";
      if (U16(b, p + 34) != 1) return "not one component";
      out.precision = (b[p + 36] & 0x7F) + 1;
    } else if (marker == 0xFF52) {
      sop = b[p] & 2;
      eph = b[p] & 4;
      if (b[p] & 1) return "precincts";
      out.layers = U16(b, p + 2);
      levels = b[p + 5];
      cbw = 1 << (b[p + 6] + 2);
      cbh = 1 << (b[p + 7] + 2);
      out.modes = b[p + 8];
      if (b[p + 9] != 1) return "not reversible";
    } else if (marker == 0xFF5C) {
      guard = b[p] >> 5;
      if ((b[p] & 0x1F) != 0) return "quantised";
      exponent = b[p + 1] >> 3;
    } else if (marker == 0xFF60 || marker == 0xFF5F || marker == 0xFF53 || marker == 0xFF5D) {
      return "marker not handled by the helper";
    }
    i += 2 + len;
  }
  if (levels != 0 || exponent < 0 || cbw == 0) return "not a single-resolution stream";
  out.K = guard + exponent - 1;
  // One tile-part: skip its header to SOD.
  if (i + 12 > b.size()) return "no SOT";
  const long psot = U32(b, i + 6);
  const size_t end = psot ? i + static_cast<size_t>(psot) : b.size() - 2;
  i += 12;
  while (i + 2 <= b.size() && U16(b, i) != 0xFF93) i += 2 + static_cast<size_t>(U16(b, i + 2));
  i += 2;

  const int across = (out.width + cbw - 1) / cbw, down = (out.height + cbh - 1) / cbh;
  std::vector<kv::jd_codeblock_state> nodes(kv::jd_tag_tree_nodes(down, across));
  kv::jd_codeblock_state* leaves = kv::build_tag_tree(down, across, nodes.data());
  const int nblocks = across * down;
  for (int k = 0; k < nblocks; ++k) leaves[k].modes = static_cast<std::uint8_t>(out.modes);
  kv::jd_buffer_pool* pool = kv::jd_buffer_pool::create();
  std::string why;
  size_t at = i;
  try {
    for (int layer = 0; layer < out.layers && at < end; ++layer) {
      if (sop && at + 6 <= end && U16(b, at) == 0xFF91) at += 6;
      kv::jd_span_header_source hs(b.data() + at, end - at);
      kv::jd_header_in in(&hs);
      std::vector<int> lengths(static_cast<size_t>(nblocks), 0);
      if (in.get_bit()) {
        for (int k = 0; k < nblocks; ++k) leaves[k].parse_packet_header(in, layer, pool);
      }
      in.finish();
      at += hs.position();
      if (eph && at + 2 <= end && U16(b, at) == 0xFF92) at += 2;
      SpanBody body(b.data(), end, &at);
      for (int k = 0; k < nblocks; ++k) leaves[k].read_body(body, pool);
    }
  } catch (int code) {
    why = "packet header fault " + std::to_string(code);
  } catch (kv::jd_header_in*) {
    why = "packet header ran out";
  }
  out.blocks.clear();
  for (int k = 0; k < nblocks && why.empty(); ++k) {
    CutBlock cb;
    cb.x0 = (k % across) * cbw;
    cb.y0 = (k / across) * cbh;
    leaves[k].retrieve(cb.record, layer_limit);
    cb.record.rows = std::min(cbh, out.height - cb.y0);
    cb.record.columns = std::min(cbw, out.width - cb.x0);
    cb.record.modes = static_cast<std::uint8_t>(out.modes);
    cb.record.K = out.K;
    out.blocks.push_back(std::move(cb));
  }
  for (int k = 0; k < nblocks; ++k) leaves[k].release(pool);
  pool->release();
  return why;
}

}  // namespace kvtest
