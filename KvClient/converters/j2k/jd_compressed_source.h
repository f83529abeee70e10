#pragma once
// What the decoder needs of its compressed input.
#include <cstdint>

namespace kv {

class jd_compressed_source {
 public:
  // Capability bits.
  static constexpr int kSequential = 1;
  static constexpr int kSeekable = 2;
  static constexpr int kCached = 4;

  virtual ~jd_compressed_source() = default;
  virtual bool close() { return true; }
  virtual int get_capabilities() { return kSequential; }
  // Reads up to num_bytes; returns the count read, 0 at the end.
  virtual int read(std::uint8_t* buf, int num_bytes) = 0;
  // Moves to an absolute position (from the start of the code-stream); only
  // called when kSeekable is reported.
  virtual bool seek(std::int64_t offset) { return false; }
  // Cached sources only; never needed by this system's sources.
  virtual bool set_tileheader_scope(int tnum, int num_tiles) { return false; }
  virtual bool set_precinct_scope(std::uint64_t unique_id) { return false; }
};

}  // namespace kv
