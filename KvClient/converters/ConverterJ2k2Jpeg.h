#pragma once
// JPEG 2000 code-stream to baseline JPEG: the decoder turns the whole image into
// 8-bit samples, libjpeg compresses them into the caller's output. Quality is
// the converter's param (the engine passes 95, 85, 75 or 65); only values above
// 75 are set, so 75 and 65 both give libjpeg's default quality 75. With the
// params' max_bytes, a JPEG larger than that is written again at the highest of
// the qualities ten, twenty... lower (down to 25) that fits as far as a sample of
// the picture foresees; that one stands. Two JPEG encodes of the picture at most.
//
// Result codes: 0; kConvJpegStage (7000) for a decoder error or warning, a libjpeg
// failure, an image beyond the size caps or the conversion's budget
// (ConversionBudget), or no output room; kConvOutputTooSmall
// (50) when the JPEG does not fit, or cannot fit for the image's size;
// kConvNoMemory when the image buffer cannot be had. A failed run leaves the
// ConvStream as it was given.
#include <cstdint>
#include <vector>

#include "ConversionBudget.h"
#include "ImgConverter.h"
#include "J2kImageDecoder.h"

class ConverterJ2k2Jpeg : public ImgConverter {
 public:
  // Image caps, checked in 64 bits before anything is allocated.
  static constexpr std::uint64_t kMaxImageSamples = std::uint64_t{1} << 28;  // width x height x components
  static constexpr int kMaxJpegDimension = 65500;                             // libjpeg's own limit
  // A baseline JPEG takes at least one byte for every 85 grey or 64 colour pixels
  // (a flat image, with the standard tables). An image of more pixels than this per
  // byte of output room cannot fit: it fails at once with kConvOutputTooSmall,
  // before anything is decoded.
  static constexpr std::uint64_t kMaxPixelsPerOutputByte = 96;
  // The needs of a conversion (NeedsOf): the output room by samples, the JPEG
  // compressor's rows by columns, the decoder's own memory by samples and input bytes.
  static constexpr std::uint64_t kSamplesPerRoomByte = 16;
  static constexpr std::uint64_t kRoomSpareBytes = 64 << 10;
  static constexpr std::uint64_t kCompressorBytesPerColumn = 64;
  static constexpr std::uint64_t kCompressorSpareBytes = 1 << 20;
  static constexpr std::uint64_t kDecoderBytesPerFourSamples = 5;
  static constexpr std::uint64_t kDecoderBytesPerInputByte = 2;

  // `opener` opens the JPEG 2000 decoder on the input; it must not be null.
  ConverterJ2k2Jpeg(const ConvOptions* options, const ConvParams* params, J2kDecoderOpener opener);

  int Run(ConvStream* stream) override;
  // The movie converter's variant: a tables-only JPEG stream, then the image
  // stream without tables.
  int RunTablesFirst(ConvStream* stream);

  // The decoded 8-bit image, exposed for the PNM form of the converter tool.
  struct Image {
    int width = 0, height = 0, components = 0;
    std::vector<std::uint8_t> pixels;
  };
  // Decodes the stream's input into `image`; returns 0 or a result code.
  int Decode(const ConvStream& stream, Image& image);

  // Runs then spend from `budget` (shared, not owned) instead of a budget of
  // their own input's size; null restores the own budget.
  void SetBudget(ConversionBudget* budget) { budget_ = budget; }
  // Encodes of the whole picture in the last run (the samples not counted).
  int Encodes() const { return encodes_; }

  // What converting a code-stream takes, as its header tells: the output room its
  // JPEG needs at the least (from its pixels: a JPEG of them at the lowest quality
  // stays well within it), the memory the conversion holds at the least (the 8-bit
  // picture and the compressor's rows) and what it likely holds with the decoder's
  // own (about a byte and a quarter per sample with the usual 64x64 code-blocks, and
  // the compressed data). All 0 for a stream whose header is refused: its conversion
  // fails at once.
  struct Needs {
    std::uint64_t room = 0;
    std::uint64_t least = 0;
    std::uint64_t likely = 0;
    std::uint64_t samples = 0;  // of the picture
  };
  static Needs NeedsOf(const std::uint8_t* data, std::size_t size);

 private:
  int Convert(ConvStream* stream, bool tables_first);

  J2kDecoderOpener opener_;
  ConversionBudget* budget_ = nullptr;
  // Pixels the output room can take (set by a conversion for its Decode).
  std::uint64_t max_pixels_ = UINT64_MAX;
  int encodes_ = 0;
};
