// libFuzzer target: packet headers of a precinct over several layers, with the
// blocks' bodies, then every block handed to a record.
// Input: grid height and width (1-8 each), modes, layers (1-8), not-wanted mask;
// then header and body bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_state.h"

namespace {

// Reads share the caller's cursor, so the body bytes consumed move the point where the next
// layer's header starts.
class SpanBody : public kv::jd_body_source {
 public:
  SpanBody(const std::uint8_t* d, std::size_t n, std::size_t* at) : d_(d), n_(n), at_(at) {}
  std::size_t read(std::uint8_t* out, std::size_t count) override {
    // This takes the smaller of count and what remains, which is 0 once the cursor reaches n.
    const std::size_t k = count < n_ - *at_ ? count : n_ - *at_;
    for (std::size_t i = 0; i < k; ++i) out[i] = d_[*at_ + i];
    *at_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t* at_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  // Height, width and layers each run from 1 to 8.
  const int h = (data[0] & 7) + 1, w = (data[1] & 7) + 1, layers = (data[3] & 7) + 1;
  std::vector<kv::jd_codeblock_state> nodes(kv::jd_tag_tree_nodes(h, w));
  kv::jd_codeblock_state* leaves = kv::build_tag_tree(h, w, nodes.data());
  for (int k = 0; k < h * w; ++k) {
    leaves[k].modes = data[2] & (kv::kModeBypass | kv::kModeRestart);
    // Bit k % 8 of byte 4 marks block k as not wanted, so blocks k and k + 8 share a bit. For
    // example, 0x05 marks blocks 0, 2, 8 and 10.
    if ((data[4] >> (k % 8)) & 1) leaves[k].stored_passes = kv::jd_codeblock_state::kNotWanted;
  }
  kv::jd_buffer_pool* pool = kv::jd_buffer_pool::create();
  std::size_t at = 5;
  for (int layer = 0; layer < layers && at < size; ++layer) {
    kv::jd_span_header_source src(data + at, size - at);
    kv::jd_header_in in(&src);
    bool ok = true;
    try {
      // When the first bit is zero, no block parses a header for this layer.
      if (in.get_bit()) {
        for (int k = 0; k < h * w; ++k) leaves[k].parse_packet_header(in, layer, pool);
      }
      in.finish();
    } catch (int) {
      ok = false;
    } catch (kv::jd_header_in*) {
      ok = false;
    }
    // The header bytes consumed are counted even when the layer failed, and the bodies follow
    // them.
    at += src.position();
    if (!ok) break;
    SpanBody body(data, size, &at);
    for (int k = 0; k < h * w; ++k) leaves[k].read_body(body, pool);
  }
  kv::jd_codeblock_record r;
  for (int k = 0; k < h * w; ++k) {
    // Every block is retrieved for all layers, even if the loop stopped early, and releases its
    // buffers before the pool itself goes.
    leaves[k].retrieve(r, layers);
    leaves[k].release(pool);
  }
  pool->release();
  return 0;
}
