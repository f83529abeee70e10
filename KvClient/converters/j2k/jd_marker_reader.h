#pragma once
// Reads marker codes and their segments from the source reader.
#include <cstdint>
#include <vector>

#include "KvClient/converters/j2k/jd_source_reader.h"

namespace kv {

class jd_marker_reader {
 public:
  explicit jd_marker_reader(jd_source_reader* source) : source_(source) {}

  // Reads the next marker and, for codes that carry one, its segment.
  // watch_stuffing: a code byte of 0x8F or less is stuffed data, not a marker.
  // skip_to_marker: bytes before the next valid marker are passed over.
  // False (code and length 0) when no valid marker could be read here.
  bool read(bool watch_stuffing = false, bool skip_to_marker = false);

  std::uint16_t get_code() const { return code_; }
  // Segment length without the two length bytes.
  int get_length() const { return length_; }
  const std::uint8_t* get_bytes() const { return segment_.data(); }

 private:
  bool fail();

  jd_source_reader* source_;
  std::uint16_t code_ = 0;
  int length_ = 0;
  std::vector<std::uint8_t> segment_;
  bool warned_reserved_ = false;
};

// True for the codes that carry a segment and that the decoder knows.
bool jd_marker_has_known_segment(std::uint16_t code);

}  // namespace kv
