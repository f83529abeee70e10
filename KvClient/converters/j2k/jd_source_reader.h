#pragma once
// Buffered reading of the compressed source: single bytes with a small
// putback, blocks, skips and seeks, an optional position limit (the end of a
// tile-part), and the marker watch over packet data.
#include <cstdint>

#include "KvClient/converters/j2k/jd_compressed_source.h"

namespace kv {

// Result of reading packet data while markers are watched.
enum class jd_read_status {
  ok,      // the byte(s) were read
  end,     // the source (or the position limit) is exhausted
  marker,  // a marker code follows: both of its bytes are back in the reader
};

class jd_source_reader {
 public:
  static constexpr int kBufferBytes = 512;
  static constexpr int kPutbackBytes = 6;
  static constexpr std::int64_t kNoLimit = INT64_MAX;

  explicit jd_source_reader(jd_compressed_source* source);
  jd_source_reader(const jd_source_reader&) = delete;
  jd_source_reader& operator=(const jd_source_reader&) = delete;

  // One byte; false at the end of the source or at the position limit.
  bool get(std::uint8_t& byte) {
    if (next_ == end_ && !refill()) return false;
    byte = *next_++;
    return true;
  }
  // Puts back a byte just read (at most kPutbackBytes in a row).
  void putback(std::uint8_t byte);
  // Puts back both bytes of a marker code.
  void putback_code(std::uint16_t code) {
    putback(static_cast<std::uint8_t>(code));
    putback(static_cast<std::uint8_t>(code >> 8));
  }
  // Reads up to num_bytes (unwatched); returns the count read.
  int read(std::uint8_t* buf, int num_bytes);
  // Skips num_bytes, by seeking when the source can; returns the count skipped.
  std::int64_t skip(std::int64_t num_bytes);
  // Moves to an absolute position; raises a decoder error when the source
  // cannot seek there.
  void seek(std::int64_t pos);
  std::int64_t get_pos() const { return buf_pos_ + (next_ - buffer()); }
  bool can_seek() const { return seekable_; }

  // Stops reads at an absolute position (the end of a tile-part) until cleared.
  void set_limit(std::int64_t pos);
  void clear_limit() { set_limit(kNoLimit); }
  std::int64_t get_limit() const { return limit_; }
  // True when the source has ended or the position limit is reached.
  bool is_exhausted();
  // True only when the source itself has ended.
  bool source_exhausted() const { return exhausted_; }

  // Packet data: in strict mode any 0xFF followed by 0x90 or more is a marker;
  // otherwise only SOP (length 4) and SOT (length 10).
  void start_watching(bool strict);
  // Ends the watch; true when the last byte read was 0xFF.
  bool end_watching();
  jd_read_status get_watched(std::uint8_t& byte);
  // Reads packet data up to num_bytes; stops at a marker or the end.
  jd_read_status read_watched(std::uint8_t* buf, int num_bytes, int& num_read);
  // The marker code behind the last jd_read_status::marker.
  std::uint16_t watched_marker() const { return watched_marker_; }

 private:
  const std::uint8_t* buffer() const { return store_ + kPutbackBytes; }
  std::uint8_t* buffer() { return store_ + kPutbackBytes; }
  bool refill();
  // Sets end_ so that reads stop at the position limit.
  void apply_limit();
  bool marker_follows(std::uint8_t second, std::uint16_t& code);

  jd_compressed_source* source_;
  bool seekable_;
  std::uint8_t store_[kPutbackBytes + kBufferBytes];
  std::uint8_t* next_;
  std::uint8_t* end_;       // readable end: real_end_ or the position limit
  std::uint8_t* real_end_;  // end of the bytes in the buffer
  std::int64_t buf_pos_ = 0;  // source position of buffer()
  std::int64_t limit_ = kNoLimit;
  bool exhausted_ = false;
  bool watching_ = false;
  bool strict_ = true;
  bool last_was_ff_ = false;
  std::uint16_t watched_marker_ = 0;
};

}  // namespace kv
