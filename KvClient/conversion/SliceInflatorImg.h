#pragma once
// Recompressed images and movies ('i' answers): a 12-byte image header (kind, size S
// little-endian, 7 bytes not read), then the payload, converted whole by the image
// converters once the response has ended. Kinds the table does not convert pass
// through unchanged, without the header.
//
// With a conversion worker the conversion runs on one of its threads: Convert hands it
// over, and later calls take the result, or fail the slice once the conversion was not
// done by the worker's deadline. Without one it runs inside Convert.
//
// The answer of a picture that is converted waits until its conversion ended, so that
// the browser gets the picture whole or an error page, never a beginning that breaks
// off.
#include <cstdint>
#include <memory>
#include <string>

#include "conversion/ASliceConverter.h"
#include "conversion/ConversionWorker.h"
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
  using ConverterRun = ConversionJob::Run;
  static int RunConverter(int type, ConvStream& stream, const ConvParams& params, bool& created);

  // What a conversion of a type needs (the worker's planner), sized from the picture
  // it will make as the input's headers tell: the output room of the reservation for
  // the announced size S (more for a JPEG 2000 picture whose pixels need it), the
  // memory of its input, room and decoding, and the samples it decodes.
  static ConversionJob::Plan PlanConversion(int type, const ByteBuffer& input, uint64_t announced_size);

  // quality: the JPEG quality for JPEG 2000 images and movies. The worker, when given,
  // must outlive the slice; share: whose share of the worker the conversion takes.
  explicit SliceInflatorImg(int quality, ConverterRun run = &RunConverter, ConversionWorker* worker = nullptr,
                            std::string share = {})
      : quality_(quality), run_(run), worker_(worker), share_(std::move(share)) {}
  // A conversion still running is given up.
  ~SliceInflatorImg() override;

  void Convert(int message_state) override;
  bool IsConverting() const override { return job_ != nullptr; }
  // A picture to convert holds its answer until it is converted or failed.
  bool HoldsAnswer() const override;
  bool Converted() const override { return converted_ && result_ == kConvOk && !Failed(); }

  // Output reservation for a type and size S, in 64 bits (0 for other types).
  static uint64_t Reservation(int type, uint64_t size);
  // What every converter may hold beyond its input, its room and what its picture
  // takes; what the PWC frame decoder and the GIF writer hold per column.
  static constexpr uint64_t kConverterBaseBytes = 4 << 20;
  static constexpr uint64_t kPwcBytesPerColumn = 64;
  // JPEG quality for the image level L (twice the ImageLoss setting).
  static int JpegQuality(int image_level);

  int type() const { return type_; }
  uint64_t reservation() const { return reservation_; }
  // The converter's result code of the conversion (-1 before it ran).
  int result() const { return result_; }

 private:
  void ReadImageHeader();
  void ConvertWhole();
  // Looks at the conversion handed to the worker: takes its result when it is done,
  // fails the slice when it ran past the deadline.
  void PollJob();
  void TakeResult(ConversionJob& job);

  int quality_;
  ConverterRun run_;
  ConversionWorker* worker_;
  std::string share_;
  std::shared_ptr<ConversionJob> job_;  // on the worker, until its result is taken
  int type_ = kTypeOpen;
  uint64_t announced_size_ = 0;
  uint64_t reservation_ = 0;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
  int result_ = -1;
  bool converted_ = false;
};
