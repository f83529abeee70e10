#include "ConverterPWC2Gif.h"

#include <algorithm>
#include <new>

#include "ConversionBudget.h"
#include "ConverterApi.h"
#include "ConverterBmp2Gif.h"
#include "ConverterBoundary.h"
#include "ConversionStop.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "PwcDecoder.h"

namespace {

constexpr std::uint32_t kFrameMargin = 4;  // fewer bytes than this after a frame end the stream

// Size of the work buffer from the first frame's head; 0 when the head gives no sane picture.
uint64_t WorkBufferBytes(const kv::pwc::PwcFrameHead& head, uint64_t spare) {
  if (head.bits != 1 && head.bits != 4 && head.bits != 8) return 0;
  uint64_t size = kv::pwc::BmpRowBytes(static_cast<uint64_t>(head.width), head.bits) * head.rows +
                  static_cast<uint64_t>(head.extraSize) + 4u * (1u << head.bits) + spare;
  for (const kv::pwc::PwcRecord& r : head.records) {
    if (r.label != 3 || r.data.size() < 5) continue;
    const uint64_t asked = r.data[1] | r.data[2] << 8 | r.data[3] << 16 | static_cast<uint64_t>(r.data[4]) << 24;
    if (size < asked) size = static_cast<uint64_t>(head.extraSize) + asked + spare;
    break;
  }
  return size;
}

// What decoding and writing a frame costs from the budget: its pixels. (A frame
// brings its head, 16 bytes and more, so frames are few for their bytes.)
uint64_t FrameCost(const kv::pwc::PwcFrameHead& head) {
  return static_cast<uint64_t>(std::max(head.rows, 0)) * static_cast<uint64_t>(std::max(head.width, 0));
}

}  // namespace

ConverterPWC2Gif::ConverterPWC2Gif(const ConvOptions* options, const ConvParams* params)
    : ImgConverter(options, params) {}

int ConverterPWC2Gif::Run(ConvStream* stream) { return Convert(stream, false, false); }

ConverterPWC2Gif::Needs ConverterPWC2Gif::NeedsOf(const std::uint8_t* data, std::size_t size) {
  Needs needs;
  if (!data || size < 4) return needs;
  // The magic tells the variant, as RunStream decides.
  const bool current = (data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24) == kv::pwc::kPwcMagic;
  kv::pwc::PwcFrameHead head;
  size_t headBytes = 0;
  if (kv::pwc::ReadPwcFrameHead({data, size}, current ? kv::pwc::kPwcMagic : kv::pwc::kPwcOldMagic, true, head,
                                headBytes) != kv::pwc::PwcHeadStatus::kOk) {
    return needs;
  }
  const uint64_t work = WorkBufferBytes(head, kSpareMultiFrame);
  if (work == 0 || work > kMaxWorkBufferBytes) return needs;
  needs.work = work;
  needs.width = static_cast<uint64_t>(std::max(head.width, 0));
  needs.pixels = needs.width * static_cast<uint64_t>(std::max(head.rows, 0));
  return needs;
}

int ConverterPWC2Gif::RunStream(ConvStream* stream) {
  if (!stream || !stream->next_in || !stream->next_out) return status_ = kConvPwcHeader;
  const std::uint8_t* p = stream->next_in;
  const bool current = stream->avail_in >= 4 && (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24) ==
                                                    kv::pwc::kPwcMagic;
  if (current) return Convert(stream, false, true);
  // Not the current magic: the older variant, on the untouched stream.
  const ConvStream given = *stream;
  if (Convert(stream, true, true) != kConvOk) {
    *stream = given;
    return status_ = kConvPwcHeader;
  }
  return status_ = kConvOk;
}

int ConverterPWC2Gif::DecodeFrame(bool older, std::uint8_t* in, std::uint32_t avail, std::uint32_t& used,
                                  std::uint32_t& made) {
  ConvStream job{in, avail, 0, work_.data(), static_cast<std::uint32_t>(work_.size()), 0};
  int code;
  if (older) {
    PwcDecoderOld reader(&options_, &params_);
    code = reader.Run(&job);
  } else {
    PwcDecoder reader(&options_, &params_);
    code = reader.Run(&job);
  }
  used = job.total_in;
  made = job.total_out;
  return code;
}

