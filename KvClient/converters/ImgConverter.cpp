/*
 * Holds the shared parts of the base converter: copying its options and parameters, reading bytes
 * one at a time from the current stream record, entry points that run a converter and undo the
 * record on failure, freeing, and the texts for result codes.
 */
#include "ImgConverter.h"

#include "ConverterBoundary.h"

ImgConverter::ImgConverter(const ConvOptions* options, const ConvParams* params) {
  // A null pointer keeps the member's default values.
  if (options) options_ = *options;
  if (params) params_ = *params;
}

int ImgConverter::ReadStreamByte() {
  // A result of -1 means no byte: no stream is set, no bytes are left, or there is no input
  // pointer. Each byte taken advances all three input fields of the record.
  if (!stream_ || stream_->avail_in == 0 || !stream_->next_in) return -1;
  int byte = *stream_->next_in;
  ++stream_->next_in;
  --stream_->avail_in;
  ++stream_->total_in;
  return byte;
}

int RunConverterGuarded(ImgConverter* converter, ConvStream* stream) noexcept {
  if (!converter) return kConvNoConverter;
  if (!stream) return kConvException;
  const ConvStream given = *stream;
  int code;
  try {
    code = converter->Run(stream);
  } catch (...) {
    code = kConvException;
  }
  // A failed run hands back the record as it was given, so that no output is taken.
  if (code != kConvOk) *stream = given;
  return code;
}

int RunConverterUnguarded(ImgConverter* converter, ConvStream* stream) {
  if (!converter) return kConvNoConverter;
  // Exceptions from Run are not caught here and reach the caller with the record as the run left
  // it; only a returned failure code restores it.
  const ConvStream given = *stream;
  int code = converter->Run(stream);
  if (code != kConvOk) *stream = given;
  return code;
}

// Deletes through the base pointer; for a null converter, delete does nothing.
void FreeConverter(ImgConverter* converter) noexcept { delete converter; }

const char* ConvResultText(int code) {
  switch (code) {
    case kConvOk: return "converted";
    case kConvNoMemory: return "no memory for a work buffer or colour map";
    case kConvNoConverter: return "no converter";
    case kConvException: return "an exception escaped the run";
    case kConvFrameEnded: return "the frame's bytes ran out";
    case kConvOutputTooSmall: return "the output room was too small";
    case kConvRowTooLong: return "a decoded row did not fit into the work buffer";
    case kConvPwcHeader: return "PWC stream header not recognised";
    case kConvGifStage: return "a fatal error in the BMP or GIF stage";
    case kConvPwcFrame: return "PWC frame decoding failed";
    case kConvJpegStage: return "JPEG 2000 decoding or JPEG encoding failed";
    case kConvBadContainer: return "bad container data";
    case kConvNoStreams: return "the movie converter's streams are missing";
    case kConvOldPwcHeader: return "older PWC stream: header not recognised or rows failed to inflate";
    case kConvOldPwcMagic: return "older PWC stream: a frame's magic did not match";
    // Any code not listed above gets this generic text.
    default: return "unknown result code";
  }
}
