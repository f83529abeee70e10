// The movie converter as the proxy runs it: arbitrary containers with the real
// JPEG 2000 decoder and PWC codec behind the bitmap tags, and an output room
// taken from the input's first bytes. Every input must finish quickly: the
// bitmaps of one container share one sample budget of its size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterKvSwf2Swf.h"

namespace {

constexpr std::size_t kMaxRoom = 1 << 20;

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
