#pragma once
// The service's movie container to an SWF movie. The container is the magic
// 'K' 'V' 0 0 and tags (code byte, 32-bit little-endian payload length,
// payload): deflated chunks of the movie's own bytes (100) are inflated into
// the output as they are; bitmaps sent as PWC (20) or JPEG 2000 (21, 35 with
// alpha) become the movie's lossless and JPEG bitmap tags; 0 ends the movie;
// other codes produce nothing. The SWF header's file length is then set to the
// output length.
//
// Result: kConvOk; kConvBadContainer (9000) for a wrong magic, a tag longer than
// the input, a field beyond its tag, a zlib failure or a full output;
// kConvNoStreams (9500); kConvNoMemory. Bitmaps that fail to convert are dropped
// from the movie without failing the run; so are bitmaps beyond what the whole
// container may decode (one ConversionBudget of the input's size, shared by
// every bitmap). A failed run leaves the ConvStream as it was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ConversionBudget.h"
#include "ImgConverter.h"
#include "J2kImageDecoder.h"
#include "MemFile.h"

class ConverterJ2k2Jpeg;

class ConverterKvSwf2Swf : public ImgConverter {
 public:
  static constexpr std::uint8_t kMagic[4] = {'K', 'V', 0, 0};
  static constexpr int kTagEnd = 0;
  static constexpr int kTagSkipped1 = 6;
  static constexpr int kTagSkipped2 = 8;
  static constexpr int kTagLossless = 20;
  static constexpr int kTagJpeg = 21;
  static constexpr int kTagJpegAlpha = 35;
  static constexpr int kTagDeflated = 100;
  // Where the SWF header keeps the file length, and the header's size.
  static constexpr std::uint32_t kSwfLengthPlace = 4;
  static constexpr std::uint32_t kSwfHeaderBytes = 8;

  // What converting a container takes, walked tag by tag as a run walks it: the most
  // that one tag's conversion holds at once (a lossless bitmap its rows as decoded and
  // as handed to the deflater, the decoder's rows and the deflater; a JPEG bitmap what
  // its JPEG 2000 conversion likely holds; a deflated chunk the inflater) and the
  // samples of all its bitmaps. All 0 for a wrong magic.
  struct Needs {
    std::uint64_t most = 0;
    std::uint64_t samples = 0;
  };
  static Needs NeedsOf(const std::uint8_t* data, std::size_t size);
  // The zlib states a tag's conversion holds: a deflater at level 9, an inflater.
  static constexpr std::uint64_t kDeflaterBytes = 512 << 10;
  static constexpr std::uint64_t kInflaterBytes = 64 << 10;
  // The PWC frame decoder's own memory per column of a bitmap.
  static constexpr std::uint64_t kDecoderBytesPerColumn = 64;

  ConverterKvSwf2Swf(const ConvOptions* options, const ConvParams* params);
  ~ConverterKvSwf2Swf() override;

  int Run(ConvStream* stream) override;

  // The JPEG 2000 converter is then made on this decoder instead of through
  // initConverterJ2k2Jpeg (tools and tests that bring their own decoder).
  void SetJ2kDecoderOpener(J2kDecoderOpener opener) { opener_ = opener; }

 private:
  int Walk();
  int ConvertLossless(std::span<const std::uint8_t> payload);
  int ConvertJpeg(std::span<const std::uint8_t> payload, bool withAlpha);
  int InflateChunk(std::span<const std::uint8_t> payload);
  // Makes the JPEG 2000 converter on first need; null when it cannot be made.
  ConverterJ2k2Jpeg* JpegConverter();
  std::uint8_t* OutAt(std::uint32_t place) const { return out_->buffer() + place; }
  std::uint32_t RoomAt(std::uint32_t place) const { return place < out_->size() ? out_->size() - place : 0; }

  std::optional<MemFile> in_;
  std::optional<MemFile> out_;
  std::optional<ConversionBudget> budget_;
  ConverterJ2k2Jpeg* j2k_ = nullptr;
  J2kDecoderOpener opener_ = nullptr;
};
