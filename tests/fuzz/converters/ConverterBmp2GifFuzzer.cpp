// The bmp2gif stage through the converter boundary: first byte the mode (bit 0:
// also a further image), two bytes the output room in units of 16 bytes, then
// the frame. Every run either succeeds with consistent counts or leaves the
// record as it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KvClient/converters/ConverterBmp2Gif.h"
#include "KvClient/converters/ConverterBoundary.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ConvSupport::SetDiagnosticStream(nullptr);
  return 0;
}

namespace {
void Check(int code, const ConvStream& given, const ConvStream& s) {
  if (code == kConvOk) {
    if (given.avail_out - s.avail_out != s.total_out || s.avail_in != 0 ||
        s.next_out != given.next_out + s.total_out)
      __builtin_trap();
  } else if (std::memcmp(&given, &s, sizeof s) != 0) {
    __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int mode = data[0];
  const std::uint32_t room = (static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8)) * 16u;
  std::vector<std::uint8_t> frame(data + 3, data + size);
  frame.push_back(0);
  std::vector<std::uint8_t> out(room + 1);
  auto* conv = CreateConverter<ConverterBmp2Gif>(nullptr, nullptr);
  if (!conv) return 0;
  ConvStream s{frame.data(), static_cast<std::uint32_t>(size - 3), 0, out.data(), room, 0};
  ConvStream given = s;
  int code = RunConverterGuarded(conv, &s);
  Check(code, given, s);
  if ((mode & 1) && code == kConvOk) {
    ConvStream f{frame.data(), static_cast<std::uint32_t>(size - 3), 0, s.next_out, s.avail_out, 0};
    given = f;
    code = conv->RunFurther(&f);
    Check(code, given, f);
  }
  FreeConverter(conv);
  return 0;
}
