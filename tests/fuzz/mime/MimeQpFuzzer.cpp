// Quoted-printable decoding fed whole and in pieces sized by the input's first byte; the
// decoded bytes encode and decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CMimeCode.h"
#include "CMimeDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  CMimeCodeQP whole;
  whole.SetInput(in);
  std::string decoded;
  whole.Decode(decoded);
  CMimeQuotedPrintableDecoder pieces;
  std::string split;
  for (size_t i = 0; i < in.size(); i += step) pieces.Feed(in.substr(i, step), split);
  pieces.Finish(split);
  if (split != decoded) abort();
  for (int mode = 0; mode < 3; ++mode) {
    CMimeCodeQP e;
    e.SetInput(decoded, mode == 2);
    e.SetLfLineEnds(mode == 1);
    std::string encoded;
    e.Encode(encoded);
    if (encoded.size() > e.GetEncodeLength()) abort();
    CMimeCodeQP d;
    d.SetInput(encoded);
    std::string back;
    d.Decode(back);
    if (back != decoded) abort();
  }
  return 0;
}
