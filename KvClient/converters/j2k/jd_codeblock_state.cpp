#include "KvClient/converters/j2k/jd_codeblock_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// Decodes a tag tree from the root down to `leaf`. With a threshold, stops once a
// node's bound passes it; without, goes on until the leaf's value is known. Returns
// true when the leaf's value is known. `Value` and `Bound` pick the tree's fields.
template <typename Value, typename Bound>
bool DecodeTagTree(jd_codeblock_state* leaf, jd_header_in& in, int threshold, Value value, Bound bound,
                   int limit) {
  jd_codeblock_state* path[32];
  int depth = 0;
  for (jd_codeblock_state* n = leaf; n && depth < 32; n = n->parent) path[depth++] = n;
  int parent_value = 0;
  for (int i = depth - 1; i >= 0; --i) {
    jd_codeblock_state* n = path[i];
    int v = value(n), b = bound(n);
    if (v == b && b < parent_value) v = b = parent_value;  // still unknown: raise the lower bound
    while (v == b && (threshold < 0 || b < threshold)) {
      ++b;
      if (!in.get_bit()) ++v;  // 0: larger than the bound so far
      if (v > limit) throw static_cast<int>(kHeaderTooManyMissingMsbs);
    }
    value(n) = v;
    bound(n) = b;
    parent_value = v;
  }
  return value(leaf) < bound(leaf);
}

// The number of new passes (Table B.4).
int ReadPassCount(jd_header_in& in) {
  if (!in.get_bit()) return 1;
  if (!in.get_bit()) return 2;
  const int two = static_cast<int>(in.get_bits(2));
  if (two < 3) return 3 + two;
  const int five = static_cast<int>(in.get_bits(5));
  if (five < 31) return 6 + five;
  return 37 + static_cast<int>(in.get_bits(7));
}

int FloorLog2(int v) {
  int r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

}  // namespace

void jd_codeblock_state::append(jd_buffer_pool* pool, const std::uint8_t* data, std::size_t count) {
  jd_chain_writer w(pool, first_buf, current_buf, current_buf ? position : jd_buffer::kDataBytes);
  w.write(data, count);
  first_buf = w.first();
  current_buf = w.last();
  position = static_cast<std::uint8_t>(w.used_in_last());
  chain_bytes += static_cast<std::uint32_t>(count);
}

int jd_codeblock_state::parse_packet_header(jd_header_in& in, int layer, jd_buffer_pool* pool) {
  pending_bytes = 0;
  if (ever_included()) {
    if (!in.get_bit()) return 0;
  } else {
    const bool known = DecodeTagTree(
        this, in, layer + 1, [](jd_codeblock_state* n) -> std::uint16_t& { return n->incl_value; },
        [](jd_codeblock_state* n) -> std::uint16_t& { return n->incl_bound; }, 0xFFFF);
    if (!known) return 0;
    if (incl_value != layer) throw static_cast<int>(kHeaderBadInclusion);
    DecodeTagTree(
        this, in, -1, [](jd_codeblock_state* n) -> std::uint8_t& { return n->msbs_value; },
        [](jd_codeblock_state* n) -> std::uint8_t& { return n->msbs_bound_lblock; }, kMaxMissingMsbs);
    incl_bound = 0;
    msbs_bound_lblock = 3;  // from here on the field is Lblock
  }

  const int new_passes = ReadPassCount(in);
  // Pass totals live in a byte whose top value marks an unwanted block.
  if (total_passes + new_passes > kMaxTotalPasses) throw static_cast<int>(kHeaderTooLarge);
  while (in.get_bit()) {
    if (++msbs_bound_lblock > kMaxLblock) throw static_cast<int>(kHeaderTooLarge);
  }
  const int lblock = msbs_bound_lblock;

  // The layer's record: its index, then one group per codeword segment, counted
  // from the passes already signalled. Written whole, so that a header cut short
  // leaves no partial record behind.
  std::uint8_t groups[2 + 3 * 256];
  int group_bytes = 0;
  groups[group_bytes++] = static_cast<std::uint8_t>(layer >> 8);
  groups[group_bytes++] = static_cast<std::uint8_t>(layer);
  int pass = total_passes;
  int left = new_passes;
  int pending = 0;
  while (left > 0) {
    const int seg = std::min(jd_segment_max_passes(modes, pass), left);
    // Lblock may make the field wider than any length we hold; read it bit by bit.
    int length = 0;
    for (int bits = lblock + FloorLog2(seg); bits > 0; --bits) {
      length = (length << 1) | in.get_bit();
      if (length > kMaxSegmentLength) throw static_cast<int>(kHeaderTooLarge);
    }
    pending += length;
    if (pending > kMaxPendingBytes) throw static_cast<int>(kHeaderTooLarge);
    left -= seg;
    pass += seg;
    const int field = length | (left > 0 ? 0x8000 : 0);
    groups[group_bytes++] = static_cast<std::uint8_t>(field >> 8);
    groups[group_bytes++] = static_cast<std::uint8_t>(field);
    groups[group_bytes++] = static_cast<std::uint8_t>(seg);
  }
  if (wanted()) append(pool, groups, static_cast<std::size_t>(group_bytes));
  total_passes = static_cast<std::uint8_t>(total_passes + new_passes);
  if (wanted()) stored_passes = total_passes;
  pending_bytes = static_cast<std::uint16_t>(pending);
  return pending;
}

