// Base64 decoding of anything; what it gives encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeCode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CMimeCodeBase64 c;
  c.SetInput(in);
  std::string decoded;
  c.Decode(decoded);
  if (decoded.size() > c.GetDecodeLength()) abort();
  CMimeCodeBase64 e;
  e.SetInput(decoded, size % 2 == 0);
  std::string encoded;
  e.Encode(encoded);
  if (encoded.size() > e.GetEncodeLength()) abort();
  CMimeCodeBase64 d;
  d.SetInput(encoded);
  std::string back;
  d.Decode(back);
  if (back != decoded) abort();
  return 0;
}
