/*
 * Buffers a compressed source under a byte-position limit, keeping room before the buffer for
 * putback. next_ is the read point, real_end_ the end of the valid bytes, end_ that end clipped at
 * the limit, and buf_pos_ the stream position of buffer(). While watching, a byte after 0xFF that
 * marker_follows accepts is put back with the 0xFF, and the read stops with a marker status.
 */
#include "KvClient/converters/j2k/jd_source_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

jd_source_reader::jd_source_reader(jd_compressed_source* source)
    : source_(source),
      seekable_((source->get_capabilities() & jd_compressed_source::kSeekable) != 0),
      next_(buffer()),
      end_(buffer()),
      real_end_(buffer()) {}

// With buf_pos_ 1000, limit 1010 and 50 bytes buffered, end_ becomes buffer()+10. If next_ is
// already past that point, end_ sits at next_ so nothing more can be read.
void jd_source_reader::apply_limit() {
  end_ = real_end_;
  const std::int64_t limit_offset = limit_ - buf_pos_;
  if (limit_offset < real_end_ - buffer()) {
    std::uint8_t* lim = buffer() + std::max<std::int64_t>(limit_offset, 0);
    end_ = std::max(lim, next_);
    if (lim < next_) end_ = next_;
  }
}

bool jd_source_reader::refill() {
  // end_ below real_end_ means the limit cut the buffer, so there is nothing more to fetch.
  if (end_ != real_end_) return false;  // at the position limit
  if (exhausted_) return false;
  const std::int64_t consumed = real_end_ - buffer();
  if (buf_pos_ + consumed >= limit_) return false;
  // Keep the last bytes in front of the buffer for putback.
  const std::int64_t keep = std::min<std::int64_t>(kPutbackBytes, consumed);
  std::memmove(buffer() - keep, real_end_ - keep, static_cast<size_t>(keep));
  buf_pos_ += consumed;
  next_ = end_ = real_end_ = buffer();
  std::int64_t want = kBufferBytes;
  // Reads never go past the limit, so after a refill end_ can equal real_end_.
  if (limit_ != kNoLimit) want = std::min<std::int64_t>(want, limit_ - buf_pos_);
  const int n = source_->read(buffer(), static_cast<int>(want));
  // Exhaustion sticks until a seek to the source clears it.
  if (n <= 0) {
    exhausted_ = true;
    return false;
  }
  real_end_ = buffer() + std::min<std::int64_t>(n, want);
  end_ = real_end_;
  return true;
}

void jd_source_reader::putback(std::uint8_t byte) {
  assert(next_ > store_);
  if (next_ == store_) return;  // never: callers put back at most kPutbackBytes
  *--next_ = byte;
}

int jd_source_reader::read(std::uint8_t* buf, int num_bytes) {
  int done = 0;
  while (done < num_bytes) {
    if (next_ == end_ && !refill()) break;
    const int n = static_cast<int>(std::min<std::int64_t>(num_bytes - done, end_ - next_));
    std::memcpy(buf + done, next_, static_cast<size_t>(n));
    next_ += n;
    done += n;
  }
  return done;
}

std::int64_t jd_source_reader::skip(std::int64_t num_bytes) {
  if (num_bytes <= 0) return 0;
  const std::int64_t start = get_pos();
  if (seekable_) {
    // Clamps against overflow and the limit, and returns the distance actually moved. From 100
    // with limit 150, skip(80) seeks to 150 and returns 50.
    std::int64_t target = start + std::min<std::int64_t>(num_bytes, INT64_MAX - start);
    target = std::min(target, limit_);
    seek(target);
    return target - start;
  }
  std::int64_t done = 0;
  while (done < num_bytes) {
    if (next_ == end_ && !refill()) break;
    const std::int64_t n = std::min<std::int64_t>(num_bytes - done, end_ - next_);
    next_ += n;
    done += n;
  }
  return done;
}

