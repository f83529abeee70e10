#pragma once
// The packet state of one code-block, kept from packet to packet: the inclusion and
// missing-MSB tag trees (the state is their leaf node), the passes and segment
// lengths each packet signals (ISO/IEC 15444-1 B.10), and the block's bytes, kept in
// a chain of pool buffers. When the block is decoded, its passes, lengths and bytes
// go into a jd_codeblock_record.
#include <cstddef>
#include <cstdint>

#include "KvClient/converters/j2k/jd_buffer_pool.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_header_in.h"

namespace kv {

// Where packet-body bytes come from.
class jd_body_source {
 public:
  virtual ~jd_body_source() = default;
  // Copies up to count bytes; returns how many (fewer at the end of the data).
  virtual std::size_t read(std::uint8_t* out, std::size_t count) = 0;
};

// Codes thrown (as int) out of packet-header parsing.
enum jd_header_fault : int {
  kHeaderTooLarge = 0x0D,         // a value beyond our internal representation
  kHeaderBadInclusion = 0x15,     // inclusion tag tree disagrees with the layer
  kHeaderTooManyMissingMsbs = 0x4A,
};

struct jd_codeblock_state {
  static constexpr std::uint8_t kNotWanted = 255;  // stored passes of a discarded block
  static constexpr int kMaxMissingMsbs = 74;
  static constexpr int kMaxSegmentLength = 0x7FFF;
  static constexpr int kMaxPendingBytes = 65535;
  static constexpr int kMaxLblock = 254;
  static constexpr int kMaxTotalPasses = 254;

  jd_buffer* first_buf = nullptr;
  jd_buffer* current_buf = nullptr;
  std::uint8_t position = 0;          // next byte in current_buf (0-28)
  std::uint8_t modes = 0;             // Cmodes (BYPASS and RESTART matter here)
  std::uint8_t msbs_value = 0;        // missing MSB tag-tree value
  std::uint8_t msbs_bound_lblock = 0; // tag-tree bound until included, then Lblock
  std::uint16_t incl_value = 0;
  std::uint16_t incl_bound = 0;
  std::uint8_t stored_passes = 0;     // kNotWanted: data is discarded
  std::uint8_t total_passes = 0;
  std::uint16_t pending_bytes = 0;
  std::uint32_t chain_bytes = 0;      // bytes written into the chain
  jd_codeblock_state* parent = nullptr;

  bool wanted() const { return stored_passes != kNotWanted; }
  // Lblock is at least 3 from the first inclusion on; a leaf's MSB bound is 0 before.
  bool ever_included() const { return msbs_bound_lblock != 0; }

  // Parses this block's part of a packet header of `layer`; returns its body bytes
  // in the packet (0 when not included). Throws jd_header_fault codes, or the
  // reader itself when the header data ends.
  int parse_packet_header(jd_header_in& in, int layer, jd_buffer_pool* pool);
  // Takes the pending body bytes from the packet body.
  void read_body(jd_body_source& source, jd_buffer_pool* pool);
  // Fills a record with the passes of layers below layer_limit whose bytes are here.
  void retrieve(jd_codeblock_record& record, int layer_limit) const;
  // Returns the block's buffers to the pool.
  void release(jd_buffer_pool* pool);

 private:
  void append(jd_buffer_pool* pool, const std::uint8_t* data, std::size_t count);
};

// Tag trees: nodes for a height x width leaf grid and every level above it down
// to 1 x 1.
std::size_t jd_tag_tree_nodes(int height, int width);
// Zeroes `nodes` (jd_tag_tree_nodes of them), links each node to its parent and
// returns the leaves (the first height x width nodes, row by row), or null when the
// grid is empty.
jd_codeblock_state* build_tag_tree(int height, int width, jd_codeblock_state* nodes);

}  // namespace kv
