#pragma once
// Reads one BMP file (Windows 40-byte or OS/2 12-byte information header,
// uncompressed, 1..8 or 24 bits per pixel) from the current place of a stream
// into a colour map and a table of rows, top row first. Failures are fatal
// (ConvSupport::Fatal).
#include <cstdint>

#include "ConvSupport.h"
#include "GifColorMap.h"

class MemFile;

struct BmpInfo {
  int type = 0;  // BmpWriter::kWindows or BmpWriter::kOs2
  long width = 0;
  long height = 0;  // rows; a top-down Windows BMP is given as positive
  bool top_down = false;
  int bits = 0;
  int colors = 0;  // colour-map entries the header announces
  std::uint32_t pixel_offset = 0;
};

class BmpReader {
 public:
  static constexpr long kMaxDimension = 65535;             // GIF's 16-bit sizes
  static constexpr std::uint64_t kMaxPixels = 1u << 26;    // 64 Mi pixels

  // Reads the BMP. With read_color_map, its colour map replaces map's entries;
  // otherwise map is kept (a later frame). rows gets one byte per pixel (the
  // colour index) for up to 8 bits, three (red, green, blue) for 24 bits.
  static BmpInfo Read(MemFile& in, GifColorMap& map, bool read_color_map, Array2D<std::uint8_t>& rows);
};
