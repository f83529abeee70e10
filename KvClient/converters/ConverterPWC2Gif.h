#pragma once
// PWC stream (one or more frames) to a GIF file. Each frame is read by the
// frame reader (PwcDecoder, or PwcDecoderOld for the older variant) into a work
// buffer as a record section and a BMP; the bmp2gif stage writes it as GIF
// bytes straight into the caller's output: the whole file for the first frame,
// a further image over the last trailer for each later frame. A run's frames
// together decode at most the samples of one conversion (ConversionBudget, a
// pixel counting as a sample): a frame beyond what is left fails the run
// (kConvPwcFrame) before it is decoded or its work buffer is made. A run asked
// to stop (ConversionStop) fails at its next row.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ImgConverter.h"

class ConverterPWC2Gif : public ImgConverter {
 public:
  // Spare room of the work buffer beyond the first frame's rows, colour map and records.
  static constexpr uint64_t kSpareMultiFrame = 4096;
  static constexpr uint64_t kSpareSingleFrame = 100;
  // No work buffer above this is made (a label-3 record may ask for more).
  static constexpr uint64_t kMaxWorkBufferBytes = 64u << 20;

  ConverterPWC2Gif(const ConvOptions* options, const ConvParams* params);

  // What converting a PWC stream takes, as its first frame's head tells: the work
  // buffer every frame is decoded into, and the first frame's width and pixels. All 0
  // for a head that is refused or asks for more than kMaxWorkBufferBytes: its
  // conversion fails at once.
  struct Needs {
    std::uint64_t work = 0;
    std::uint64_t width = 0;
    std::uint64_t pixels = 0;
  };
  static Needs NeedsOf(const std::uint8_t* data, std::size_t size);

  // One frame, written as a complete GIF.
  int Run(ConvStream* stream) override;
  // Every frame of the stream (the convertPWC2Gif path).
  int RunStream(ConvStream* stream);
  int ReadByte() override { return ReadStreamByte(); }

 private:
  int Convert(ConvStream* stream, bool older, bool allFrames);
  int DecodeFrame(bool older, std::uint8_t* in, std::uint32_t avail, std::uint32_t& used, std::uint32_t& made);

  std::vector<std::uint8_t> work_;
};
