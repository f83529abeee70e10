// Code-stream creation on any bytes, then what a decoder does with the
// headers: every tile opened, every tile-part header read, packet lengths
// walked and packet data read with the marker watch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_source_reader.h"
#include "tests/fuzz/j2k/FuzzSource.h"

namespace {

void Walk(kv::j2k_codestream& cs) {
  cs.set_fussy();
  cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
  kv::jd_dims tiles;
  cs.get_valid_tiles(tiles);
  kv::jd_source_reader* reader = cs.access_reader();
  for (int r = 0; r < tiles.height; ++r)
    for (int c = 0; c < tiles.width; ++c) {
      kv::jd_tile_slot* t = cs.open_tile(tiles.y + r, tiles.x + c);
      const int idx = (tiles.y + r) * cs.get_tiles_across() + tiles.x + c;
      while (cs.read_next_tile_part(idx)) {
      }
      if (t->plt) {
        std::int64_t addr;
        std::uint32_t first;
        for (int i = 0; i < 4096; ++i)
          if (t->plt->next_precinct(addr, first) != kv::jd_plt_lengths::lookup::found) break;
      }
      for (const auto& tp : t->tile_parts) {
        if (!reader->can_seek()) break;
        reader->clear_limit();
        reader->seek(tp.data_start);
        if (tp.data_end >= 0) reader->set_limit(tp.data_end);
        reader->start_watching(true);
        std::uint8_t buf[64];
        int n = 0;
        reader->read_watched(buf, sizeof buf, n);
        reader->end_watching();
      }
      std::uint8_t b;
      while (t->packet_headers && t->packet_headers->pop(b)) {
      }
      cs.close_tile(t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: bit 0 seekable, the rest a chunk size (0 = whole reads).
  const bool seekable = (data[0] & 1) != 0;
  const int chunk = (data[0] >> 1) == 0 ? 1 << 20 : (data[0] >> 1);
  FuzzSource src(data + 1, size - 1, seekable, chunk);
  kv::j2k_codestream cs;
  try {
    cs.create(&src);
    Walk(cs);
  } catch (const kv::jd_decode_failure&) {
  }
  cs.destroy();
  return 0;
}
