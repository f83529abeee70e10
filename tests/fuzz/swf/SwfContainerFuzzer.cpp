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

namespace {

constexpr std::size_t kMaxRoom = 1 << 20;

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t room = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 16 % kMaxRoom;
  std::vector<std::uint8_t> in(data + 2, data + size);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room + 1]);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  s.next_out = out.get();
  s.avail_out = static_cast<std::uint32_t>(room);
  ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, nullptr);
  if (!c) return 0;
  c->SetJ2kDecoderOpener(OpenTiny);
  const ConvStream given = s;
  const int code = convertKvSwf2Swf(c, &s);
  freeConverterKvSwf2Swf(c);
  if (code == kConvOk) {
    if (given.avail_out - s.avail_out != s.total_out || s.avail_in != 0) __builtin_trap();
  } else if (std::memcmp(&s, &given, sizeof s) != 0) {
    __builtin_trap();
  }
  return 0;
}
