// The JPEG 2000 to JPEG converter as the engine runs it: the whole input as one
// code-stream, the output room the engine reserves for it, create, convert once,
// free. A success must account for its output; a failure must leave the stream
// record as it was given. No input is skipped: however large the image a few
// bytes declare, the converter's own budget (divided for fuzzing) keeps the run
// short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvClient/converters/ConvStream.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "tests/fuzz/FuzzConversionBudget.h"

namespace {

constexpr std::uint64_t kMaxReserve = 524288;
constexpr std::uint64_t kReserveExtra = 102400;

// The engine's JPEG 2000 reservation for a body of `size` bytes.
std::size_t EngineRoom(std::size_t size) {
  const std::uint64_t s = size;
  const std::uint64_t five = 5 * s < kMaxReserve ? 5 * s : kMaxReserve;
  return static_cast<std::size_t>((five > 2 * s ? five : 2 * s) + kReserveExtra);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> in(data, data + size);
  std::vector<std::uint8_t> out(EngineRoom(size));
  ConvParams params;
  const int qualities[] = {95, 85, 75, 65};
  params.param = qualities[size % 4];
  ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, &params);
  if (!converter) std::abort();
  ConvStream s;
  s.next_in = in.empty() ? nullptr : in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<std::uint32_t>(out.size());
  const ConvStream given = s;
  const int code = convertJ2k2Jpeg(converter, &s);
  freeConverterJ2k2Jpeg(converter);
  if (code == kConvOk) {
    if (s.avail_in != 0 || s.total_in != given.avail_in || s.total_out != given.avail_out - s.avail_out ||
        s.next_out != given.next_out + s.total_out || s.total_out < 4 || out[0] != 0xFF || out[1] != 0xD8) {
      std::abort();
    }
  } else if (std::memcmp(&s, &given, sizeof s) != 0) {
    std::abort();
  }
  return 0;
}
