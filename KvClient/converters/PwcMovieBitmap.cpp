/*
 * Decodes one PWC movie frame into a PwcMovieBitmap. It reads the head, then builds the red,
 * green, blue table from the frame's palette or a default for its depth. It checks the picture and
 * charges the budget, then zero-fills the rows and lets PwcRowDecoder pull the bytes after the
 * head from a SpanByteSource. Each packed row goes to BitmapRowSink, which unpacks it to one index
 * per pixel at that row's place; TableAndRows later joins the table and the rows.
 */
#include "PwcMovieBitmap.h"

#include <new>

#include "ConvStream.h"
#include "ConversionStop.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"

namespace {

using kv::pwc::PwcFrameHead;
using kv::pwc::PwcHeadStatus;

// 8 bits: 256 grey levels; 4 bits: 16 greys 8 + 16 i; other depths: white, black.
std::vector<std::array<std::uint8_t, 3>> DefaultPalette(int bits) {
  // In the 4-bit case the greys run 8, 24, 40 and so on up to 248.
  std::vector<std::array<std::uint8_t, 3>> p;
  if (bits == 8) {
    for (int i = 0; i < 256; ++i) p.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
  } else if (bits == 4) {
    for (int i = 0; i < 16; ++i) {
      const auto v = static_cast<std::uint8_t>(8 + 16 * i);
      p.push_back({v, v, v});
    }
  } else {
    p.push_back({255, 255, 255});
    p.push_back({0, 0, 0});
  }
  return p;
}

class BitmapRowSink : public kv::pwc::PwcRowSink {
 public:
  explicit BitmapRowSink(PwcMovieBitmap& bitmap, int bits) : bitmap_(bitmap), bits_(bits) {}
  bool PutRow(int row, std::span<const std::uint8_t> packed) override {
    // A row outside the bitmap or a stop request refuses the row, and that ends the decode as a
    // failure.
    if (row < 0 || row >= bitmap_.height || ConversionStop::Requested()) return false;
    // Each row starts at row times RowBytes: width 5 gives 8-byte rows, so row 2 starts at 16. The
    // span covers only width bytes, so the padding stays zero.
    const std::size_t start = static_cast<std::size_t>(row) * bitmap_.RowBytes();
    kv::pwc::UnpackRow(packed, bits_, bitmap_.width,
                       std::span<std::uint8_t>(bitmap_.rows.data() + start, static_cast<std::size_t>(bitmap_.width)));
    return true;
  }

 private:
  PwcMovieBitmap& bitmap_;
  int bits_;
};

}  // namespace

std::vector<std::uint8_t> PwcMovieBitmap::TableAndRows() const {
  std::vector<std::uint8_t> out;
  // The size is exact: three bytes per colour plus all the row bytes.
  out.reserve(colours.size() * 3 + rows.size());
  for (const auto& c : colours) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

int DecodePwcMovieBitmap(std::span<const std::uint8_t> frame, PwcMovieBitmap& bitmap, ConversionBudget* budget) {
  try {
    PwcFrameHead head;
    std::size_t headBytes = 0;
    switch (kv::pwc::ReadPwcFrameHead(frame, kv::pwc::kPwcMagic, false, head, headBytes)) {
      case PwcHeadStatus::kBadMagic: return kConvPwcHeader;
      case PwcHeadStatus::kTruncated: return kConvFrameEnded;
      case PwcHeadStatus::kOk: break;
    }
    // The bitmap is reset only after the head is read. A bad magic or a short head leaves the
    // caller's bitmap as it was, while later failures leave it partly filled.
    bitmap = PwcMovieBitmap{};
    if (head.hasPalette()) {
      // The stream's entries are blue, green, red.
      for (const auto& e : head.paletteBgr) bitmap.colours.push_back({e[2], e[1], e[0]});
    } else {
      bitmap.colours = DefaultPalette(head.bits);
    }
    if (bitmap.colours.empty()) return kConvPwcFrame;
    const kv::pwc::PwcImageInfo info{head.rows, head.width, head.bits, static_cast<int>(bitmap.colours.size())};
    if (kv::pwc::CheckImageInfo(info)) return kConvPwcFrame;
    // The pixel count is computed in 64 bits, and the picture is refused before any row memory is
    // allocated.
    if (budget && !budget->Spend(static_cast<std::uint64_t>(head.rows) * static_cast<std::uint64_t>(head.width)))
      return kConvPwcFrame;
    bitmap.width = head.width;
    bitmap.height = head.rows;
    // Zero filling gives zero padding and zero rows wherever the decoder never writes.
    bitmap.rows.assign(static_cast<std::size_t>(bitmap.height) * bitmap.RowBytes(), 0);

    kv::pwc::SpanByteSource source(frame.subspan(headBytes));
    BitmapRowSink sink(bitmap, head.bits);
    auto decoder = kv::pwc::PwcRowDecoder::Create(info, source, sink);
    if (!decoder.ok()) return kConvPwcFrame;
    // A failed decode that used every byte after the head ran out of bytes. For a 100-byte frame
    // with a 20-byte head, 80 consumed gives kConvFrameEnded, and fewer gives kConvPwcFrame.
    if ((*decoder)->DecodeAllRows() < 1) return source.consumed() >= frame.size() - headBytes ? kConvFrameEnded
                                                                                              : kConvPwcFrame;
    return kConvOk;
  } catch (const std::bad_alloc&) {
    return kConvNoMemory;
  }
}
