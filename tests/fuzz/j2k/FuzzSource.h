#pragma once
// Code-stream bytes for the decoder's fuzzers, handed out in chunks of a chosen size
// (the whole rest by default), seekable or not.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "KvClient/converters/j2k/jd_compressed_source.h"

class FuzzSource : public kv::jd_compressed_source {
 public:
  FuzzSource(const std::uint8_t* data, size_t size, bool seekable, int chunk = INT_MAX)
      : data_(data), size_(size), seekable_(seekable), chunk_(chunk) {}
  int get_capabilities() override { return kSequential | (seekable_ ? kSeekable : 0); }
  int read(std::uint8_t* buf, int num_bytes) override {
    size_t n = std::min<size_t>({static_cast<size_t>(num_bytes), size_ - pos_, static_cast<size_t>(chunk_)});
    std::copy_n(data_ + pos_, n, buf);
    pos_ += n;
    return static_cast<int>(n);
  }
  bool seek(std::int64_t offset) override {
    if (!seekable_ || offset < 0) return false;
    pos_ = std::min<size_t>(static_cast<size_t>(offset), size_);
    return true;
  }

 private:
  const std::uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool seekable_;
  int chunk_;
};
