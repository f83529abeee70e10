#include "ConverterJ2k2Jpeg.h"

#include <csetjmp>
#include <algorithm>
#include <cstdio>
#include <new>

#include "ConverterApi.h"
#include "ConverterBoundary.h"
#include "ConversionStop.h"
#include "J2kCodestreamDecoder.h"
#include "JpegErrorRecovery.h"
#include "JpegLibraryMemory.h"
#include "JpegMemoryDestination.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace {

constexpr int kMessageWidth = 79;
constexpr int kDefaultQuality = 75;
// Qualities tried for a JPEG that must not exceed max_bytes.
constexpr int kQualityStep = 10;
constexpr int kLowestQuality = 25;
// What a size foreseen from a sample of the picture is taken to be off by at most.
constexpr double kForesightMargin = 1.04;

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

// libjpeg compression of the 8-bit image, or of the rows `rows` of it when given;
// only plain data lives between the setjmp and its end, so that the error exit's jump
// skips no destructor.
int CompressJpeg(const ConverterJ2k2Jpeg::Image& image, int quality, bool tables_first, JpegOutputWriter* writer,
                 const std::vector<const std::uint8_t*>* rows = nullptr) {
  jpeg_compress_struct cinfo;
  JpegErrorRecovery recovery;
  JpegMemoryDestination destination;
  JpegLibraryMemory memory;
  cinfo.err = recovery.Install();
  int code = kConvOk;
  // Grey for one component; colour otherwise (a count other than 1 or 3 is an error).
  const int components = image.components == 1 ? 1 : 3;
  if (image.components != 1 && image.components != 3) code = kConvJpegStage;
  const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.components);
  const JDIMENSION height = rows ? static_cast<JDIMENSION>(rows->size()) : static_cast<JDIMENSION>(image.height);
  if (setjmp(recovery.jump)) {
    jpeg_destroy_compress(&cinfo);
    return kConvJpegStage;
  }
  jpeg_create_compress(&cinfo);
  memory.Count(reinterpret_cast<j_common_ptr>(&cinfo));
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.image_height = height;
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
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows by non-const pointer but only reads them.
    const std::uint8_t* from =
        rows ? (*rows)[cinfo.next_scanline] : image.pixels.data() + std::size_t{cinfo.next_scanline} * stride;
    JSAMPROW row = const_cast<JSAMPLE*>(from);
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

// Bytes of the JPEG of `rows` (all rows when null) at a quality, written nowhere.
std::uint64_t JpegBytes(const ConverterJ2k2Jpeg::Image& image, int quality,
                        const std::vector<const std::uint8_t*>* rows) {
  JpegOutputWriter counter;
  counter.count_only = true;
  return CompressJpeg(image, quality, false, &counter, rows) == kConvOk ? counter.used : UINT64_MAX;
}

// A sample of the picture for foreseeing the size of its JPEG at other qualities:
// whole bands of rows spread over the picture (the JPEG codes bands of up to 16 rows
// on their own but for their first DC values), and how many times the picture's rows
// are the sample's. Small pictures are their own sample.
struct JpegSample {
  static constexpr int kBandRows = 16;
  static constexpr int kBands = 32;

  std::vector<const std::uint8_t*> rows;
  double scale = 1;
  // The bytes every JPEG of this picture spends whatever its rows (markers, tables).
  std::uint64_t fixed = 0;

  JpegSample(const ConverterJ2k2Jpeg::Image& image, int quality) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.components);
    const int bands = (image.height + kBandRows - 1) / kBandRows;
    const int step = (bands + kBands - 1) / kBands;
    for (int b = step / 2; b < bands; b += step) {
      for (int y = b * kBandRows; y < std::min(image.height, (b + 1) * kBandRows); ++y) {
        rows.push_back(image.pixels.data() + static_cast<std::size_t>(y) * stride);
      }
    }
    scale = static_cast<double>(image.height) / static_cast<double>(rows.size());
    // The JPEG of one band of one flat block is what every JPEG of it spends anyway.
    ConverterJ2k2Jpeg::Image flat;
    flat.width = 1;
    flat.height = 1;
    flat.components = image.components;
    flat.pixels.assign(static_cast<std::size_t>(image.components), 128);
    fixed = JpegBytes(flat, quality, nullptr);
  }
  bool Whole() const { return scale == 1; }
  // The picture's JPEG at a quality, foreseen from the sample's, with `calibration`
  // (the picture's real bytes over the foreseen ones at some quality, 1 when unknown).
  std::uint64_t Foresee(const ConverterJ2k2Jpeg::Image& image, int quality, double calibration) const {
    const std::uint64_t bytes = JpegBytes(image, quality, &rows);
    if (bytes == UINT64_MAX) return bytes;
    const double coded = static_cast<double>(bytes > fixed ? bytes - fixed : 0);
    return fixed + static_cast<std::uint64_t>(coded * scale * calibration);
  }
};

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
    // The samples, and the tiles each component is set up in (at most 65535 each).
    if (!budget.Spend(static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.width) *
                      static_cast<std::uint64_t>(image.components)) ||
        !budget.SpendTiles(decoder->Tiles() * static_cast<std::uint64_t>(image.components))) {
      return kConvJpegStage;
    }
    decoder->SetBudget(&budget);
    if (!ConversionStop::Fill(image.pixels,
                              static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width) *
                                  static_cast<std::size_t>(image.components),
                              std::uint8_t{0})) {
      return kConvJpegStage;
    }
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

