// Load followed by Store; what was written must load again and write the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeBody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMimeMessage m;
  if (m.Load(reinterpret_cast<const char*>(data), size) < 1) return 0;
  std::string out;
  if (!m.StoreTo(out)) return 0;
  if (static_cast<int64_t>(out.size()) != m.GetLength()) abort();
  CMimeMessage again;
  if (again.Load(out.data(), out.size()) != static_cast<int64_t>(out.size())) abort();
  std::string out2;
  if (!again.StoreTo(out2) || out2 != out) abort();
  return 0;
}
