// uuencode decoding of anything: never more bytes than the input, and what it gives
// encodes into a whole file that decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeCode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CMimeCodeUu c;
  c.SetInput(in);
  std::string decoded;
  c.Decode(decoded);
  if (decoded.size() > c.GetDecodeLength() || decoded.size() > size) abort();
  std::string mode, name;
  const bool header = CMimeCodeUu::FindFileHeader(in, mode, name);
  CMimeCodeUu e;
  e.SetInput(decoded);
  e.SetLfLineEnds(size % 2 == 1);
  if (header) e.SetFileHeader(mode, name);
  std::string encoded;
  e.Encode(encoded);
  if (encoded.size() > e.GetEncodeLength()) abort();
  CMimeCodeUu d;
  d.SetInput(encoded);
  std::string back;
  d.Decode(back);
  if (back != decoded || !d.DecodedWhole()) abort();
  return 0;
}
