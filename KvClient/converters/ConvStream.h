#pragma once
// The records that carry one conversion between the engine and a converter,
// and the result codes every converter returns.
#include <cstdint>

// Input and output of one conversion. The caller owns both buffers, sets
// next_in/avail_in/next_out/avail_out and zeroes the totals. A successful run
// moves next_in past all input (avail_in 0), next_out past the output, lowers
// avail_out by the output length and sets total_out to it. A failed run leaves
// the record exactly as it was given.
struct ConvStream {
  std::uint8_t* next_in = nullptr;
  std::uint32_t avail_in = 0;
  std::uint32_t total_in = 0;
  std::uint8_t* next_out = nullptr;
  std::uint32_t avail_out = 0;
  std::uint32_t total_out = 0;
};

// The JPEG quality of produced JPEG data (95, 85, 75 or 65); 1 when no record is given.
// max_bytes (0: none): a JPEG image larger than this is written again at lower
// qualities (ten less each time, down to 25) until it is not.
struct ConvParams {
  std::int32_t param = 1;
  std::uint32_t max_bytes = 0;
};

// Six option words, copied whole into a converter and handed on to the
// converters it makes; no conversion step reads them.
struct ConvOptions {
  std::int32_t words[6] = {1, 1, 0, 0, 0, 1};
};

// Result codes of every converter: 0 is success, anything else failure.
enum ConvResult : int {
  kConvOk = 0,
  kConvNoMemory = 2,          // no memory for a work buffer or colour map
  kConvNoConverter = 3,       // the converter given was null
  kConvException = 4,         // an exception escaped the run
  kConvFrameEnded = 30,       // PWC frame: the frame's bytes ran out
  kConvOutputTooSmall = 50,   // JPEG output: the output room was too small
  kConvRowTooLong = 51,       // PWC frame: a decoded row did not fit the work buffer
  kConvPwcHeader = 200,       // PWC stream header not recognised
  kConvGifStage = 3000,       // a fatal error in the BMP or GIF stage
  kConvPwcFrame = 6000,       // PWC frame decoding failed
  kConvJpegStage = 7000,      // JPEG 2000 decoding or JPEG encoding failed
  kConvBadContainer = 9000,   // bad movie container data
  kConvNoStreams = 9500,      // the movie converter's streams are missing
  kConvOldPwcHeader = 10500,  // older PWC stream: header not recognised or rows failed to inflate
  kConvOldPwcMagic = 10502,   // older PWC stream: a frame's magic did not match
};

// A short English text for a result code ("unknown result code" for others).
const char* ConvResultText(int code);
