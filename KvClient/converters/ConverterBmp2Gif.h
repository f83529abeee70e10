#pragma once
// The bmp2gif stage: one decoded frame, held in memory as an extension-record
// section followed by a BMP file, to GIF bytes in the caller's output. The
// first frame gives the whole GIF; each later frame one further image and the
// trailer, with the first frame's colour map.
//
// The job is a ConvStream: input the frame's bytes, output the place and room.
// On success total_out is the bytes written, next_in has moved past all the
// input and next_out/avail_out have advanced by total_out. A failure
// (kConvGifStage, kConvNoMemory) leaves the job unchanged.
#include <cstdint>

#include "ConvSupport.h"
#include "GifColorMap.h"
#include "GifExtensionList.h"
#include "ImgConverter.h"

class ConverterBmp2Gif : public ImgConverter {
 public:
  ConverterBmp2Gif(const ConvOptions* options, const ConvParams* params);

  // The first image.
  int Run(ConvStream* job) override;
  // A further image (placed by a label-44 record of its frame, if any).
  int RunFurther(ConvStream* job);

  const GifColorMap& color_map() const { return map_; }
  bool has_color_map() const { return have_map_; }
  // The records of the frame converted last.
  const GifExtensionList& extensions() const { return list_; }

 private:
  int Convert(ConvStream* job, bool first);

  GifColorMap map_;
  bool have_map_ = false;
  GifExtensionList list_;
  Array2D<std::uint8_t> rows_;
};
