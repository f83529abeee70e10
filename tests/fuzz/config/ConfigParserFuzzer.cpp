// The configuration reader over arbitrary text: every key, the ListDanger rules and
// the URL match they drive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Manager/ConfigParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigRecord r;
  int failures = ConfigParser::ParseConfig(text, r);
  if (failures < 0) __builtin_trap();
  (void)r.IsDangerous(text.substr(0, 256));
  return 0;
}
