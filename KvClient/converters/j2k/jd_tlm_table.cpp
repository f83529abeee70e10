/*
 * Collects a main header's TLM marker segments sorted by their Ztlm index, turns them into each
 * tile's tile-part start addresses, and hands those addresses out in order. Segments are added
 * first, translate() is called once the first SOT address is known, and only then may
 * take_record() be used.
 */
#include "KvClient/converters/j2k/jd_tlm_table.h"

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

void jd_tlm_table::add_segment(const std::uint8_t* bytes, int num_bytes) {
  if (num_bytes < 4) jd_raise_error("TLM marker segments must be at least 6 bytes long!");
  const std::uint8_t index = bytes[0];
  auto it = segments_.begin();
  // The list stays sorted by index byte, so the new segment goes in after every smaller index, and
  // an equal index is rejected.
  while (it != segments_.end() && it->index <= index) {
    if (it->index == index)
      jd_raise_error(
          "Found multiple TLM marker segments with identical Ztlm indices within the main "
          "header!");
    ++it;
  }
  segments_.insert(it, segment{index, std::vector<std::uint8_t>(bytes, bytes + num_bytes)});
}

void jd_tlm_table::translate(int num_tiles, std::int64_t first_sot_address) {
  per_tile_.assign(static_cast<size_t>(num_tiles), {});
  taken_.assign(static_cast<size_t>(num_tiles), 0);
  std::int64_t address = first_sot_address;
  // With ST of 0 the tile number is implicit and counts up from here across every segment, so the
  // first record is tile 0.
  int tile = -1;
  for (const segment& s : segments_) {
    const int stlm = s.bytes[1];
    // Example: Stlm 0x60 gives st 2 and sp 4, so each record is 6 bytes, a two-byte tile number
    // followed by a four-byte length.
    const int st = (stlm >> 4) & 3;
    const int sp = (stlm >> 6) & 1 ? 4 : 2;
    if (st == 3) jd_raise_error("Illegal Stlm field encountered in TLM marker segment!");
    const int record_bytes = st + sp;
    const int body = static_cast<int>(s.bytes.size()) - 2;
    if (body <= 0 || body % record_bytes != 0)
      jd_raise_error(
          "Malformed TLM marker segment encountered in main header.  Segment length is "
          "inconsistent with the number of bytes used to represent pointer info for each "
          "tile-part.");
    for (const std::uint8_t* p = s.bytes.data() + 2; p < s.bytes.data() + s.bytes.size();
         p += record_bytes) {
      if (st == 0)
        tile = tile + 1;
      else if (st == 1)
        tile = p[0];
      else
        tile = (p[0] << 8) | p[1];
      const std::uint8_t* q = p + st;
      const std::int64_t length =
          sp == 2 ? ((q[0] << 8) | q[1])
                  : ((std::int64_t{q[0]} << 24) | (q[1] << 16) | (q[2] << 8) | q[3]);
      if (tile >= num_tiles)
        jd_raise_error(
            "Illegal TLM marker segment data encountered in main header.  An illegal tile number "
            "has been identified, either explicitly or implicitly (through the rule that missing "
            "tile identifiers are legal only when tiles appear in order with only one tile-part "
            "each).");
      // Tile-parts lie back to back from the first SOT, so each record's start is the running sum
      // of the earlier lengths.
      per_tile_[static_cast<size_t>(tile)].push_back(address);
      address += length;
    }
  }
  segments_.clear();
  translated_ = true;
}

bool jd_tlm_table::take_record(int tile_idx, std::int64_t& address) {
  if (!translated_)
    jd_raise_error(
        "Attempting to retrieve tile-part pointer information without first parsing TLM marker "
        "segments.");
  // An out-of-range tile or one whose records are all taken yields false; each address is handed
  // out at most once.
  if (tile_idx < 0 || tile_idx >= static_cast<int>(per_tile_.size())) return false;
  const auto& q = per_tile_[static_cast<size_t>(tile_idx)];
  std::uint32_t& taken = taken_[static_cast<size_t>(tile_idx)];
  if (taken >= q.size()) return false;
  address = q[taken++];
  return true;
}

}  // namespace kv
