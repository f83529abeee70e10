/*
 * Rewrites a tagged container into SWF output. After a magic prefix, each input tag is a code
 * byte, a 32-bit little-endian length and a payload, and Run has Walk visit the tags in order.
 * Deflated chunks are inflated straight into the output, PWC bitmaps become DefineBitsLossless
 * tags, and JPEG 2000 code-streams become DefineBitsJPEG2 or JPEG3 tags through a
 * ConverterJ2k2Jpeg made on first use; other tags write nothing. Each writer builds its tag at the
 * output's current place and moves that place only on success, and every decode in one run spends
 * from a single ConversionBudget sized by the input. NeedsOf walks the same layout without
 * decoding, to estimate the largest memory any one tag holds.
 */
#include "ConverterKvSwf2Swf.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ConvSupport.h"
#include "ConversionStop.h"
#include "ConverterApi.h"
#include "ConverterBoundary.h"
#include "ConverterJ2k2Jpeg.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "LargeZlib.h"
#include "PwcMovieBitmap.h"

namespace {

// Long-form tag headers of the SWF tags written: 16-bit code x 64 + 63, then a
// 32-bit length.
constexpr std::uint8_t kSwfLossless[2] = {0x3F, 0x05};   // DefineBitsLossless (20)
constexpr std::uint8_t kSwfJpeg[2] = {0x7F, 0x05};       // DefineBitsJPEG2 (21)
constexpr std::uint8_t kSwfJpegAlpha[2] = {0xFF, 0x08};  // DefineBitsJPEG3 (35)
// Written as the format byte of every lossless tag.
constexpr std::uint8_t kLosslessColourMapped = 3;

// Bytes of a lossless tag before its deflated data: code, length, id, format,
// width, height, colour count - 1.
constexpr std::uint32_t kLosslessFixedBytes = 2 + 4 + 2 + 1 + 2 + 2 + 1;
// Code, length and id of a JPEG tag; the alpha form adds the JPEG size.
constexpr std::uint32_t kJpegFixedBytes = 2 + 4 + 2;
constexpr std::uint32_t kJpegAlphaFixedBytes = kJpegFixedBytes + 4;

// Little-endian reads; the top byte is widened to 32 bits before its shift so that a byte of 0x80
// or more is not shifted into an int's sign bit.
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Little-endian writes that return the place after the bytes; Put32 writes the low half first, so
// 0x12345678 becomes 78 56 34 12.
std::uint8_t* Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}
std::uint8_t* Put32(std::uint8_t* p, std::uint32_t v) {
  p = Put16(p, v & 0xFFFF);
  return Put16(p, v >> 16);
}

// Tags whose code and length Walk logs as it meets them; other codes pass silently.
bool IsTraced(int code) {
  switch (code) {
    case ConverterKvSwf2Swf::kTagSkipped1:
    case ConverterKvSwf2Swf::kTagSkipped2:
    case ConverterKvSwf2Swf::kTagLossless:
    case ConverterKvSwf2Swf::kTagJpeg:
    case ConverterKvSwf2Swf::kTagJpegAlpha:
    case ConverterKvSwf2Swf::kTagDeflated: return true;
    default: return false;
  }
}

// Logs a dropped tag with its result code; callers then return kConvOk so the walk goes on without
// it.
void ReportDropped(int code) { ConvSupport::Message("CONVERSION FAILED ( error %d )", code); }

}  // namespace