void jd_source_reader::seek(std::int64_t pos) {
  // A target inside the buffered bytes only moves next_. apply_limit then re-clips end_.
  if (pos >= buf_pos_ && pos <= buf_pos_ + (real_end_ - buffer())) {
    next_ = buffer() + (pos - buf_pos_);
    apply_limit();
    return;
  }
  if (!seekable_ || pos < 0 || !source_->seek(pos))
    jd_raise_error(
        "Attempting to seek inside a compressed data source which does not appear to support "
        "seeking.  The source may have been implemented incorrectly.");
  buf_pos_ = pos;
  // An empty buffer with end_ equal to real_end_ lets the next read refill from the new position.
  next_ = end_ = real_end_ = buffer();
  exhausted_ = false;
}

void jd_source_reader::set_limit(std::int64_t pos) {
  limit_ = pos;
  apply_limit();
}

// Can trigger a refill.
bool jd_source_reader::is_exhausted() {
  if (next_ != end_) return false;
  return !refill();
}

void jd_source_reader::start_watching(bool strict) {
  watching_ = true;
  strict_ = strict;
  last_was_ff_ = false;
}

bool jd_source_reader::end_watching() {
  const bool was_ff = last_was_ff_;
  watching_ = false;
  last_was_ff_ = false;
  return was_ff;
}

bool jd_source_reader::marker_follows(std::uint8_t second, std::uint16_t& code) {
  code = static_cast<std::uint16_t>(0xFF00 | second);
  // In strict mode any second byte of 0x90 or more counts as a marker.
  if (strict_) return second >= 0x90;
  if (second != 0x90 && second != 0x91) return false;
  // Outside strict mode only SOT and SOP with their fixed lengths count.
  std::uint8_t l0 = 0, l1 = 0;
  // Peeks at the two length bytes and puts them back, l1 first, so they are read again in order.
  // SOT must have length 10 and SOP length 4.
  if (!get(l0)) return false;
  if (!get(l1)) {
    putback(l0);
    return false;
  }
  putback(l1);
  putback(l0);
  return l0 == 0 && l1 == (second == 0x90 ? 10 : 4);
}

jd_read_status jd_source_reader::get_watched(std::uint8_t& byte) {
  std::uint8_t b;
  if (!get(b)) return jd_read_status::end;
  // Only a byte that follows 0xFF can start a marker.
  if (last_was_ff_) {
    std::uint16_t code;
    if (marker_follows(b, code)) {
      // b is put back first, then 0xFF, so the next read returns the marker from its first byte.
      // watched_marker_ keeps the code.
      putback(b);
      putback(0xFF);
      last_was_ff_ = false;
      watched_marker_ = code;
      return jd_read_status::marker;
    }
  }
  // A trailing 0xFF carries into the next call, and end_watching reports it.
  last_was_ff_ = (b == 0xFF);
  byte = b;
  return jd_read_status::ok;
}

jd_read_status jd_source_reader::read_watched(std::uint8_t* buf, int num_bytes, int& num_read) {
  num_read = 0;
  while (num_read < num_bytes) {
    // Runs without 0xFF go straight through.
    if (!last_was_ff_ && next_ != end_) {
      const int avail = static_cast<int>(std::min<std::int64_t>(num_bytes - num_read, end_ - next_));
      const void* ff = std::memchr(next_, 0xFF, static_cast<size_t>(avail));
      const int n = ff ? static_cast<int>(static_cast<const std::uint8_t*>(ff) - next_) : avail;
      std::memcpy(buf + num_read, next_, static_cast<size_t>(n));
      next_ += n;
      num_read += n;
      if (num_read == num_bytes) break;
    }
    std::uint8_t b;
    const jd_read_status st = get_watched(b);
    // On a marker or at the end, num_read holds the bytes delivered before it.
    if (st != jd_read_status::ok) return st;
    buf[num_read++] = b;
  }
  return jd_read_status::ok;
}

}  // namespace kv