ConverterJ2k2Jpeg::Needs ConverterJ2k2Jpeg::NeedsOf(const std::uint8_t* data, std::size_t size) {
  InstallDecoderSinksOnce();
  Needs needs;
  if (!data || size == 0) return needs;
  try {
    const std::unique_ptr<J2kImageDecoder> decoder = OpenJ2kCodestreamDecoder(data, size);
    if (!decoder) return needs;
    const int height = decoder->Height(), width = decoder->Width(), components = decoder->Components();
    if (height <= 0 || width <= 0 || components <= 0 || height > kMaxJpegDimension || width > kMaxJpegDimension) {
      return needs;
    }
    const std::uint64_t samples = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width) *
                                  static_cast<std::uint64_t>(components);
    if (samples > kMaxImageSamples) return needs;
    needs.room = samples / kSamplesPerRoomByte + kRoomSpareBytes;
    needs.least = samples + static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(components) *
                                kCompressorBytesPerColumn + kCompressorSpareBytes;
    needs.likely = needs.least + samples * kDecoderBytesPerFourSamples / 4 + kDecoderBytesPerInputByte * size;
    needs.samples = samples;
  } catch (const std::bad_alloc&) {
    throw;  // no memory to read the header now: the plan is made later
  } catch (...) {
    return Needs{};
  }
  return needs;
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
  const int first = param() > kDefaultQuality ? param() : kDefaultQuality;
  const std::uint32_t limit = tables_first ? 0 : params().max_bytes;
  JpegOutputWriter writer;
  encodes_ = 0;
  const auto encode = [&](int quality) {
    writer = JpegOutputWriter{};
    writer.place = stream->next_out;
    writer.room = stream->next_out ? stream->avail_out : 0;
    ++encodes_;
    return CompressJpeg(image, quality, tables_first, &writer);
  };
  // A JPEG over the room is too large as well (the room exceeds max_bytes).
  const auto too_large = [&] { return writer.overflow != 0 || writer.used > limit; };
  const auto failed = [&](int result) { return result != kConvOk && writer.overflow == 0; };
  if (limit == 0) {
    code = encode(first);
  } else {
    // Over max_bytes, the JPEG is written again at the highest quality of the lower
    // steps (ten less each, down to 25) that a sample of the picture foresees within
    // it: two encodes at most. The first is spared when the sample foresees a miss.
    try {
      const JpegSample sample(image, first);
      // The picture's real bytes over the foreseen ones, once a real JPEG tells.
      double calibration = 1;
      const auto calibrate = [&](std::uint64_t foreseen) {
        if (!sample.Whole() && writer.overflow == 0 && foreseen != UINT64_MAX && foreseen > sample.fixed &&
            writer.used > sample.fixed) {
          calibration = static_cast<double>(writer.used - sample.fixed) / static_cast<double>(foreseen - sample.fixed);
        }
      };
      // The highest step below `above` foreseen within the limit; the lowest when none is.
      const auto step_below = [&](int above) {
        std::vector<int> steps;
        for (int q = above - kQualityStep; q >= kLowestQuality; q -= kQualityStep) steps.push_back(q);
        if (steps.empty()) return kLowestQuality;
        // A foreseen size is a little off: a margin, unless the sample is the picture.
        const double margin = sample.Whole() ? 1.0 : kForesightMargin;
        std::size_t lo = 0, hi = steps.size();
        while (lo < hi) {
          const std::size_t mid = (lo + hi) / 2;
          const std::uint64_t foreseen = sample.Foresee(image, steps[mid], calibration);
          if (foreseen != UINT64_MAX && static_cast<double>(foreseen) * margin <= limit) {
            hi = mid;
          } else {
            lo = mid + 1;
          }
        }
        return lo < steps.size() ? steps[lo] : steps.back();
      };
      // Tried when it may fit (a picture that is its own sample is simply tried).
      const std::uint64_t foreseen = sample.Whole() ? 0 : sample.Foresee(image, first, 1);
      bool tried_first = false;
      if (foreseen <= limit + limit / 8) {
        code = encode(first);
        tried_first = true;
        if (!failed(code) && too_large()) calibrate(foreseen);
      }
      if (!tried_first || (!failed(code) && too_large())) {
        int quality = step_below(first);
        code = encode(quality);
        // Foreseen without a real JPEG to go by and missed: once more, calibrated.
        if (!tried_first && !failed(code) && too_large() && quality > kLowestQuality) {
          calibrate(sample.Foresee(image, quality, 1));
          quality = step_below(quality);
          code = encode(quality);
        }
      }
    } catch (const std::bad_alloc&) {
      code = kConvNoMemory;
    }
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
