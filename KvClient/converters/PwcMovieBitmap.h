#pragma once
// The movie converter's frame reader: one PWC frame (current magic, no
// colour-count byte) to a colour-mapped bitmap as a movie's lossless bitmap
// holds it: a colour table of red, green, blue entries, then rows of one index
// a pixel, each row padded to a multiple of 4 bytes, in coded order (the
// service codes movie bitmaps top row first).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ConversionBudget.h"

struct PwcMovieBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::array<std::uint8_t, 3>> colours;  // red, green, blue; 1 to 256 entries
  std::vector<std::uint8_t> rows;                   // height x RowBytes()

  std::uint32_t RowBytes() const { return (static_cast<std::uint32_t>(width) + 3u) / 4u * 4u; }
  // Colour table then rows: what a lossless bitmap tag deflates (nothing when the
  // conversion was asked to stop meanwhile).
  std::vector<std::uint8_t> TableAndRows() const;
};

// Decodes one frame. Result: kConvOk; kConvPwcHeader (wrong magic);
// kConvFrameEnded (the bytes ended inside the head or the rows); kConvPwcFrame
// (a picture the codec refuses, an empty palette, a failed decode);
// kConvNoMemory. A frame without palette takes the default one of its depth.
// With a budget, a picture whose pixels exceed what is left of it is refused
// (kConvPwcFrame) before any row is decoded; its pixels are spent otherwise. A
// decode asked to stop (ConversionStop) fails at its next row.
int DecodePwcMovieBitmap(std::span<const std::uint8_t> frame, PwcMovieBitmap& bitmap,
                         ConversionBudget* budget = nullptr);
