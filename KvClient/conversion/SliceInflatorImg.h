#pragma once
// Recompressed images and movies ('i' answers): a 12-byte image header (kind, size S
// little-endian, 7 bytes not read), then the payload, converted whole by the image
// converters once the response has ended. Kinds the table does not convert pass
// through unchanged, without the header.
#include <cstdint>

#include "conversion/ASliceConverter.h"
#include "converters/ConvStream.h"

class SliceInflatorImg : public ASliceConverter {
 public:
  static constexpr uint32_t kImageHeaderBytes = 12;
  // The conversion stage's size cap, for the payload and for the size S it announces.
  static constexpr uint64_t kMaxImageBytes = 32u << 20;

  // Conversion types.
  static constexpr int kTypeOpen = 0;
  static constexpr int kTypePassThrough = 1;
  static constexpr int kTypePwc = 2;
  static constexpr int kTypeJ2k = 3;
  static constexpr int kTypeFlash = 4;

  // Creates the converter of a type, runs it over the stream and frees it; created
  // is false when the converter could not be made.
  using ConverterRun = int (*)(int type, ConvStream& stream, const ConvParams& params, bool& created);
  static int RunConverter(int type, ConvStream& stream, const ConvParams& params, bool& created);

  // quality: the JPEG quality for JPEG 2000 images and movies.
  explicit SliceInflatorImg(int quality, ConverterRun run = &RunConverter) : quality_(quality), run_(run) {}

  void Convert(int message_state) override;

  // Output reservation for a type and size S, in 64 bits (0 for other types).
  static uint64_t Reservation(int type, uint64_t size);
  // JPEG quality for the image level L (twice the ImageLoss setting).
  static int JpegQuality(int image_level);

  int type() const { return type_; }
  uint64_t reservation() const { return reservation_; }
  // The converter's result code of the conversion (-1 before it ran).
  int result() const { return result_; }

 private:
  void ReadImageHeader();
  void ConvertWhole();

  int quality_;
  ConverterRun run_;
  int type_ = kTypeOpen;
  uint64_t announced_size_ = 0;
  uint64_t reservation_ = 0;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
  int result_ = -1;
  bool converted_ = false;
};
