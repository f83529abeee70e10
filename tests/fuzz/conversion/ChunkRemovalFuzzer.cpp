// Chunk removal and the unit slice over any body: fed whole and in pieces sized from
// the input, both feedings must agree.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "conversion/ASliceConverter.h"
#include "conversion/SliceInflatorRZ.h"
#include "transaction/Msg.h"

namespace {

template <typename Slice>
std::string Run(Slice& s, const uint8_t* data, size_t size, uint8_t step_seed) {
  std::string out;
  size_t pos = 0;
  size_t step = step_seed == 0 ? size : 1 + step_seed % 37;
  while (pos < size) {
    const size_t n = std::min(step, size - pos);
    s.copyRemoveChunking(reinterpret_cast<const char*>(data + pos), static_cast<uint32_t>(n));
    s.Convert(Msg::kStateBody);
    out.append(s.Output().View());
    s.Output().Clear();
    pos += n;
    step = 1 + (step * 7 + 3) % 41;
  }
  s.Convert(Msg::kStateComplete);
  out.append(s.Output().View());
  s.Output().Clear();
  // A failed body is failed however it came; what came out before is cut off anyway.
  if (s.Failed()) return "failed";
  return out + (s.ChunkingBad() ? "|bad" : "") + (s.ChunkingDone() ? "|done" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t seed = data[0];
  ++data;
  --size;
  {
    SliceConverterDummy whole, split;
    if (Run(whole, data, size, 0) != Run(split, data, size, seed)) std::abort();
  }
  {
    SliceInflatorRZ whole(nullptr, 0), split(nullptr, 0);
    const std::string a = Run(whole, data, size, 0), b = Run(split, data, size, seed);
    if (a != b) {
      if (getenv("KV_FUZZ_SHOW")) fprintf(stderr, "whole: %s\nsplit: %s\n", a.c_str(), b.c_str());
      std::abort();
    }
  }
  return 0;
}
