#pragma once
// Frame readers of the PWC converter: one PWC frame to an extension-record
// section and a BMP file (headers, colour map, rows in coded order, bottom row
// first) in a work buffer, the input of the GIF stage.
//
// The job is a ConvStream: input the frame's bytes (later frames may follow),
// output the work buffer. On success total_in is the bytes of this frame,
// next_in has moved past all the input (avail_in 0) and total_out is the bytes
// written (next_out and avail_out follow). Result codes: kConvPwcHeader (wrong
// magic), kConvFrameEnded (bytes ran out), kConvRowTooLong (a row did not fit),
// kConvPwcFrame (anything else, a frame without palette included).
#include "ImgConverter.h"

class PwcDecoder : public ImgConverter {
 public:
  PwcDecoder(const ConvOptions* options, const ConvParams* params);
  int Run(ConvStream* job) override;
  // The next frame byte; at the end -1, and the frame fails with kConvFrameEnded.
  int ReadByte() override;
};

// The older variant: the older magic (kConvOldPwcMagic when it does not match),
// and the rows as one zlib stream right after the colour map
// (kConvOldPwcHeader when it does not inflate to the picture's rows).
class PwcDecoderOld : public ImgConverter {
 public:
  PwcDecoderOld(const ConvOptions* options, const ConvParams* params);
  int Run(ConvStream* job) override;
};