// Returns zeros for a null, short or wrongly prefixed input. most keeps the largest single tag's
// estimate, while samples sums the pixels of all image tags. The walk stops at the end tag or at a
// length running past the input; as length never exceeds size - at, at never passes size and size
// - at cannot wrap.
ConverterKvSwf2Swf::Needs ConverterKvSwf2Swf::NeedsOf(const std::uint8_t* data, std::size_t size) {
  Needs needs;
  if (!data || size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) return needs;
  std::size_t at = sizeof kMagic;
  while (size - at >= 5) {
    const int code = data[at];
    const std::uint32_t length = Le32(data + at + 1);
    at += 5;
    if (length > size - at) break;  // the run fails there
    const std::span<const std::uint8_t> payload(data + at, length);
    std::uint64_t holds = 0;
    if (code == kTagLossless && payload.size() > 2) {
      kv::pwc::PwcFrameHead head;
      std::size_t headBytes = 0;
      if (kv::pwc::ReadPwcFrameHead(payload.subspan(2), kv::pwc::kPwcMagic, false, head, headBytes) ==
              kv::pwc::PwcHeadStatus::kOk &&
          head.width > 0 && head.rows > 0) {
        const std::uint64_t width = static_cast<std::uint64_t>(head.width);
        // Rows padded to a multiple of four pixels: width 10 gives 12 bytes a row, and holds
        // counts these padded rows twice.
        const std::uint64_t rows = (width + 3) / 4 * 4 * static_cast<std::uint64_t>(head.rows);
        holds = 2 * rows + width * kDecoderBytesPerColumn + kDeflaterBytes;
        needs.samples += width * static_cast<std::uint64_t>(head.rows);
      }
    } else if ((code == kTagJpeg && payload.size() > 2) || (code == kTagJpegAlpha && payload.size() > 6)) {
      // The JPEG3 code-stream follows the id and a 32-bit size, which is clamped to the payload
      // here instead of refused as the run refuses it.
      std::span<const std::uint8_t> codestream = payload.subspan(code == kTagJpeg ? 2 : 6);
      if (code == kTagJpegAlpha) {
        codestream = codestream.first(std::min<std::size_t>(Le32(payload.data() + 2), codestream.size()));
      }
      // A refused header gives zero needs, so the tag adds nothing to most or samples.
      const ConverterJ2k2Jpeg::Needs j2k = ConverterJ2k2Jpeg::NeedsOf(codestream.data(), codestream.size());
      holds = j2k.likely;
      needs.samples += j2k.samples;
    } else if (code == kTagDeflated) {
      holds = kInflaterBytes;
    }
    needs.most = std::max(needs.most, holds);
    at += length;
    if (code == kTagEnd) break;
  }
  return needs;
}

// Both views start present but empty; each Run points them at its stream's buffers.
ConverterKvSwf2Swf::ConverterKvSwf2Swf(const ConvOptions* options, const ConvParams* params)
    : ImgConverter(options, params) {
  in_.emplace(nullptr, 0);
  out_.emplace(nullptr, 0);
}

// The JPEG converter is made once, reused by every later tag and run, and owned by this converter.
ConverterKvSwf2Swf::~ConverterKvSwf2Swf() { freeConverterJ2k2Jpeg(j2k_); }

int ConverterKvSwf2Swf::Run(ConvStream* stream) {
  status_ = kConvOk;
  stream_ = stream;
  if (!in_ || !out_ || !stream) return status_ = kConvNoStreams;
  // A null buffer pointer gives a view of size 0, so the magic check fails instead of reading
  // through it.
  in_.emplace(stream->next_in, stream->next_in ? stream->avail_in : 0);
  out_.emplace(stream->next_out, stream->next_out ? stream->avail_out : 0);

  if (in_->size() < sizeof kMagic || std::memcmp(in_->buffer(), kMagic, sizeof kMagic) != 0)
    return status_ = kConvBadContainer;
  in_->Seek(sizeof kMagic, 0);
  // One budget per run, sized by the whole input, shared by every tag of the movie.
  budget_.emplace(in_->size());

  int code;
  try {
    code = Walk();
  } catch (const std::bad_alloc&) {
    code = kConvNoMemory;
  }
  if (code != kConvOk) return status_ = code;

  // The output place after the last tag is the byte count; a failed run returns earlier and leaves
  // the stream as given.
  const std::uint32_t written = out_->place();
  // The SWF header's file length, once there is a header to hold it.
  if (written >= kSwfHeaderBytes) Put32(OutAt(kSwfLengthPlace), written);
  stream->total_in = in_->place();
  stream->next_in += stream->avail_in;
  stream->avail_in = 0;
  stream->total_out = written;
  stream->next_out += written;
  stream->avail_out -= written;
  return status_ = kConvOk;
}

