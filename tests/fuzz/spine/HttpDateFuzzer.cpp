// HTTP dates from servers and caches: parsing never fails hard, and a date that
// parses survives a write and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/HttpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ms = ParseHttpDate(text);
  if (ms) {
    std::string written = FormatHttpDate(*ms);
    auto again = ParseHttpDate(written);
    if (!again || *again != *ms) std::abort();
  }
  return 0;
}
