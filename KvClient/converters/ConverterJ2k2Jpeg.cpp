#include "ConverterJ2k2Jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include "ConverterApi.h"
#include "ConverterBoundary.h"
#include "ConversionStop.h"
#include "J2kCodestreamDecoder.h"
#include "JpegErrorRecovery.h"
#include "JpegMemoryDestination.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace {

constexpr int kMessageWidth = 79;
constexpr int kDefaultQuality = 75;
// Qualities tried for a JPEG that must not exceed max_bytes.
constexpr int kQualityStep = 10;
constexpr int kLowestQuality = 25;

// The decoder's messages go to the process's standard error; the end of every
// message, warning or error, ends the conversion with kConvJpegStage.
class ThrowingTextSink : public kv::jd_message_sink {
 public:
  void put_text(const char* text) override { std::fputs(text, stderr); }
  void flush(bool end_of_message) override {
    std::fflush(stderr);
    if (end_of_message) throw static_cast<int>(kConvJpegStage);
  }
};

struct DecoderSinks {
  ThrowingTextSink error_text, warning_text;
  kv::jd_line_wrapper error{&error_text, kMessageWidth};
  kv::jd_line_wrapper warning{&warning_text, kMessageWidth};
  DecoderSinks() {
    kv::install_error_sink(&error);
    kv::install_warning_sink(&warning);
  }
};

// Installed by the first conversion on each thread, for the life of the thread.
void InstallDecoderSinksOnce() { static thread_local DecoderSinks sinks; }

// libjpeg compression of the 8-bit image; only plain data lives between the
// setjmp and its end, so that the error exit's jump skips no destructor.
int CompressJpeg(const ConverterJ2k2Jpeg::Image& image, int quality, bool tables_first, JpegOutputWriter* writer) {
  jpeg_compress_struct cinfo;
  JpegErrorRecovery recovery;
  JpegMemoryDestination destination;
  cinfo.err = recovery.Install();
  int code = kConvOk;
  // Grey for one component; colour otherwise (a count other than 1 or 3 is an error).
  const int components = image.components == 1 ? 1 : 3;
  if (image.components != 1 && image.components != 3) code = kConvJpegStage;
  if (setjmp(recovery.jump)) {
    jpeg_destroy_compress(&cinfo);
    return kConvJpegStage;
  }
  jpeg_create_compress(&cinfo);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.data_precision = 8;
  if (quality != kDefaultQuality) jpeg_set_quality(&cinfo, quality, TRUE);
  destination.Install(&cinfo, writer);
  if (tables_first) {
    jpeg_write_tables(&cinfo);
    jpeg_start_compress(&cinfo, FALSE);
  } else {
    jpeg_start_compress(&cinfo, TRUE);
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows by non-const pointer but only reads them.
    JSAMPROW row = const_cast<JSAMPLE*>(image.pixels.data() + cinfo.next_scanline * stride);
    if (ConversionStop::Requested()) {
      code = kConvJpegStage;
      break;
    }
    if (image.components == components) {
      jpeg_write_scanlines(&cinfo, &row, 1);
    } else {
      break;  // nothing sensible to write; the code is already set
    }
  }
  if (cinfo.next_scanline == cinfo.image_height) jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return code;
}

}  // namespace

ConverterJ2k2Jpeg::ConverterJ2k2Jpeg(const ConvOptions* options, const ConvParams* params, J2kDecoderOpener opener)
    : ImgConverter(options, params), opener_(opener) {}

int ConverterJ2k2Jpeg::Run(ConvStream* stream) { return Convert(stream, false); }

int ConverterJ2k2Jpeg::RunTablesFirst(ConvStream* stream) { return Convert(stream, true); }

