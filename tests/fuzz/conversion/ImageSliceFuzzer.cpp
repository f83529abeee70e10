// The image slice over any body (image header, kind, size and payload), chunked in
// pieces sized from the input, ended as complete or unconfirmed.
#include <cstdint>
#include <cstdio>
#include <string>

#include "conversion/SliceInflatorImg.h"
#include "transaction/Msg.h"
#include "tests/fuzz/FuzzConversionBudget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0];
  const int end_state = (data[1] & 1) ? Msg::kStateComplete : Msg::kStateUnconfirmed;
  data += 2;
  size -= 2;
  SliceInflatorImg s(95);
  char line[32];
  for (size_t pos = 0; pos < size; pos += piece) {
    const size_t n = std::min(piece, size - pos);
    std::snprintf(line, sizeof line, "%zX\r\n", n);
    s.copyRemoveChunking(line, static_cast<uint32_t>(std::string(line).size()));
    s.copyRemoveChunking(reinterpret_cast<const char*>(data + pos), static_cast<uint32_t>(n));
    s.copyRemoveChunking("\r\n", 2);
    s.Convert(Msg::kStateBody);
    s.Output().Clear();
  }
  s.copyRemoveChunking("0\r\n\r\n", 5);
  s.Convert(end_state);
  s.Convert(end_state);
  if (!s.Failed() && s.CleanInput().Size() != 0 && s.type() != SliceInflatorImg::kTypeOpen) __builtin_trap();
  return 0;
}
