#pragma once
// A compressed source over bytes in memory that hands them out in chunks of
// chosen sizes, and a builder of small code-streams for header tests.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "KvClient/converters/j2k/jd_compressed_source.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"

namespace j2ktest {

using Bytes = std::vector<std::uint8_t>;

class MemorySource : public kv::jd_compressed_source {
 public:
  // chunk 0: as much as asked; chunk < 0: random sizes 1..-chunk (seeded).
  MemorySource(Bytes bytes, bool seekable, int chunk = 0, unsigned seed = 1)
      : bytes_(std::move(bytes)), seekable_(seekable), chunk_(chunk), rng_(seed) {}
  int get_capabilities() override { return kSequential | (seekable_ ? kSeekable : 0); }
  int read(std::uint8_t* buf, int num_bytes) override {
    size_t n = std::min<size_t>(static_cast<size_t>(num_bytes), bytes_.size() - pos_);
    if (chunk_ > 0) n = std::min<size_t>(n, static_cast<size_t>(chunk_));
    if (chunk_ < 0)
      n = std::min<size_t>(n, std::uniform_int_distribution<size_t>(1, static_cast<size_t>(-chunk_))(rng_));
    std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, buf);
    pos_ += n;
    return static_cast<int>(n);
  }
  bool seek(std::int64_t offset) override {
    if (!seekable_ || offset < 0) return false;
    pos_ = std::min<size_t>(static_cast<size_t>(offset), bytes_.size());
    ++seeks_;
    return true;
  }
  int seeks() const { return seeks_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  bool seekable_;
  int chunk_;
  std::mt19937 rng_;
  int seeks_ = 0;
};

// Chunk patterns every reader test runs through.
inline std::vector<int> ChunkPatterns() { return {0, 1, 2, 3, 5, 7, 13, 511, -9, -40}; }

inline void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline void Segment(Bytes& b, std::uint16_t code, const Bytes& body) {
  Put16(b, code);
  Put16(b, static_cast<unsigned>(body.size() + 2));
  b.insert(b.end(), body.begin(), body.end());
}

// SOC and a SIZ of one 8-bit component; COD (LRCP, one layer, given levels,
// reversible) and QCD (reversible ranges).
inline Bytes MainHeader(std::uint32_t width, std::uint32_t height, std::uint32_t tile_w,
                        std::uint32_t tile_h, int comps = 1, int rsiz = 0, int levels = 1) {
  Bytes b = {0xFF, 0x4F};
  Bytes siz;
  Put16(siz, static_cast<unsigned>(rsiz));
  for (std::uint32_t v : {width, height, 0u, 0u, tile_w, tile_h, 0u, 0u}) Put32(siz, v);
  Put16(siz, static_cast<unsigned>(comps));
  for (int c = 0; c < comps; ++c) {
    siz.push_back(7);
    siz.push_back(1);
    siz.push_back(1);
  }
  Segment(b, kv::kMarkerSIZ, siz);
  Segment(b, kv::kMarkerCOD,
          {0x00, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(levels), 0x04, 0x04, 0x00, 0x01});
  Bytes qcd = {0x40};
  for (int i = 0; i < 3 * levels + 1; ++i) qcd.push_back(0x48);
  Segment(b, kv::kMarkerQCD, qcd);
  return b;
}

// A tile-part: SOT (with its true length unless psot_zero), header segments,
// SOD, data.
inline Bytes TilePart(int tile, int tpart, int num_tparts, const Bytes& header, const Bytes& data,
                      bool psot_zero = false) {
  Bytes b;
  Bytes sot;
  Put16(sot, static_cast<unsigned>(tile));
  Put32(sot, psot_zero ? 0 : static_cast<std::uint32_t>(12 + header.size() + 2 + data.size()));
  sot.push_back(static_cast<std::uint8_t>(tpart));
  sot.push_back(static_cast<std::uint8_t>(num_tparts));
  Segment(b, kv::kMarkerSOT, sot);
  b.insert(b.end(), header.begin(), header.end());
  b.push_back(0xFF);
  b.push_back(0x93);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace j2ktest
