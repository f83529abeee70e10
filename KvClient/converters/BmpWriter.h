#pragma once
// Writes BMP files (and their parts) into a stream. Every failed write is
// fatal ("stdout: write error").
#include <cstdint>

#include "ConvSupport.h"
#include "GifColorMap.h"

class MemFile;

class BmpWriter {
 public:
  static constexpr int kWindows = 1;
  static constexpr int kOs2 = 2;
  static constexpr std::uint32_t kFileHeaderBytes = 14;
  static constexpr std::uint32_t kWindowsInfoBytes = 40;
  static constexpr std::uint32_t kOs2InfoBytes = 12;

  // Sizes in 64 bits, so that no header value can overflow them. A negative
  // entry count means 2^bits entries.
  static std::uint64_t ColorMapLength(int type, int bits, long entries);
  static std::uint64_t HeaderLength(int type, int bits, long entries);
  static std::uint64_t RowLength(std::uint64_t width, int bits);
  static std::uint64_t FileLength(int type, std::uint64_t width, std::uint64_t rows, int bits, long entries);

  static void WriteFileHeader(MemFile& out, std::uint32_t file_length, std::uint32_t pixel_offset);
  static void WriteInfoHeaderWindows(MemFile& out, long width, long height, int bits, long colors_used);
  static void WriteInfoHeaderOs2(MemFile& out, long width, long height, int bits);
  // The first map.count entries: blue, green, red (and a zero byte for Windows).
  static void WriteColorMap(MemFile& out, int type, const GifColorMap& map);

  // A whole uncompressed BMP of the given type: rows as BmpReader gives them
  // (top row first; one index per pixel up to 8 bits, red-green-blue for 24).
  static void Write(MemFile& out, int type, int bits, const GifColorMap& map,
                    const Array2D<std::uint8_t>& rows, long width, long height);
};
