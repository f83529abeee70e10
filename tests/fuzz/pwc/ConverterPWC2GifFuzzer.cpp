// Random PWC streams through the whole converter: it always ends, never reads
// or writes outside its buffers, and on failure hands the stream back untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvClient/converters/ConvSupport.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterPWC2Gif.h"
#include "tests/fuzz/FuzzConversionBudget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once before any input, so the budget change holds for every run.
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression sets the diagnostic stream to null on the first call only.
  static bool quiet = (ConvSupport::SetDiagnosticStream(nullptr), true);
  (void)quiet;
  if (size > (1u << 16)) return 0;
  std::vector<uint8_t> in(data, data + size);
  // The extra zero byte lies outside avail_in.
  in.push_back(0);
  std::vector<uint8_t> out(1u << 18);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<uint32_t>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  // On failure every byte of s must still equal this copy.
  const ConvStream given = s;
  ConverterPWC2Gif* c = initConverterPWC2Gif(nullptr, nullptr);
  if (!c) return 0;
  const int code = convertPWC2Gif(c, &s);
  freeConverterPWC2Gif(c);
  if (code != kConvOk) {
    if (std::memcmp(&s, &given, sizeof s) != 0) std::abort();
  } else if (given.avail_out - s.avail_out != s.total_out || s.total_out == 0 || out[s.total_out - 1] != 0x3B) {
    // On success, the output bytes counted from avail_out must equal total_out, be non-zero and
    // end with byte 0x3B.
    std::abort();
  }
  return 0;
}
