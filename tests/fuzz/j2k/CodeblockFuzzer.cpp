// libFuzzer target: the code-block decoder on arbitrary passes and bytes.
// Input: rows-1, columns-1 (6 bits each), modes, orientation, K, missing MSBs,
// pass count, policy; then 2 bytes per pass length; then the code bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static auto decoder = kv::jd_codeblock_decoder::create();
  kv::jd_codeblock_record r;
  r.rows = (data[0] & 63) + 1;
  r.columns = (data[1] & 63) + 1;
  r.modes = data[2] & 63;
  r.orientation = data[3] & 3;
  r.K = data[4] % 32;
  r.missing_msbs = data[5] % 40;
  r.num_passes = data[6];
  r.fussy = data[7] & 1;
  r.resilient = data[7] & 2;
  std::size_t at = 8;
  r.set_max_passes(r.num_passes);
  for (int k = 0; k < r.num_passes; ++k) {
    int len = 0;
    if (at + 2 <= size) {
      len = (data[at] << 8 | data[at + 1]) & 0x3FF;
      at += 2;
    }
    r.pass_lengths[static_cast<std::size_t>(k)] = len;
  }
  const std::size_t bytes = size - at;
  r.set_max_bytes(bytes);
  for (std::size_t i = 0; i < bytes; ++i) r.byte_buffer()[i] = data[at + i];
  try {
    decoder->decode(r);
  } catch (const kv::jd_decode_failure&) {
  }
  return 0;
}
