// Random coded rows: the decoder never reads past its input, never indexes past
// a table, always ends, and hands only rows of the promised size and depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace {

constexpr int64_t kMaxFuzzPixels = 1 << 18;

class CheckingSink : public kv::pwc::PwcRowSink {
 public:
  explicit CheckingSink(const kv::pwc::PwcImageInfo& info) : info_(info), row_(info.width) {}
  bool PutRow(int row, std::span<const uint8_t> packed) override {
    if (row != next_ || packed.size() != kv::pwc::PackedRowBytes(info_.width, info_.bits)) std::abort();
    ++next_;
    kv::pwc::UnpackRow(packed, info_.bits, info_.width, row_);
    const int limit = info_.bits == 8 && info_.colours >= 2 ? info_.colours : 1 << info_.bits;
    for (uint8_t p : row_)
      if (p >= limit) std::abort();
    return true;
  }

 private:
  kv::pwc::PwcImageInfo info_;
  std::vector<uint8_t> row_;
  int next_ = 0;
};

}  // namespace

// Input: depth selector, colour count, width (16-bit LE), rows (16-bit LE), then the coded data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const int kDepths[] = {1, 4, 8, 8};
  kv::pwc::PwcImageInfo info;
  info.bits = kDepths[data[0] & 3];
  info.colours = data[1] % ((1 << info.bits) + 1);
  info.width = data[2] | data[3] << 8;
  info.rows = data[4] | data[5] << 8;
  if (int64_t{info.width} * info.rows > kMaxFuzzPixels) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> coded(data + 6, data + size);
  kv::pwc::SpanByteSource src(coded);
  CheckingSink sink(info);
  auto dec = kv::pwc::PwcRowDecoder::Create(info, src, sink);
  if (!dec.ok()) return 0;
  (void)(*dec)->DecodeAllRows();
  return 0;
}
