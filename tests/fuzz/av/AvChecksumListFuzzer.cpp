// The antivirus list reader fed whole and in pieces sized from the input: both must
// take the same entries, and every entry must be a bare name with a 32-digit checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Manager/AvChecksumList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AvChecksumList whole;
  whole.Feed(bytes);
  AvChecksumList pieces;
  size_t pos = 0;
  size_t step = size > 0 ? 1 + data[0] % 17 : 1;
  while (pos < size) {
    size_t n = std::min(step, size - pos);
    pieces.Feed(bytes.substr(pos, n));
    pos += n;
    step = 1 + (step * 7 + 3) % 23;
  }
  if (whole.entries() != pieces.entries() || whole.refused() != pieces.refused()) std::abort();
  for (const auto& e : whole.entries()) {
    if (e.checksum.size() != AvChecksumList::kChecksumChars || !AvChecksumList::IsAcceptableName(e.name)) std::abort();
  }
  return 0;
}
