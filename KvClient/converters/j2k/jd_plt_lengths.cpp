#include "KvClient/converters/j2k/jd_plt_lengths.h"

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

namespace {

// A packet length needs at most 32 bits: five 7-bit groups.
constexpr int kMaxLengthGroups = 5;

}  // namespace

void jd_plt_lengths::add_segment(const std::uint8_t* bytes, int num_bytes, int index_in_header,
                                 int layers) {
  if (!usable_) return;
  // Segments out of order, or a change of layer count, are legal but leave
  // no usable sequence of lengths.
  if (num_bytes < 1 || bytes[0] != (index_in_header & 0xFF) || layers <= 0 ||
      (layers_ != 0 && layers != layers_)) {
    usable_ = false;
    return;
  }
  layers_ = layers;
  header_has_plt_ = true;
  std::uint64_t value = 0;
  int groups = 0;
  for (int i = 1; i < num_bytes; ++i) {
    const std::uint8_t b = bytes[i];
    value = (value << 7) | (b & 0x7F);
    if (++groups > kMaxLengthGroups)
      jd_raise_error(
          "Malformed PLT marker segment encountered in tile-part header.  A packet length does "
          "not fit in 32 bits.");
    if (b & 0x80) continue;
    partial_sum_ += value;
    if (++partial_packets_ == layers_) {
      store_precinct(partial_sum_);
      ++header_precincts_;
      partial_sum_ = 0;
      partial_packets_ = 0;
    }
    value = 0;
    groups = 0;
  }
  if (groups != 0)
    jd_raise_error(
        "Malformed PLT marker segment encountered in tile-part header.  Segment terminates part "
        "of the way through a multi-byte packet length specification!");
}

void jd_plt_lengths::start_tile_part(std::int64_t data_start, std::int64_t byte_count) {
  // A precinct whose packets straddle a tile-part boundary: legal, but its
  // length cannot serve as an address.
  if (partial_packets_ != 0) usable_ = false;
  tile_parts_.push_back({data_start, byte_count < 0 ? INT64_MAX : byte_count, header_precincts_,
                         header_has_plt_});
  header_precincts_ = 0;
  partial_sum_ = 0;
  partial_packets_ = 0;
  header_has_plt_ = false;
}

void jd_plt_lengths::store_precinct(std::uint64_t length) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
  } while (length != 0);
  // Most significant group first; the continuation bit on all but the last.
  for (int i = n - 1; i >= 0; --i)
    lengths_.push(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

std::uint64_t jd_plt_lengths::pop_precinct() {
  std::uint64_t value = 0;
  std::uint8_t b = 0;
  while (lengths_.pop(b)) {
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return value;
}

jd_plt_lengths::lookup jd_plt_lengths::next_precinct(std::int64_t& address,
                                                     std::uint32_t& first_packet) {
  if (!usable_) return lookup::read_in_place;
  while (current_ < tile_parts_.size()) {
    tile_part& tp = tile_parts_[current_];
    if (tp.precincts > 0) break;
    if (tp.bytes_left == 0) {
      ++current_;
      continue;
    }
    if (tp.had_lengths && tp.bytes_left != INT64_MAX)
      jd_raise_error(
          "Unexpectedly ran out of packet length information while processing tile-parts.  Most "
          "likely cause is that PLT marker segments are malformed, incomplete, or do not appear "
          "until after the packets whose lengths they describe.  All of these conditions are "
          "violations of the standard!");
    // Packets without lengths: from here on the tile is read in place.
    usable_ = false;
    return lookup::read_in_place;
  }
  if (current_ == tile_parts_.size()) return lookup::need_tile_part;
  tile_part& tp = tile_parts_[current_];
  const std::uint64_t length = pop_precinct();
  --tp.precincts;
  if (tp.bytes_left != INT64_MAX && length > static_cast<std::uint64_t>(tp.bytes_left)) {
    // A tile-part boundary inside a precinct: legal, so read on in place.
    usable_ = false;
    return lookup::read_in_place;
  }
  address = tp.data_start;
  tp.data_start += static_cast<std::int64_t>(length);
  if (tp.bytes_left != INT64_MAX) tp.bytes_left -= static_cast<std::int64_t>(length);
  first_packet = precincts_handed_out_ * static_cast<std::uint32_t>(layers_);
  ++precincts_handed_out_;
  used_ = true;
  return lookup::found;
}

}  // namespace kv
