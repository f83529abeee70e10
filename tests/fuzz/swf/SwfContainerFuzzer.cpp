// The movie converter on arbitrary containers, with an output room taken from
// the input's first bytes and a small stand-in for the JPEG 2000 decoder, so
// that the bitmap tags reach the JPEG writer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterKvSwf2Swf.h"
#include "KvClient/converters/J2kImageDecoder.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "tests/fuzz/swf/MovieFuzzCase.h"
#include "tests/fuzz/FuzzConversionBudget.h"

namespace {

// Code-stream stand-in: width, height, components (1 or 3), then samples.
class TinyDecoder : public J2kImageDecoder {
 public:
  TinyDecoder(const std::uint8_t* data, std::size_t size) {
    if (size < 3) kv::jd_raise_error("Unexpected end of code-stream!");
    width_ = data[0] % 64 + 1;
    height_ = data[1] % 64 + 1;
    components_ = data[2] & 1 ? 3 : 1;
    data_.assign(data + 3, data + size);
  }
  int Height() const override { return height_; }
  int Width() const override { return width_; }
  int Components() const override { return components_; }
  void DecodeTo8Bit(std::uint8_t* out) override {
    const std::size_t n = static_cast<std::size_t>(width_) * height_ * components_;
    for (std::size_t i = 0; i < n; ++i) out[i] = data_.empty() ? 0 : data_[i % data_.size()];
  }

 private:
  int width_ = 1, height_ = 1, components_ = 1;
  std::vector<std::uint8_t> data_;
};

std::unique_ptr<J2kImageDecoder> OpenTiny(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<TinyDecoder>(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzMovie(data, size, OpenTiny);
}
