#pragma once
// Writes GIF files and further images of a GIF, compressing the pixels with
// GIF's variable-length LZW. Every failed write is fatal.
#include <cstdint>

#include "ConvSupport.h"
#include "GifColorMap.h"

class MemFile;
class GifExtensionList;

class GifWriter {
 public:
  static constexpr int kMaxLzwBits = 12;
  static constexpr int kMaxLzwCodes = 1 << kMaxLzwBits;  // 4096
  static constexpr int kHashSlots = 5003;
  static constexpr int kMaxBlockBytes = 254;

  // Bits per pixel of the colour map: the bit length of count - 1, 1 for up to two entries.
  static int BitsPerPixel(const GifColorMap& map);
  // "GIF89a" when a transparent index or a comment is given, or when the list
  // holds a record of label 1 and none of label 0; else "GIF87a".
  static bool NeedsGif89(const GifColorMap& map, const char* comment, const GifExtensionList& list);

  // A whole GIF: header, screen, colour table, the list's extensions, the image
  // (rows of colour indices, top first) and the trailer 0x3B.
  static void WriteFirstImage(MemFile& out, const GifColorMap& map, const char* comment,
                              const GifExtensionList& list, const Array2D<std::uint8_t>& rows,
                              int width, int height);
  // A further image and the trailer: the list's extensions, then the image at
  // left/top.
  static void WriteFurtherImage(MemFile& out, const GifColorMap& map, const GifExtensionList& list,
                                const Array2D<std::uint8_t>& rows, int left, int top, int width,
                                int height);
  // Code size byte, LZW data in blocks of up to 254 bytes, block terminator.
  static void WriteImageData(MemFile& out, int bits_per_pixel, const Array2D<std::uint8_t>& rows,
                             int width, int height);
};