int ConverterKvSwf2Swf::Walk() {
  for (;;) {
    // A stop request ends the walk as a container failure.
    if (ConversionStop::Requested()) return kConvBadContainer;
    const int code = in_->GetByte();
    if (code < 0) return kConvOk;  // the input ended between tags
    const long length = in_->ReadLe32();
    if (length < 0) return kConvBadContainer;
    // The payload must lie in the input before anything reads it.
    if (static_cast<std::uint64_t>(length) > in_->Remaining()) {
      ConvSupport::Message("\nTag %u length %lu beyond the input (%u bytes left)", static_cast<unsigned>(code),
                           static_cast<unsigned long>(length), in_->Remaining());
      return kConvBadContainer;
    }
    const std::uint32_t start = in_->place();
    // The payload is a view into the input that converters read in place.
    const std::span<const std::uint8_t> payload(in_->buffer() + start, static_cast<std::size_t>(length));
    if (IsTraced(code)) {
      ConvSupport::Message("\nTag %u length %lu encountered", static_cast<unsigned>(code),
                           static_cast<unsigned long>(length));
    }
    int result = kConvOk;
    switch (code) {
      case kTagLossless: result = ConvertLossless(payload); break;
      case kTagJpeg: result = ConvertJpeg(payload, false); break;
      case kTagJpegAlpha: result = ConvertJpeg(payload, true); break;
      case kTagDeflated: result = InflateChunk(payload); break;
      default: break;
    }
    // Only a hard error ends the movie; a tag that a converter drops comes back as kConvOk.
    if (result != kConvOk) {
      ConvSupport::Message("\nError in filtered tags %u length %lu encountered", static_cast<unsigned>(code),
                           static_cast<unsigned long>(length));
      return result;
    }
    // Seeking from the tag's start by its length skips any payload a converter left unread.
    in_->Seek(static_cast<long>(start) + length, 0);
    if (code == kTagEnd) {
      ConvSupport::Message("\nEnd of data stream");
      // Bytes after the end tag are only reported, never read.
      if (!in_->AtEnd()) {
        ConvSupport::Message("\nEnd of data stream encountered before end of data.\nPosition [%u], data size [%u]",
                             in_->place(), in_->size());
      }
      return kConvOk;
    }
  }
}

// Inflates the payload at the output's place into the room left there, then moves the place
// forward by the bytes produced.
int ConverterKvSwf2Swf::InflateChunk(std::span<const std::uint8_t> payload) {
  const std::uint32_t place = out_->place();
  std::uint32_t produced = 0, consumed = 0;
  if (large_inflate(payload.data(), OutAt(place), static_cast<std::uint32_t>(payload.size()), RoomAt(place),
                    &produced, &consumed) != Z_OK) {
    return kConvBadContainer;
  }
  out_->Seek(produced, 1);
  return kConvOk;
}

// A bitmap that fails to decode is dropped with nothing written, because the output place stays at
// tag.
int ConverterKvSwf2Swf::ConvertLossless(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return kConvBadContainer;
  const std::uint32_t id = Le16(payload.data());
  const std::uint32_t tag = out_->place();

  PwcMovieBitmap bitmap;
  const int frame = DecodePwcMovieBitmap(payload.subspan(2), bitmap, &*budget_);
  if (frame != kConvOk) {
    ReportDropped(frame);
    return kConvOk;  // the tag is dropped; the movie goes on
  }
  // The deflated table and rows must fit behind the tag's fixed fields.
  if (RoomAt(tag) < kLosslessFixedBytes) return kConvBadContainer;
  // Table and rows are deflated behind the 14 fixed bytes first; the fixed fields are filled in
  // afterwards, once the compressed size is known.
  const std::vector<std::uint8_t> raw = bitmap.TableAndRows();
  if (ConversionStop::Requested()) return kConvBadContainer;
  std::uint32_t compressed = 0;
  // The tag's length field adds 8 bytes (id, format, width, height, colour count) to the deflated
  // size, so that sum must still fit in 32 bits.
  if (large_deflate(raw.data(), static_cast<std::uint32_t>(raw.size()), OutAt(tag + kLosslessFixedBytes),
                    RoomAt(tag) - kLosslessFixedBytes, &compressed) != Z_OK ||
      compressed > 0xFFFFFFFFu - 8) {
    return kConvBadContainer;
  }
  std::uint8_t* p = OutAt(tag);
  *p++ = kSwfLossless[0];
  *p++ = kSwfLossless[1];
  // With 1000 deflated bytes the length field holds 1008, and the next tag starts at tag + 14 +
  // 1000.
  p = Put32(p, compressed + 8);
  p = Put16(p, id);
  *p++ = kLosslessColourMapped;
  p = Put16(p, static_cast<std::uint32_t>(bitmap.width));
  p = Put16(p, static_cast<std::uint32_t>(bitmap.height));
  *p++ = static_cast<std::uint8_t>(bitmap.colours.size() - 1);
  out_->Seek(static_cast<long>(tag) + kLosslessFixedBytes + compressed, 0);
  return kConvOk;
}

