/*
 * Decides how many coding passes a codeword segment starting at a given pass may span and whether
 * that segment is raw. Also grows a block record's byte, pass and sample buffers, which never
 * shrink.
 */
#include "KvClient/converters/j2k/jd_codeblock_record.h"

#include <algorithm>

namespace kv {

// Under BYPASS, a segment starting at pass 10 covers passes 10 and 11, one at 12 covers only that
// cleanup, and one at 13 covers two again.
int jd_segment_max_passes(int modes, int first_pass) {
  if (modes & kModeRestart) return 1;
  if (modes & kModeBypass) {
    if (first_pass < 10) return 10 - first_pass;
    return (first_pass - 10) % 3 == 0 ? 2 : 1;
  }
  return kUnboundedSegment;
}

bool jd_segment_is_raw(int modes, int first_pass) {
  // From pass 10 on, significance and refinement passes are raw; cleanups stay MQ.
  return (modes & kModeBypass) && first_pass >= 10 && first_pass % 3 != 0;
}

void jd_codeblock_record::set_max_bytes(std::size_t count, bool keep) {
  // The three extra bytes are the spare byte in front of byte_buffer() and the two behind its
  // data.
  const std::size_t want = count + 3;
  if (bytes_.size() >= want) return;
  if (!keep) bytes_.clear();
  bytes_.resize(want, 0);
}

void jd_codeblock_record::set_max_passes(int count, bool keep) {
  const std::size_t want = static_cast<std::size_t>(std::max(count, 0));
  if (pass_lengths.size() >= want) return;
  if (!keep) {
    pass_lengths.clear();
    pass_slopes.clear();
  }
  pass_lengths.resize(want, 0);
  pass_slopes.resize(want, 0);
}

void jd_codeblock_record::grow_samples() {
  const std::size_t want = std::max<std::size_t>(
      static_cast<std::size_t>((std::max(rows, 0) + 3) & ~3) * static_cast<std::size_t>(std::max(columns, 0)),
      kMaxBlockSamples);
  if (samples.size() < want) samples.resize(want);
}

}  // namespace kv
