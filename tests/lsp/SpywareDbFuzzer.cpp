// The spyware database's parser on any bytes, as stored and as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Kvlsp/provider/CSpywareDb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kvlsp::CSpywareDb::kMaxFileBytes) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lists = kvlsp::CSpywareDb::ParseText(bytes);
  (void)kvlsp::CSpywareDb::Listed(lists, bytes.substr(0, 64));
  (void)kvlsp::CSpywareDb::ParseStored(bytes);
  return 0;
}