int ConverterJ2k2Jpeg::Decode(const ConvStream& stream, Image& image) {
  InstallDecoderSinksOnce();
  if (!opener_ || !stream.next_in) return kConvJpegStage;
  try {
    std::unique_ptr<J2kImageDecoder> decoder = opener_(stream.next_in, stream.avail_in);
    if (!decoder) return kConvJpegStage;
    image.height = decoder->Height();
    image.width = decoder->Width();
    image.components = decoder->Components();
    // Sizes from the stream are checked before any allocation.
    if (image.height <= 0 || image.width <= 0 || image.components <= 0 || image.height > kMaxJpegDimension ||
        image.width > kMaxJpegDimension ||
        static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.width) *
                static_cast<std::uint64_t>(image.components) >
            kMaxImageSamples) {
      return kConvJpegStage;
    }
    if (static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.width) > max_pixels_) {
      return kConvOutputTooSmall;
    }
    ConversionBudget own(stream.avail_in);
    ConversionBudget& budget = budget_ ? *budget_ : own;
    // Samples plus the tiles' own cost; tiles are at most 65535, so no overflow.
    const std::uint64_t tile_cost = decoder->Tiles() * ConversionBudget::kSamplesPerTile *
                                    static_cast<std::uint64_t>(image.components);
    if (!budget.Spend(static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.width) *
                          static_cast<std::uint64_t>(image.components) +
                      tile_cost)) {
      return kConvJpegStage;
    }
    decoder->SetBudget(&budget);
    image.pixels.assign(static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width) *
                            static_cast<std::size_t>(image.components),
                        0);
    decoder->DecodeTo8Bit(image.pixels.data());
  } catch (int code) {
    return code;
  } catch (const kv::jd_decode_failure& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return kConvNoMemory;
  }
  return kConvOk;
}

int ConverterJ2k2Jpeg::Convert(ConvStream* stream, bool tables_first) {
  stream_ = stream;
  status_ = kConvOk;
  if (!stream) return status_ = kConvJpegStage;
  Image image;
  // (No room at all fails as the writer finds it.)
  if (stream->next_out && stream->avail_out > 0) max_pixels_ = kMaxPixelsPerOutputByte * stream->avail_out;
  int code = Decode(*stream, image);
  max_pixels_ = UINT64_MAX;
  if (code != kConvOk) return status_ = code;

  // Qualities up to the default set only when asked for; lower ones only to fit max_bytes.
  int quality = param() > kDefaultQuality ? param() : kDefaultQuality;
  const std::uint32_t limit = tables_first ? 0 : params().max_bytes;
  JpegOutputWriter writer;
  for (;;) {
    writer = JpegOutputWriter{};
    writer.place = stream->next_out;
    writer.room = stream->next_out ? stream->avail_out : 0;
    code = CompressJpeg(image, quality, tables_first, &writer);
    // A JPEG that overran the output room is too large as well (the room exceeds max_bytes).
    const bool too_large = writer.overflow != 0 || writer.used > limit;
    const bool failed = code != kConvOk && writer.overflow == 0;
    if (limit == 0 || failed || !too_large || quality - kQualityStep < kLowestQuality) break;
    quality -= kQualityStep;
  }
  if (stream->next_out && writer.used >= stream->avail_out) {
    code = kConvJpegStage;
  } else if (writer.overflow != 0) {
    code = writer.overflow;
  }
  if (code == kConvOk) {
    stream->next_in += stream->avail_in;
    stream->total_in = stream->avail_in;
    stream->avail_in = 0;
    stream->total_out = writer.used;
    stream->next_out += writer.used;
    stream->avail_out -= writer.used;
  }
  return status_ = code;
}

ConverterJ2k2Jpeg* initConverterJ2k2Jpeg(const ConvOptions* options, const ConvParams* params) {
  try {
    return new (std::nothrow) ConverterJ2k2Jpeg(options, params, OpenJ2kCodestreamDecoder);
  } catch (...) {
    return nullptr;
  }
}

int convertJ2k2Jpeg(ConverterJ2k2Jpeg* converter, ConvStream* stream) {
  return RunConverterGuarded(converter, stream);
}

void freeConverterJ2k2Jpeg(ConverterJ2k2Jpeg* converter) { FreeConverter(converter); }
