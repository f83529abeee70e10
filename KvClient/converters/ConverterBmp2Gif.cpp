/*
 * Converts one frame held in memory, extension records followed by a BMP, into GIF bytes. The
 * first run writes a whole GIF and keeps its colour map, and each later run reuses that map for
 * one further image. Run must come before RunFurther, which fails without a kept map. The job's
 * pointers and counters change only after all output is written.
 */
#include "ConverterBmp2Gif.h"

#include <new>

#include "BmpReader.h"
#include "GifWriter.h"
#include "MemFile.h"

ConverterBmp2Gif::ConverterBmp2Gif(const ConvOptions* options, const ConvParams* params)
    : ImgConverter(options, params) {}

int ConverterBmp2Gif::Run(ConvStream* job) { return Convert(job, true); }

int ConverterBmp2Gif::RunFurther(ConvStream* job) { return Convert(job, false); }

int ConverterBmp2Gif::Convert(ConvStream* job, bool first) {
  status_ = kConvOk;
  // Rejected before stream_ or the job is touched.
  if (!job || !job->next_in || !job->next_out) return status_ = kConvGifStage;
  stream_ = job;
  try {
    MemFile in(job->next_in, job->avail_in);
    MemFile out(job->next_out, job->avail_out);
    list_.Clear();
    list_.ReadSection(in);
    GifColorMap map = first ? GifColorMap() : map_;
    if (!first && !have_map_) ConvSupport::Fatal("a further image needs the colour map of a first image");
    // For the first image the reader fills a fresh map; a further image passes the kept one.
    const BmpInfo info = BmpReader::Read(in, map, first, rows_);
    // GIF pixels are colour indices, so BMPs of more than 8 bits are refused.
    if (info.bits > 8) ConvSupport::Fatal("%d-bit pixels where a colour index is expected", info.bits);
    map.transparent = -1;
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    if (first) {
      GifWriter::WriteFirstImage(out, map, nullptr, list_, rows_, width, height);
      map_ = map;
      have_map_ = true;
    } else {
      int left = 0;
      int top = 0;
      if (GifExtensionList::Record* place = list_.Find(GifExtensionList::kLabelPlacement)) {
        const auto& d = place->data;
        if (d.size() < 9) ConvSupport::Fatal("image placement record of %zu bytes is too short", d.size());
        // Little-endian 16-bit fields from byte 1 hold left, top, width and height. For example,
        // bytes 1 and 2 of 0x10 and 0x00 give left 16.
        left = d[1] | (d[2] << 8);
        top = d[3] | (d[4] << 8);
        const int w = d[5] | (d[6] << 8);
        const int h = d[7] | (d[8] << 8);
        if (w != width || h != height)
          ConvSupport::Fatal("image placement of %dx%d does not match the %dx%d pixels", w, h, width, height);
        place->data.clear();
      }
      GifWriter::WriteFurtherImage(out, map_, list_, rows_, left, top, width, height);
    }
    const std::uint32_t written = out.place();
    // The job is updated only here, after every point that can fail, so a failure leaves it as
    // given. total_in is taken before avail_in is cleared.
    job->next_in += job->avail_in;
    job->total_in = job->avail_in;
    job->avail_in = 0;
    job->total_out = written;
    job->next_out += written;
    job->avail_out -= written;
  } catch (const ConvFatalError&) {
    // A status already set during the run is kept as the more precise one.
    if (status_ == kConvOk) status_ = kConvGifStage;
  } catch (const std::bad_alloc&) {
    if (status_ == kConvOk) status_ = kConvNoMemory;
  }
  stream_ = nullptr;
  return status_;
}
