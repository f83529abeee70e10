#pragma once
// Packed packet headers: PPM segments of the main header, or PPT segments of
// one tile-part header, in the order of their index bytes.
#include <cstdint>
#include <list>
#include <vector>

#include "KvClient/converters/j2k/jd_chain_queue.h"

namespace kv {

class jd_packed_headers {
 public:
  explicit jd_packed_headers(bool is_ppm) : is_ppm_(is_ppm) {}

  // A segment body (index byte first).
  void add_segment(const std::uint8_t* bytes, int num_bytes);
  // Appends one tile-part's packet headers to `out`: for PPM the next Nppm
  // bytes, for PPT everything.
  void transfer_tpart(jd_chain_queue& out);
  bool is_ppm() const { return is_ppm_; }

 private:
  struct segment {
    std::uint8_t index;
    std::vector<std::uint8_t> bytes;
    size_t pos;  // next unread byte
  };
  bool is_ppm_;
  std::list<segment> segments_;
};

}  // namespace kv