// Made on first use, through opener_ when one is set; null when it cannot be made, which drops the
// tag.
ConverterJ2k2Jpeg* ConverterKvSwf2Swf::JpegConverter() {
  if (!j2k_) {
    if (opener_) {
      j2k_ = new (std::nothrow) ConverterJ2k2Jpeg(&options_, &params_, opener_);
    } else {
      j2k_ = initConverterJ2k2Jpeg(&options_, &params_);
    }
  }
  return j2k_;
}

int ConverterKvSwf2Swf::ConvertJpeg(std::span<const std::uint8_t> payload, bool withAlpha) {
  const std::uint32_t head = withAlpha ? 6 : 2;
  if (payload.size() < head) return kConvBadContainer;
  const std::uint32_t id = Le16(payload.data());
  std::span<const std::uint8_t> codestream = payload.subspan(head);
  if (withAlpha) {
    const std::uint32_t size = Le32(payload.data() + 2);
    if (size > codestream.size()) return kConvBadContainer;  // the code-stream must lie in its tag
    codestream = codestream.first(size);
  }
  const std::uint32_t fixed = withAlpha ? kJpegAlphaFixedBytes : kJpegFixedBytes;
  const std::uint32_t tag = out_->place();

  ConverterJ2k2Jpeg* j2k = JpegConverter();
  if (!j2k) {
    ReportDropped(kConvNoConverter);
    return kConvOk;
  }
  if (RoomAt(tag) < fixed) {
    ReportDropped(kConvOutputTooSmall);
    return kConvOk;
  }
  // The JPEG converter spends from this movie's budget instead of one sized by the tag alone.
  j2k->SetBudget(&*budget_);
  ConvStream job;
  job.next_in = const_cast<std::uint8_t*>(codestream.data());
  job.avail_in = static_cast<std::uint32_t>(codestream.size());
  // The JPEG lands straight in the output after the fixed fields; when a run fails, the place
  // stays at tag and the next tag overwrites these bytes.
  job.next_out = OutAt(tag + fixed);
  job.avail_out = RoomAt(tag) - fixed;
  int code;
  try {
    // The alpha form uses the tables-first run, which sets no max_bytes limit.
    code = withAlpha ? j2k->RunTablesFirst(&job) : j2k->Run(&job);
  } catch (const std::bad_alloc&) {
    code = kConvNoMemory;
  } catch (...) {
    code = kConvException;
  }
  const std::uint32_t jpeg = job.total_out;
  // A conversion that made no bytes would leave a tag without an image: dropped too.
  if (code == kConvOk && jpeg == 0) code = kConvJpegStage;
  std::span<const std::uint8_t> alpha;
  if (code == kConvOk && withAlpha) {
    // A successful run sets total_in to the whole code-stream, so the alpha data is the rest of
    // the payload after it.
    alpha = payload.subspan(head + job.total_in);
    if (RoomAt(tag + fixed + jpeg) < alpha.size()) code = kConvOutputTooSmall;
  }
  if (code != kConvOk) {
    ReportDropped(code);
    return kConvOk;
  }
  std::uint8_t* p = OutAt(tag);
  if (withAlpha) {
    *p++ = kSwfJpegAlpha[0];
    *p++ = kSwfJpegAlpha[1];
    // The length counts the id and the 32-bit JPEG size (6 bytes) beyond the JPEG and alpha: a
    // 5000-byte JPEG with 300 alpha bytes gives 5306.
    p = Put32(p, static_cast<std::uint32_t>(alpha.size()) + jpeg + 6);
    p = Put16(p, id);
    p = Put32(p, jpeg);
    if (!alpha.empty()) std::memcpy(OutAt(tag + fixed + jpeg), alpha.data(), alpha.size());
  } else {
    *p++ = kSwfJpeg[0];
    *p++ = kSwfJpeg[1];
    p = Put32(p, jpeg + 2);
    p = Put16(p, id);
  }
  // The next tag starts after the fixed fields, the JPEG and the copied alpha bytes.
  out_->Seek(static_cast<long>(tag) + fixed + jpeg + static_cast<long>(alpha.size()), 0);
  return kConvOk;
}

ConverterKvSwf2Swf* initConverterKvSwf2Swf(const ConvOptions* options, const ConvParams* params) {
  return CreateConverter<ConverterKvSwf2Swf>(options, params);
}

// Guarded like the other converters: nothing thrown leaves the run.
int convertKvSwf2Swf(ConverterKvSwf2Swf* converter, ConvStream* stream) {
  return RunConverterGuarded(converter, stream);
}

void freeConverterKvSwf2Swf(ConverterKvSwf2Swf* converter) { FreeConverter(converter); }
