// The add-in's configuration reader on arbitrary bytes, swapped and not: no crash, and a
// value never holds a line break (CR or LF).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KvrlnBrsrCtrl/CfgFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool swap = data[0] & 1;
  kv::addin::CfgFile cfg;
  cfg.Parse(reinterpret_cast<const char*>(data + 1), size - 1, swap);
  const std::string url = cfg.GetMenuUrl();
  if (url.find_first_of("\r\n") != std::string::npos || url.size() > 65534) std::abort();
  return 0;
}