void jd_codeblock_state::read_body(jd_body_source& source, jd_buffer_pool* pool) {
  if (pending_bytes == 0) return;
  std::uint8_t piece[jd_buffer::kDataBytes];
  std::size_t left = pending_bytes;
  pending_bytes = 0;
  while (left > 0) {
    const std::size_t want = std::min<std::size_t>(left, sizeof piece);
    const std::size_t got = source.read(piece, want);
    if (wanted() && got > 0) append(pool, piece, got);
    left -= got;
    if (got < want) break;  // the packet data ended early
  }
}

void jd_codeblock_state::retrieve(jd_codeblock_record& record, int layer_limit) const {
  record.num_passes = 0;
  record.missing_msbs = msbs_value;
  if (!ever_included() || !wanted() || !first_buf) return;
  const std::size_t total = chain_bytes;
  if (record.byte_capacity() < total + 2) record.set_max_bytes(total + 4096, false);
  record.set_max_passes(stored_passes + 32, false);

  jd_chain_reader reader(first_buf);
  reader.set_limit(chain_bytes);
  std::uint8_t* out = record.byte_buffer();
  std::uint8_t head[3];
  for (;;) {
    if (reader.read(head, 2) < 2) return;
    const int layer = head[0] << 8 | head[1];
    if (layer >= layer_limit) return;
    // The groups of this layer, then their bytes.
    struct Group {
      int length, passes;
    };
    Group groups[256];
    int count = 0;
    for (;;) {
      if (reader.read(head, 3) < 3 || count == 256) return;
      groups[count++] = {(head[0] & 0x7F) << 8 | head[1], head[2]};
      if (!(head[0] & 0x80)) break;
    }
    for (int g = 0; g < count; ++g) {
      const std::size_t got = reader.read(out, static_cast<std::size_t>(groups[g].length));
      if (got < static_cast<std::size_t>(groups[g].length)) return;  // bytes missing: stop here
      if (record.num_passes + groups[g].passes > static_cast<int>(record.pass_lengths.size())) return;
      out += got;
      for (int p = 0; p < groups[g].passes; ++p) {
        const std::size_t k = static_cast<std::size_t>(record.num_passes++);
        record.pass_lengths[k] = p == 0 ? groups[g].length : 0;
        record.pass_slopes[k] = 0;
      }
    }
    if (record.num_passes > 0) {
      record.pass_slopes[static_cast<std::size_t>(record.num_passes - 1)] =
          static_cast<std::uint16_t>(0xFFFF - layer);
    }
  }
}

void jd_codeblock_state::release(jd_buffer_pool* pool) {
  pool->put_chain(first_buf);
  first_buf = current_buf = nullptr;
  position = 0;
  chain_bytes = 0;
}

std::size_t jd_tag_tree_nodes(int height, int width) {
  if (height <= 0 || width <= 0) return 0;
  std::size_t total = 0;
  for (;;) {
    total += static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    if (height == 1 && width == 1) return total;
    height = (height + 1) / 2;
    width = (width + 1) / 2;
  }
}

jd_codeblock_state* build_tag_tree(int height, int width, jd_codeblock_state* nodes) {
  if (height <= 0 || width <= 0) return nullptr;
  const std::size_t count = jd_tag_tree_nodes(height, width);
  for (std::size_t i = 0; i < count; ++i) nodes[i] = jd_codeblock_state{};
  jd_codeblock_state* level = nodes;
  int h = height, w = width;
  while (!(h == 1 && w == 1)) {
    const int ph = (h + 1) / 2, pw = (w + 1) / 2;
    jd_codeblock_state* up = level + static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        level[static_cast<std::size_t>(r * w + c)].parent = &up[static_cast<std::size_t>((r / 2) * pw + c / 2)];
      }
    }
    level = up;
    h = ph;
    w = pw;
  }
  return nodes;
}

}  // namespace kv
