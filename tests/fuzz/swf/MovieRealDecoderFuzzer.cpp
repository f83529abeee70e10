// The movie converter as the proxy runs it: arbitrary containers with the real
// JPEG 2000 decoder and PWC codec behind the bitmap tags, and an output room
// taken from the input's first bytes. Every input must finish quickly: the
// bitmaps of one container share one sample budget of its size.
#include "tests/fuzz/swf/MovieFuzzCase.h"
#include "tests/fuzz/FuzzConversionBudget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzMovie(data, size, nullptr);
}