int ConverterPWC2Gif::Convert(ConvStream* stream, bool older, bool allFrames) {
  status_ = kConvOk;
  if (!stream || !stream->next_in || !stream->next_out) return status_ = kConvPwcHeader;
  const ConvStream given = *stream;
  const int badMagic = older ? kConvOldPwcHeader : kConvPwcHeader;

  // 1. The first frame's head, for the work buffer's size; the stream stays as given.
  kv::pwc::PwcFrameHead head;
  size_t headBytes = 0;
  const auto headStatus = kv::pwc::ReadPwcFrameHead({given.next_in, given.avail_in},
                                                    older ? kv::pwc::kPwcOldMagic : kv::pwc::kPwcMagic, true, head,
                                                    headBytes);
  if (headStatus == kv::pwc::PwcHeadStatus::kBadMagic || given.avail_in < 4) return status_ = badMagic;
  if (headStatus == kv::pwc::PwcHeadStatus::kTruncated) return status_ = older ? kConvOldPwcHeader : kConvFrameEnded;

  // 2. The work buffer, reused by every frame. What a run may decode is bounded
  // whatever its size: a few bytes can declare a huge flat picture, or many of them.
  const uint64_t workBytes = WorkBufferBytes(head, allFrames ? kSpareMultiFrame : kSpareSingleFrame);
  if (workBytes == 0) return status_ = older ? kConvOldPwcHeader : kConvPwcFrame;
  if (workBytes > kMaxWorkBufferBytes) return status_ = kConvNoMemory;
  ConversionBudget budget(given.avail_in);
  if (!budget.Spend(std::max(FrameCost(head), workBytes))) return status_ = older ? kConvOldPwcHeader : kConvPwcFrame;
  try {
    if (!ConversionStop::Fill(work_, workBytes, std::uint8_t{0})) return status_ = kConvPwcFrame;
  } catch (const std::bad_alloc&) {
    return status_ = kConvNoMemory;
  }

  // 3. The first frame, as a whole GIF.
  std::uint32_t used = 0, made = 0;
  int code = DecodeFrame(older, given.next_in, given.avail_in, used, made);
  if (code != kConvOk) return status_ = code;
  ConverterBmp2Gif gif(&options_, &params_);
  ConvStream job{work_.data(), made, 0, given.next_out, given.avail_out, 0};
  code = gif.Run(&job);
  if (code != kConvOk) return status_ = code;
  const std::uint32_t first = job.total_out;
  std::uint32_t consumed = used;

  if (!allFrames) {
    stream->next_in = given.next_in + given.avail_in;
    stream->avail_in = 0;
    stream->total_in = used;
    stream->next_out = given.next_out + first;
    stream->avail_out = given.avail_out - first;
    stream->total_out = first;
    return status_ = kConvOk;
  }

  // The trailer of the image written last is where the next image goes.
  std::uint8_t* trailer = given.next_out + first - 1;
  std::uint32_t room = given.avail_out - first;  // free bytes after the trailer
  std::uint32_t total = first;

  // 4. Further frames while more than a few bytes are left.
  while (older ? consumed < given.avail_in : consumed + kFrameMargin < given.avail_in) {
    if (ConversionStop::Requested()) return status_ = kConvPwcFrame;
    kv::pwc::PwcFrameHead next;
    if (kv::pwc::ReadPwcFrameHead({given.next_in + consumed, given.avail_in - consumed},
                                  older ? kv::pwc::kPwcOldMagic : kv::pwc::kPwcMagic, true, next,
                                  headBytes) == kv::pwc::PwcHeadStatus::kOk &&
        !budget.Spend(FrameCost(next))) {
      return status_ = older ? kConvOldPwcHeader : kConvPwcFrame;
    }
    code = DecodeFrame(older, given.next_in + consumed, given.avail_in - consumed, used, made);
    if (code != kConvOk) return status_ = code;
    consumed += used;
    ConvStream further{work_.data(), made, 0, trailer, room + 1, 0};
    code = gif.RunFurther(&further);
    // A further image that cannot be written fails the run rather than leaving
    // a GIF with a frame missing.
    if (code != kConvOk) return status_ = code;
    const std::uint32_t grown = further.total_out - 1;
    trailer += grown;
    room -= grown;
    total += grown;
  }

  // 5. Success: all the input taken, the output up to and with the last trailer.
  stream->next_in = given.next_in + given.avail_in;
  stream->avail_in = 0;
  stream->total_in = consumed;
  stream->next_out = trailer + 1;
  stream->avail_out = room;
  stream->total_out = total;
  return status_ = kConvOk;
}

ConverterPWC2Gif* initConverterPWC2Gif(const ConvOptions* options, const ConvParams* params) {
  return CreateConverter<ConverterPWC2Gif>(options, params);
}

int convertPWC2Gif(ConverterPWC2Gif* converter, ConvStream* stream) {
  if (!converter) return kConvNoConverter;
  if (!stream) return kConvException;
  const ConvStream given = *stream;
  int code;
  try {
    code = converter->RunStream(stream);
  } catch (...) {
    code = kConvException;
  }
  if (code != kConvOk) *stream = given;
  return code;
}

void freeConverterPWC2Gif(ConverterPWC2Gif* converter) { FreeConverter(converter); }
