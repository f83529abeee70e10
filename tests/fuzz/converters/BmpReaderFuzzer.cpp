// The BMP reader on any bytes: a colour map and rows, or a clean fatal error.
#include <cstdint>
#include <vector>

#include "KvClient/converters/BmpReader.h"
#include "KvClient/converters/MemFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ConvSupport::SetDiagnosticStream(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  copy.push_back(0);
  MemFile in(copy.data(), static_cast<std::uint32_t>(size));
  GifColorMap map;
  Array2D<std::uint8_t> rows;
  try {
    BmpInfo info = BmpReader::Read(in, map, true, rows);
    if (info.width <= 0 || info.height <= 0 || rows.rows() != static_cast<std::size_t>(info.height) ||
        map.count > GifColorMap::kMaxEntries)
      __builtin_trap();
  } catch (const ConvFatalError&) {
  }
  return 0;
}
