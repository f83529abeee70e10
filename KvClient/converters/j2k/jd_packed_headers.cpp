/*
 * Holds the bodies of PPM or PPT segments sorted by their index byte and hands packet-header bytes
 * to a chain queue one tile-part at a time. add_segment keeps the list ordered and rejects a
 * repeated index. transfer_tpart reads from the front of the list, and each segment tracks its
 * next unread byte, so segments are used up in index order and then dropped.
 */
#include "KvClient/converters/j2k/jd_packed_headers.h"

#include <algorithm>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

void jd_packed_headers::add_segment(const std::uint8_t* bytes, int num_bytes) {
  if (num_bytes < 1) jd_raise_error("PPM/PPT marker segments must be at least 3 bytes long!");
  const std::uint8_t index = bytes[0];
  auto it = segments_.begin();
  while (it != segments_.end() && it->index <= index) {
    if (it->index == index)
      jd_raise_error(
          "Found multiple PPM/PPT marker segments with identical Zppt/Zppm indices within the "
          "same header scope (main or tile-part header)!");
    ++it;
  }
  // pos starts at 1 to skip the index byte.
  segments_.insert(it, segment{index, std::vector<std::uint8_t>(bytes, bytes + num_bytes), 1});
}

void jd_packed_headers::transfer_tpart(jd_chain_queue& out) {
  // PPT: every remaining byte goes out at once and the list is emptied.
  if (!is_ppm_) {
    for (segment& s : segments_) {
      out.push(s.bytes.data() + s.pos, s.bytes.size() - s.pos);
      s.pos = s.bytes.size();
    }
    segments_.clear();
    return;
  }
  while (!segments_.empty() && segments_.front().pos == segments_.front().bytes.size())
    segments_.pop_front();
  if (segments_.empty()) jd_raise_error("Insufficient packet header data in PPM marker segments!");
  segment& first = segments_.front();
  if (first.bytes.size() - first.pos < 4)
    jd_raise_error(
        "Encountered malformed PPM marker: 4-byte Nppm values may not straddle multiple PPM "
        "marker segments.  Problem is most likely due to a previously incorrect Nppm value.");
  const std::uint8_t* p = first.bytes.data() + first.pos;
  // Nppm is a big-endian 32-bit byte count at the front of the first unfinished segment; for
  // example, 00 00 01 00 moves 256 bytes, which may span several later segments.
  std::uint64_t nppm = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  first.pos += 4;
  while (nppm > 0) {
    if (segments_.empty())
      jd_raise_error(
          "Insufficient packet header data in PPM marker segments, or else Nppm values must be "
          "incorrect!");
    segment& s = segments_.front();
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(nppm, s.bytes.size() - s.pos));
    out.push(s.bytes.data() + s.pos, n);
    s.pos += n;
    nppm -= n;
    if (s.pos == s.bytes.size()) segments_.pop_front();
  }
}

}  // namespace kv
