// Class ids read from the registry: parsing any text either fails or gives an id that
// prints back as the same text, upper-cased and in braces.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto g = kv::Guid::Parse(text);
  if (!g) return 0;
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.front() != '{') upper = "{" + upper + "}";
  if (g->ToString() != upper) std::abort();
  if (kv::Guid::Parse(g->ToString()) != g) std::abort();
  return 0;
}
